// The markup's blank characters, as the grammar's `blank` token has them.
const BLANKS = new Set([0x09, 0x0b, 0x20, 0xa0, 0x1680, 0x202f, 0x205f, 0x3000, 0xfeff]);

export function isBlank(code: number): boolean {
  return BLANKS.has(code) || (code >= 0x2000 && code <= 0x200a);
}

/** The text less its trailing blank characters. */
export function trimTrailingBlanks(text: string): string {
  let end = text.length;
  while (end > 0 && isBlank(text.charCodeAt(end - 1))) end--;
  return end === text.length ? text : text.slice(0, end);
}
