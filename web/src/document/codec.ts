// How a script is kept on disk: strict UTF-8, an optional byte-order mark and
// one line-break style, remembered on reading and restored on writing. The
// editor only ever sees "\n" breaks and no byte-order mark.
import { NotUtf8Error } from './errors';

export type LineBreak = '\n' | '\r\n' | '\r';

export interface TextFormat {
  eol: LineBreak;
  bom: boolean;
}

/** The format of a new document. */
export const DEFAULT_TEXT_FORMAT: TextFormat = Object.freeze({ eol: '\n', bom: false });

const BOM = '\uFEFF';

/**
 * The bytes of a file as text. Fails with `NotUtf8Error` instead of ever
 * letting a replacement character into the text; the byte-order mark stays
 * in the text for `decodeScriptText` to note.
 */
export function decodeUtf8Strict(bytes: Uint8Array, path: string): string {
  try {
    return new TextDecoder('utf-8', { fatal: true, ignoreBOM: true }).decode(bytes);
  } catch {
    // Say so when the bytes are most likely a Shift_JIS script, the one
    // other encoding translators commonly receive.
    let shiftJis = false;
    try {
      new TextDecoder('shift_jis', { fatal: true }).decode(bytes);
      shiftJis = true;
    } catch {
      shiftJis = false;
    }
    throw new NotUtf8Error(path, shiftJis ? 'Shift-JIS' : undefined);
  }
}

/** Splits a file's text into the editor text and the format to restore on saving. */
export function decodeScriptText(raw: string): { text: string; format: TextFormat } {
  const bom = raw.startsWith(BOM);
  const body = bom ? raw.slice(1) : raw;
  let eol: LineBreak = '\n';
  const at = body.search(/[\r\n]/);
  if (at >= 0) {
    if (body[at] === '\n') eol = '\n';
    else eol = body[at + 1] === '\n' ? '\r\n' : '\r';
  }
  // "\r\n" first, then each remaining lone "\r": one pass does both.
  const text = at >= 0 && body.includes('\r') ? body.replace(/\r\n?/g, '\n') : body;
  return { text, format: { eol, bom } };
}

/** The editor text in the file's own form again. */
export function encodeScriptText(text: string, format: TextFormat): string {
  const body = format.eol === '\n' ? text : text.replace(/\n/g, format.eol);
  return format.bom ? BOM + body : body;
}

/**
 * The text as a file holds it once written: each lone surrogate (half of a
 * pair without the other half, which UTF-8 cannot hold) is U+FFFD, as the
 * UTF-8 encoder writes it; the rest is the text unchanged.
 */
export function wellFormed(text: string): string {
  return (text as string & { toWellFormed(): string }).toWellFormed();
}

/** The text without one leading byte-order mark. */
export function stripBom(text: string): string {
  return text.startsWith(BOM) ? text.slice(1) : text;
}
