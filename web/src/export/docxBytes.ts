// Turns a layout into the bytes of a Word document with the docx package.
import {
  BuilderElement, Document, FileChild, LineRuleType, NextAttributeComponent, Packer, ParagraphProperties, RunProperties, Tab,
  TabStopType, UnderlineType, XmlComponent, type IParagraphStyleOptions, type PositiveUniversalMeasure,
} from 'docx';
import type { DocxLayout, DocxRun } from './layout';

// Characters XML 1.0 does not allow: C0 controls other than TAB, LF and CR,
// U+FFFE, U+FFFF and unpaired surrogates. One of them in document.xml makes
// Word and LibreOffice refuse the whole file, so they are dropped here.
const XML_FORBIDDEN = /[\u0000-\u0008\u000B\u000C\u000E-\u001F\uFFFE\uFFFF]|[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g;

// Any code unit that may start a forbidden character: a cheap first look.
const MAYBE_FORBIDDEN = /[\u0000-\u0008\u000B\u000C\u000E-\u001F\uD800-\uDFFF\uFFFE\uFFFF]/;

export function xmlSafe(text: string): string {
  return MAYBE_FORBIDDEN.test(text) ? text.replace(XML_FORBIDDEN, '') : text;
}

// A volume has tens of thousands of paragraphs, and every one of them has
// the same paragraph properties, and its runs one of a few run properties:
// these parts are made once per document and shared, which keeps the
// conversion a small part of the export beside the packing.

const PRESERVE_SPACES = new NextAttributeComponent({ space: { key: 'xml:space', value: 'preserve' } });
const TAB = new Tab();
const LINE_BREAK = new BuilderElement({ name: 'w:br' });

// Text goes into <w:t> directly: a string child of a docx run would be
// taken for a page-number field when it reads "CURRENT" or "SECTION".
class RunText extends XmlComponent {
  constructor(text: string) {
    super('w:t');
    this.root.push(PRESERVE_SPACES, text);
  }
}

class StyledRun extends XmlComponent {
  constructor(properties: RunProperties, content: XmlComponent[]) {
    super('w:r');
    this.root.push(properties, ...content);
  }
}

class StyledParagraph extends FileChild {
  constructor(properties: ParagraphProperties, runs: StyledRun[]) {
    super('w:p');
    this.root.push(properties, ...runs);
  }
}

/** A run's text as Word content: TAB as a tab, every line break as a line break. */
function runContent(text: string): XmlComponent[] {
  const safe = xmlSafe(text);
  if (!/[\t\r\n]/.test(safe)) return safe === '' ? [] : [new RunText(safe)];
  const content: XmlComponent[] = [];
  for (const piece of safe.split(/(\t|\r\n|\r|\n)/)) {
    if (piece === '\t') content.push(TAB);
    else if (piece === '\n' || piece === '\r' || piece === '\r\n') content.push(LINE_BREAK);
    else if (piece !== '') content.push(new RunText(piece));
  }
  return content;
}

/** Run properties for each combination of flags, made on first use. */
function runPropertiesCache(): (run: DocxRun) => RunProperties {
  const made = new Map<string, RunProperties>();
  return (run) => {
    const key = `${run.bold ? 'b' : ''}${run.italic ? 'i' : ''}${run.underline ? 'u' : ''}${run.highlight ?? ''}`;
    let properties = made.get(key);
    if (!properties) {
      properties = new RunProperties({
        bold: run.bold,
        italics: run.italic,
        underline: run.underline ? { type: UnderlineType.SINGLE } : undefined,
        highlight: run.highlight,
      });
      made.set(key, properties);
    }
    return properties;
  };
}

function paragraphStyle(layout: DocxLayout): IParagraphStyleOptions {
  return {
    id: layout.styleId,
    name: layout.styleName,
    // One font name fills all four font slots; the size also goes to the
    // complex-script size.
    run: { font: layout.font, size: layout.size as PositiveUniversalMeasure },
    paragraph: {
      ...(layout.lineSpacing === null ? {} : { spacing: { line: layout.lineSpacing, lineRule: LineRuleType.AUTO } }),
      // Left and hanging only: LibreOffice drops the hanging indent when a
      // firstLine of 0 stands beside it, and the columns collapse.
      ...(layout.indent === null ? {} : { indent: { left: layout.indent.left, hanging: layout.indent.hanging } }),
    },
  };
}

/** The docx package's document of a layout: one style, one section. */
export function docxDocument(layout: DocxLayout): Document {
  const paragraphProperties = new ParagraphProperties({
    style: layout.styleId,
    tabStops:
      layout.tabStops.length === 0
        ? undefined
        : layout.tabStops.map((stop) => ({
            type: stop.type === 'right' ? TabStopType.RIGHT : TabStopType.LEFT,
            position: stop.position,
          })),
  });
  const runProperties = runPropertiesCache();
  return new Document({
    styles: { paragraphStyles: [paragraphStyle(layout)] },
    sections: [
      {
        children: layout.paragraphs.map(
          (p) => new StyledParagraph(paragraphProperties, p.runs.map((run) => new StyledRun(runProperties(run), runContent(run.text)))),
        ),
      },
    ],
  });
}

/** The Word document file of a layout, a ZIP archive packed with DEFLATE. */
export function buildDocxBytes(layout: DocxLayout): Promise<Uint8Array> {
  return Packer.pack(docxDocument(layout), 'uint8array');
}
