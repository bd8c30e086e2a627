// The document lifecycle's own failures. Each names the file by its name
// only, since that is what the user sees in the title and the dialogs.
import { fileNameOf } from './paths';

export type LikelyEncoding = 'Shift-JIS';

export class NotUtf8Error extends Error {
  override name = 'NotUtf8Error';
  readonly likely?: LikelyEncoding;

  constructor(path: string, likely?: LikelyEncoding) {
    const file = fileNameOf(path);
    super(
      likely === 'Shift-JIS'
        ? `${file} is saved as Shift-JIS, not UTF-8. Quibbet only opens UTF-8 text, so it hasn't opened it rather than risk its contents. Convert it to UTF-8 (most text editors can, via "Save As" or "Reopen with Encoding") and open that.`
        : `${file} isn't UTF-8 text. Quibbet only opens UTF-8, so it hasn't opened it rather than risk its contents.`,
    );
    if (likely !== undefined) this.likely = likely;
  }
}

export class ChangedOnDiskError extends Error {
  override name = 'ChangedOnDiskError';
  readonly path: string;

  constructor(path: string) {
    super(`"${fileNameOf(path)}" has changed on disk since it was opened or last saved.`);
    this.path = path;
  }
}

export class OpenElsewhereError extends Error {
  override name = 'OpenElsewhereError';
  readonly path: string;

  constructor(path: string) {
    super(`"${fileNameOf(path)}" is open in another window. Close it there, or save under another name.`);
    this.path = path;
  }
}
