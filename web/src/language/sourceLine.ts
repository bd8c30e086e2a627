// How a source text is written into a script: one "@" line under the text
// it belongs to. The editor's commands and the page project both write them.
import { trimTrailingBlanks } from './blanks';

// Kept on one line: a line break inside the source text would end the
// source line early and leave the rest as stray script text.
const flattenBreaks = (text: string): string => text.replace(/(?:\r\n|[\n\r\u2028\u2029])+/g, ' ');

/** A source line: indent, "@ " and the text, less trailing blanks (breaks are flattened to spaces first). */
export function sourceLine(indent: string, source: string): string {
  return trimTrailingBlanks(indent + '@ ' + flattenBreaks(source));
}
