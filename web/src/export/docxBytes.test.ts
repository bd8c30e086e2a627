// @vitest-environment jsdom
import { describe, expect, test } from 'vitest';
import JSZip from 'jszip';
import { buildDocxBytes, xmlSafe } from './docxBytes';
import { layoutScript } from './exportDocx';
import { EXPORT_FORMATS, exportFormatById } from './formats';
import type { DocxParagraph, DocxRun } from './layout';

/** Every kind of run content: bold, italic, a note, a sound effect, a verbatim line break, a block. */
const FIXTURE = [
  '# 1',
  '- 1',
  'Ann: Hi *there* and _you_, **both**',
  'Bob/Small: /=line one',
  'line two=/ & <more>',
  '* BAM (ban)',
  '! check',
  '- 2',
  'Cy/Narration: ===',
  'first',
  '===',
  '## 2',
  '- 1',
  ': SECTION',
  '',
].join('\n');

/** Compression method of every file entry, read from the ZIP's central directory. */
function compressionMethods(bytes: Uint8Array): Map<string, number> {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  let end = bytes.length - 22;
  while (end >= 0 && view.getUint32(end, true) !== 0x06054b50) end--;
  expect(end).toBeGreaterThanOrEqual(0);
  const count = view.getUint16(end + 10, true);
  let at = view.getUint32(end + 16, true);
  const methods = new Map<string, number>();
  for (let i = 0; i < count; i++) {
    expect(view.getUint32(at, true)).toBe(0x02014b50);
    const nameLength = view.getUint16(at + 28, true);
    const name = new TextDecoder().decode(bytes.subarray(at + 46, at + 46 + nameLength));
    if (!name.endsWith('/')) methods.set(name, view.getUint16(at + 10, true));
    at += 46 + nameLength + view.getUint16(at + 30, true) + view.getUint16(at + 32, true);
  }
  return methods;
}

const W = 'http://schemas.openxmlformats.org/wordprocessingml/2006/main';

function parseXml(text: string): Document {
  const xml = new DOMParser().parseFromString(text, 'application/xml');
  expect(xml.getElementsByTagName('parsererror')).toHaveLength(0);
  return xml;
}

const child = (el: Element, name: string) => Array.from(el.children).find((c) => c.namespaceURI === W && c.localName === name);
const val = (el: Element | undefined) => el?.getAttributeNS(W, 'val') ?? null;

/** A run read back: w:t text, w:tab as TAB, w:br as a line break. */
function readRun(r: Element): DocxRun {
  const props = child(r, 'rPr');
  let text = '';
  for (const c of Array.from(r.children)) {
    if (c.localName === 't') text += c.textContent;
    else if (c.localName === 'tab') text += '\t';
    else if (c.localName === 'br') text += '\n';
  }
  const run: DocxRun = { text };
  if (props && child(props, 'b')) run.bold = true;
  if (props && child(props, 'i')) run.italic = true;
  if (props && val(child(props, 'u')) === 'single') run.underline = true;
  if (props && val(child(props, 'highlight')) === 'yellow') run.highlight = 'yellow';
  return run;
}

interface ReadParagraph extends DocxParagraph {
  style: string | null;
  tabs: string[];
}

function readParagraphs(xml: Document): ReadParagraph[] {
  return Array.from(xml.getElementsByTagNameNS(W, 'p')).map((p) => {
    const props = child(p, 'pPr')!;
    const tabs = child(props, 'tabs');
    return {
      style: val(child(props, 'pStyle')),
      tabs: tabs ? Array.from(tabs.children).map((t) => `${val(t)}@${t.getAttributeNS(W, 'pos')}`) : [],
      runs: Array.from(p.children).filter((c) => c.localName === 'r').map(readRun),
    };
  });
}

async function unpack(bytes: Uint8Array) {
  const zip = await JSZip.loadAsync(bytes);
  return {
    document: parseXml(await zip.file('word/document.xml')!.async('string')),
    styles: parseXml(await zip.file('word/styles.xml')!.async('string')),
  };
}

