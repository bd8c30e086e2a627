// What a publisher layout makes of a script: one paragraph style and the
// paragraphs of formatted runs that the document builder turns into Word.
import type { ScriptDocument, ScriptLine, ScriptPage, ScriptTextLine, TextRun } from '../document/scriptDocument';

export interface DocxRun {
  /** A TAB moves on to the paragraph's next tab stop; a line break stays a line break. */
  text: string;
  bold?: true;
  italic?: true;
  underline?: true;
  highlight?: 'yellow';
}

/** A paragraph with no runs is an empty paragraph. */
export interface DocxParagraph {
  runs: DocxRun[];
}

export interface DocxTabStop {
  type: 'left' | 'right';
  /** Twentieths of a point. */
  position: number;
}

export interface DocxLayout {
  styleId: string;
  styleName: string;
  font: string;
  size: string;
  /** Twentieths of a point. */
  indent: { left: number; hanging: number } | null;
  /** 240ths of a line. */
  lineSpacing: number | null;
  tabStops: DocxTabStop[];
  paragraphs: DocxParagraph[];
}

export type LayoutStyle = Omit<DocxLayout, 'paragraphs'>;

export const LAYOUT_FONT = 'Calibri';
export const LAYOUT_SIZE = '12pt';

export type ExportedLine = Exclude<ScriptLine, { kind: 'source' }>;

/** The lines every layout writes: no source lines, no empty sound effects or notes. */
export function exportedLines(lines: readonly ScriptLine[]): ExportedLine[] {
  const kept: ExportedLine[] = [];
  for (const line of lines) {
    if (line.kind === 'source') continue;
    if (line.kind === 'sfx' && line.translation === '') continue;
    if (line.kind === 'note' && line.text === '') continue;
    kept.push(line);
  }
  return kept;
}

/** The page's number, or for a spread its two numbers joined by "-". */
export function pageLabel(page: ScriptPage): string {
  return page.spread ? `${page.number}-${page.number + 1}` : String(page.number);
}

/** "Page 4" or "Pages 4-5". */
export function pageHeading(page: ScriptPage): string {
  return (page.spread ? 'Pages ' : 'Page ') + pageLabel(page);
}

export function attribution(line: ScriptTextLine): string {
  return line.style === '' ? line.origin : `${line.origin}/${line.style}`;
}

export function paragraph(...runs: DocxRun[]): DocxParagraph {
  return { runs };
}

export function plain(text: string): DocxParagraph {
  return { runs: [{ text }] };
}

export function bold(text: string): DocxParagraph {
  return { runs: [{ text, bold: true }] };
}

export function emptyParagraph(): DocxParagraph {
  return { runs: [] };
}

export function noteParagraph(text: string): DocxParagraph {
  return { runs: [{ text: 'NOTE: ' + text, highlight: 'yellow' }] };
}

function copyRun(run: TextRun): DocxRun {
  const copy: DocxRun = { text: run.text };
  if (run.bold) copy.bold = true;
  if (run.italic) copy.italic = true;
  return copy;
}

/**
 * One paragraph per physical line of the content, each led by the first or
 * the continuation prefix when that prefix is not empty.
 */
export function textParagraphs(line: ScriptTextLine, first = '', continuation = ''): DocxParagraph[] {
  return line.lines.map((runs, i) => {
    const prefix = i === 0 ? first : continuation;
    const copied = runs.map(copyRun);
    return { runs: prefix === '' ? copied : [{ text: prefix }, ...copied] };
  });
}

/** Runs `page` for each page, with an empty paragraph between pages. */
export function eachPage(doc: ScriptDocument, out: DocxParagraph[], page: (page: ScriptPage) => void): void {
  doc.pages.forEach((p, i) => {
    if (i > 0) out.push(emptyParagraph());
    page(p);
  });
}
