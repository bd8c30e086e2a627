// The export of a script as a Word document in one publisher layout, from
// the editor's text to the file the user chose.
import { parseScript, type ScriptDocument } from '../document/scriptDocument';
import type { ExportFormat } from './formats';
import type { DocxLayout } from './layout';

export interface ExportOptions {
  translatorCredit: string;
  includeNotes: boolean;
}

export const DEFAULT_EXPORT_OPTIONS: Readonly<ExportOptions> = { translatorCredit: '', includeNotes: true };

/** What the export needs of the file service. */
export interface ExportFiles {
  /** The save dialog with the "Word Document" filter; null when dismissed. */
  pickExportPath(suggestedName: string): Promise<string | null>;
  writeBinaryFile(path: string, bytes: Uint8Array): Promise<void>;
}

export interface ExportRequest {
  text: string;
  format: ExportFormat;
  files: ExportFiles;
  /** The document's title: its file name, or "Untitled". */
  title: string;
  options?: ExportOptions;
}

export type ExportResult = { status: 'saved'; path: string } | { status: 'cancelled' };

const BLANKS = /[\s\u0085]+/g;

/** "Translated by " and the credit with its blanks folded, or null for a blank credit. */
export function creditLine(credit: string): string | null {
  const name = credit.replace(BLANKS, ' ').trim();
  return name === '' ? null : 'Translated by ' + name;
}

/** The title without its last extension, and ".docx". */
export function exportFileName(title: string): string {
  return title.replace(/\.[^./\\]*$/, '') + '.docx';
}

function withoutNotes(doc: ScriptDocument): ScriptDocument {
  return {
    pages: doc.pages.map((page) => ({
      ...page,
      panels: page.panels.map((panel) => ({ ...panel, lines: panel.lines.filter((line) => line.kind !== 'note') })),
    })),
  };
}

/** The layout of a script text in a format, with the options applied. */
export function layoutScript(text: string, format: ExportFormat, options: ExportOptions = DEFAULT_EXPORT_OPTIONS): DocxLayout {
  let doc = parseScript(text);
  if (!options.includeNotes) doc = withoutNotes(doc);
  const layout = format.build(doc);
  const credit = creditLine(options.translatorCredit);
  if (credit === null) return layout;
  const head = [{ runs: [{ text: credit, bold: true as const }] }];
  if (layout.paragraphs.length > 0) head.push({ runs: [] });
  return { ...layout, paragraphs: [...head, ...layout.paragraphs] };
}

/**
 * Builds the document first, so a failure to build never opens the dialog;
 * a dismissed dialog writes nothing. Failures are thrown to the caller.
 */
export async function exportDocx(request: ExportRequest): Promise<ExportResult> {
  const layout = layoutScript(request.text, request.format, request.options ?? DEFAULT_EXPORT_OPTIONS);
  // The Word document builder is large and only ever needed here.
  const { buildDocxBytes } = await import('./docxBytes');
  const bytes = await buildDocxBytes(layout);
  const path = await request.files.pickExportPath(exportFileName(request.title));
  if (path === null) return { status: 'cancelled' };
  await request.files.writeBinaryFile(path, bytes);
  return { status: 'saved', path };
}
