// Paths in addresses. A file name need not be UTF-8 (a zip made under a
// Japanese system leaves Shift-JIS bytes): the shell hands such a name over
// with each byte that is no part of a UTF-8 character as the lone surrogate
// U+DC00 + the byte (U+DC80 to U+DCFF), which no text ever holds otherwise,
// and reads it back the same way. Addresses carry bytes, so these two turn
// such a path into an address and back without losing a byte:
// encodeURIComponent would throw on it, and the URL's own decoding would put
// U+FFFD in place of the bytes.

const STRAY_FIRST = 0xdc80;
const STRAY_LAST = 0xdcff;

function isHigh(unit: number): boolean {
  return unit >= 0xd800 && unit <= 0xdbff;
}

function isLow(unit: number): boolean {
  return unit >= 0xdc00 && unit <= 0xdfff;
}

function hexByte(byte: number): string {
  return '%' + byte.toString(16).toUpperCase().padStart(2, '0');
}

/** The path percent-encoded as encodeURIComponent does, a byte of a name that is not UTF-8 as itself. */
export function encodePathComponent(path: string): string {
  let out = '';
  let run = 0; // the start of the well-formed text not yet encoded
  for (let i = 0; i < path.length; i++) {
    const unit = path.charCodeAt(i);
    if (isHigh(unit) && i + 1 < path.length && isLow(path.charCodeAt(i + 1))) {
      i++;
      continue;
    }
    if (!isHigh(unit) && !isLow(unit)) continue;
    out += encodeURIComponent(path.slice(run, i));
    // A lone half: a byte of a name, or (never from the shell) U+FFFD.
    out += unit >= STRAY_FIRST && unit <= STRAY_LAST ? hexByte(unit - 0xdc00) : '%EF%BF%BD';
    run = i + 1;
  }
  return out + encodeURIComponent(path.slice(run));
}

/** The length of the well-formed UTF-8 character at `at`, or 0. */
function characterLength(bytes: number[], at: number): number {
  const lead = bytes[at];
  if (lead < 0x80) return 1;
  let length = 0;
  let low = 0x80;
  let high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) length = 2;
  else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead === 0xe0) low = 0xa0;
    if (lead === 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead === 0xf0) low = 0x90;
    if (lead === 0xf4) high = 0x8f;
  }
  if (length === 0 || at + length > bytes.length) return 0;
  for (let k = 1; k < length; k++) {
    const c = bytes[at + k];
    if (k === 1 ? c < low || c > high : c < 0x80 || c > 0xbf) return 0;
  }
  return length;
}

const utf8 = new TextDecoder();

function decodeBytes(bytes: number[]): string {
  let out = '';
  let run = 0;
  for (let i = 0; i < bytes.length; ) {
    const length = characterLength(bytes, i);
    if (length > 0) {
      i += length;
      continue;
    }
    out += utf8.decode(new Uint8Array(bytes.slice(run, i)));
    out += String.fromCharCode(0xdc00 + bytes[i]);
    run = ++i;
  }
  return out + utf8.decode(new Uint8Array(bytes.slice(run)));
}

/**
 * A percent-encoded component decoded as UTF-8, each byte that is no part of
 * a character as U+DC00 + the byte; a "%" not followed by two hexadecimal
 * digits stays as it is.
 */
export function decodePathComponent(text: string): string {
  let out = '';
  for (let i = 0; i < text.length; ) {
    if (!isEscape(text, i)) {
      out += text[i++];
      continue;
    }
    const bytes: number[] = [];
    while (isEscape(text, i)) {
      bytes.push(parseInt(text.slice(i + 1, i + 3), 16));
      i += 3;
    }
    out += decodeBytes(bytes);
  }
  return out;
}

function isEscape(text: string, at: number): boolean {
  return text[at] === '%' && /^[0-9A-Fa-f]{2}$/.test(text.slice(at + 1, at + 3));
}

/**
 * The values of a URL's query ("?a=1&b") by name, the first of each name, as
 * URLSearchParams reads them ("+" a space) but decoded by decodePathComponent.
 */
export function queryValues(search: string): Map<string, string> {
  const values = new Map<string, string>();
  const query = search.startsWith('?') ? search.slice(1) : search;
  for (const part of query.split('&')) {
    if (part === '') continue;
    const equals = part.indexOf('=');
    const name = decodePathComponent((equals < 0 ? part : part.slice(0, equals)).replace(/\+/g, ' '));
    const value = equals < 0 ? '' : decodePathComponent(part.slice(equals + 1).replace(/\+/g, ' '));
    if (!values.has(name)) values.set(name, value);
  }
  return values;
}