describe('the packed document', () => {
  test.each(EXPORT_FORMATS.map((f) => [f.id]))('%s', async (id) => {
    const layout = layoutScript(FIXTURE, exportFormatById(id)!, { translatorCredit: 'Ann Lee', includeNotes: true });
    const bytes = await buildDocxBytes(layout);

    const methods = compressionMethods(bytes);
    expect([...methods.keys()]).toEqual(expect.arrayContaining(['word/document.xml', 'word/styles.xml', '[Content_Types].xml']));
    for (const [name, method] of methods) expect([name, method]).toEqual([name, 8]);

    const { document, styles } = await unpack(bytes);

    const style = Array.from(styles.getElementsByTagNameNS(W, 'style')).find((s) => s.getAttributeNS(W, 'styleId') === layout.styleId)!;
    expect(style.getAttributeNS(W, 'type')).toBe('paragraph');
    expect(val(child(style, 'name'))).toBe(layout.styleName);
    const rPr = child(style, 'rPr')!;
    const fonts = child(rPr, 'rFonts')!;
    expect(['ascii', 'hAnsi', 'eastAsia', 'cs'].map((slot) => fonts.getAttributeNS(W, slot))).toEqual(Array(4).fill('Calibri'));
    expect([val(child(rPr, 'sz')), val(child(rPr, 'szCs'))]).toEqual(['12pt', '12pt']);
    const pPr = child(style, 'pPr');
    const spacing = pPr && child(pPr, 'spacing');
    expect(spacing?.getAttributeNS(W, 'line') ?? null).toBe(layout.lineSpacing === null ? null : String(layout.lineSpacing));
    const ind = pPr && child(pPr, 'ind');
    if (layout.indent === null) {
      expect(ind).toBeFalsy();
    } else {
      expect([ind!.getAttributeNS(W, 'left'), ind!.getAttributeNS(W, 'hanging')]).toEqual([String(layout.indent.left), String(layout.indent.hanging)]);
      // A firstLine beside hanging makes LibreOffice drop the hanging indent.
      expect(ind!.hasAttributeNS(W, 'firstLine')).toBe(false);
    }

    const paragraphs = readParagraphs(document);
    const tabs = layout.tabStops.map((t) => `${t.type}@${t.position}`);
    for (const p of paragraphs) expect([p.style, p.tabs]).toEqual([layout.styleId, tabs]);
    expect(paragraphs.map((p) => ({ runs: p.runs }))).toEqual(layout.paragraphs);
    expect(paragraphs.filter((p) => p.runs.length === 0).length).toBeGreaterThan(0);

    const runs = paragraphs.flatMap((p) => p.runs);
    expect(runs.some((r) => r.bold)).toBe(true);
    expect(runs.some((r) => r.italic)).toBe(true);
    expect(runs.some((r) => r.highlight === 'yellow')).toBe(true);
    expect(runs.some((r) => r.text.includes('line one\nline two'))).toBe(true);
    expect(runs.some((r) => r.text === 'SECTION')).toBe(true);
    if (id === 'seven-seas') expect(runs.some((r) => r.underline)).toBe(true);
    if (id !== 'yen-press' && id !== 'seven-seas') expect(runs.some((r) => r.text.includes('\t'))).toBe(true);
  });
});

describe('characters XML forbids', () => {
  test.each([
    ['vertical tab', '\u000b'], ['form feed', '\u000c'], ['NUL', '\u0000'], ['ESC', '\u001b'], ['U+FFFF', '\uffff'],
    ['lone surrogate', '\ud800'],
  ])('a script holding a %s still gives a well-formed document', async (_name, ch) => {
    const text = `# 1\n- 1\nAnn: a${ch}b\n! n${ch}\n`;
    for (const format of EXPORT_FORMATS) {
      const layout = layoutScript(text, format);
      const { document } = await unpack(await buildDocxBytes(layout));
      const all = readParagraphs(document).map((p) => p.runs.map((r) => r.text).join('')).join('|');
      expect(all).toContain('ab');
      expect(all).not.toContain(ch);
    }
  });

  test('what XML allows is kept', () => {
    expect(xmlSafe('a\tb\nc\r😀\u3000\ufffd')).toBe('a\tb\nc\r😀\u3000\ufffd');
  });
});
