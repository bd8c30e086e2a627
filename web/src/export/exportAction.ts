// The document window's export action for one format id.
import { exportDocx, type ExportFiles, type ExportOptions } from './exportDocx';
import { exportFormatById } from './formats';

export interface ExportActionContext {
  /** The editor's current text, saved or not. */
  text: () => string;
  title: () => string;
  files: ExportFiles;
  /** The export preferences, read afresh at every export. */
  readOptions: () => ExportOptions;
  notify: (message: { title: string; detail: string }) => Promise<void>;
  errorMessage: (failure: unknown) => string;
}

/** Exports in the format with this id; an unknown id does nothing. Failures are shown, never thrown. */
export async function runExport(formatId: string, context: ExportActionContext): Promise<void> {
  const format = exportFormatById(formatId);
  if (!format) return;
  try {
    await exportDocx({
      text: context.text(),
      format,
      files: context.files,
      title: context.title(),
      options: context.readOptions(),
    });
  } catch (failure) {
    await context.notify({ title: `Couldn't export the ${format.label} document.`, detail: context.errorMessage(failure) });
  }
}
