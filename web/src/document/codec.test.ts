import { describe, expect, it } from 'vitest';
import { decodeScriptText, decodeUtf8Strict, encodeScriptText, stripBom, wellFormed, type TextFormat } from './codec';
import { ChangedOnDiskError, NotUtf8Error, OpenElsewhereError } from './errors';
import { fileNameOf, folderOf, joinPath } from './paths';

const utf8 = (text: string) => new TextEncoder().encode(text);
const bytes = (...values: number[]) => new Uint8Array(values);
const BOM = [0xef, 0xbb, 0xbf];

/** What a file gives the editor and what saving it back writes. */
function roundTrip(raw: Uint8Array) {
  const decoded = decodeScriptText(decodeUtf8Strict(raw, '/s/a.quibbet'));
  return { ...decoded, saved: utf8(encodeScriptText(decoded.text, decoded.format)) };
}

describe('script text codec', () => {
  it.each<[string, Uint8Array, string, TextFormat, Uint8Array]>([
    ['BOM and CRLF: kept, mixed breaks take the first style', bytes(...BOM, ...utf8('a\r\nb\nc')), 'a\nb\nc', { eol: '\r\n', bom: true }, bytes(...BOM, ...utf8('a\r\nb\r\nc'))],
    ['lone CR', utf8('x\ry'), 'x\ny', { eol: '\r', bom: false }, utf8('x\ry')],
    ['LF first, CRs later become LF', utf8('a\nb\r\nc\rd'), 'a\nb\nc\nd', { eol: '\n', bom: false }, utf8('a\nb\nc\nd')],
    ['CR first, then CRLF counts as one break each', utf8('a\rb\r\nc'), 'a\nb\nc', { eol: '\r', bom: false }, utf8('a\rb\rc')],
    ['CR at the very end', utf8('a\r'), 'a\n', { eol: '\r', bom: false }, utf8('a\r')],
    ['CRLF split by the earliest break', utf8('\r\n\n'), '\n\n', { eol: '\r\n', bom: false }, utf8('\r\n\r\n')],
    ['empty file', bytes(), '', { eol: '\n', bom: false }, bytes()],
    ['no break counts as LF', utf8('one line'), 'one line', { eol: '\n', bom: false }, utf8('one line')],
    ['BOM only', bytes(...BOM), '', { eol: '\n', bom: true }, bytes(...BOM)],
    ['double BOM: the second is text', bytes(...BOM, ...BOM, 0x61), '\uFEFFa', { eol: '\n', bom: true }, bytes(...BOM, ...BOM, 0x61)],
    ['non-ASCII text passes unchanged', utf8('あ\r\n「い」'), 'あ\n「い」', { eol: '\r\n', bom: false }, utf8('あ\r\n「い」')],
  ])('%s', (_why, raw, text, format, saved) => {
    const result = roundTrip(raw);
    expect(result.text).toBe(text);
    expect(result.format).toEqual(format);
    expect(Array.from(result.saved)).toEqual(Array.from(saved));
  });

  it('keeps the byte-order mark in the decoded text for the format to note', () => {
    expect(decodeUtf8Strict(bytes(...BOM, 0x61), 'a')).toBe('\uFEFFa');
  });

  const shiftJisMessage =
    'vol1.txt is saved as Shift-JIS, not UTF-8. Quibbet only opens UTF-8 text, so it hasn\'t opened it rather than risk its contents. Convert it to UTF-8 (most text editors can, via "Save As" or "Reopen with Encoding") and open that.';
  const otherMessage = "vol1.txt isn't UTF-8 text. Quibbet only opens UTF-8, so it hasn't opened it rather than risk its contents.";

  it.each<[string, Uint8Array, string, 'Shift-JIS' | undefined, string]>([
    ['Shift_JIS kana', bytes(0x82, 0xa0, 0x82, 0xa2), '/home/t/vol1.txt', 'Shift-JIS', shiftJisMessage],
    ['Shift_JIS, Windows path', bytes(0x93, 0xfa, 0x96, 0x7b), 'C:\\scripts\\vol1.txt', 'Shift-JIS', shiftJisMessage],
    ['neither encoding', bytes(0x61, 0xff, 0xfe, 0xfd), '/home/t/vol1.txt', undefined, otherMessage],
    ['a lead byte cut off at the end', bytes(0x61, 0xe3), 'vol1.txt', undefined, otherMessage],
    ['overlong UTF-8 encoding', bytes(0xc0, 0xaf, 0xff), 'C:\\x\\vol1.txt', undefined, otherMessage],
    ['encoded surrogate', bytes(0xed, 0xa0, 0x80, 0xff), '/vol1.txt', undefined, otherMessage],
  ])('refuses %s', (_why, raw, path, likely, message) => {
    let caught: unknown;
    try {
      decodeUtf8Strict(raw, path);
    } catch (e) {
      caught = e;
    }
    expect(caught).toBeInstanceOf(NotUtf8Error);
    const error = caught as NotUtf8Error;
    expect(error.name).toBe('NotUtf8Error');
    expect(error.likely).toBe(likely);
    expect(error.message).toBe(message);
  });

  it('names the file in the changed-on-disk and open-elsewhere errors', () => {
    const changed = new ChangedOnDiskError('C:\\a\\vol 1.quibbet');
    expect([changed.name, changed.path, changed.message]).toEqual([
      'ChangedOnDiskError',
      'C:\\a\\vol 1.quibbet',
      '"vol 1.quibbet" has changed on disk since it was opened or last saved.',
    ]);
    const elsewhere = new OpenElsewhereError('/a/b.quibbet');
    expect([elsewhere.name, elsewhere.path, elsewhere.message]).toEqual([
      'OpenElsewhereError',
      '/a/b.quibbet',
      '"b.quibbet" is open in another window. Close it there, or save under another name.',
    ]);
  });

  it('strips exactly one byte-order mark', () => {
    expect(stripBom('\uFEFF\uFEFF{}')).toBe('\uFEFF{}');
    expect(stripBom('{}')).toBe('{}');
  });
  it.each<[string, string, string]>([
    ['a lone high half', 'a\uD800b', 'a\uFFFDb'],
    ['a lone low half', 'a\uDC00b', 'a\uFFFDb'],
    ['two high halves, then a pair', '\uD800\uD800\uD83D\uDE00', '\uFFFD\uFFFD\uD83D\uDE00'],
    ['a pair the wrong way round', '\uDC00\uD800', '\uFFFD\uFFFD'],
    ['at both ends', '\uDBFFx\uDFFF', '\uFFFDx\uFFFD'],
    ['a well-formed text', 'あ😀\n', 'あ😀\n'],
  ])('holds %s as the UTF-8 encoder writes it', (_why, text, expected) => {
    expect(wellFormed(text)).toBe(expected);
    expect(wellFormed(text)).toBe(new TextDecoder().decode(utf8(text)));
  });
});

describe('path functions', () => {
  it.each([
    ['/home/t/vol1.quibbet', 'vol1.quibbet'],
    ['C:\\scripts\\vol1.txt', 'vol1.txt'],
    ['C:\\mixed/dir\\x.quibbet', 'x.quibbet'],
    ['bare.quibbet', 'bare.quibbet'],
    ['/home/t/', '/home/t/'],
    ['', ''],
  ])('fileNameOf %j is %j', (path, name) => expect(fileNameOf(path)).toBe(name));

  it.each([
    ['C:\\a\\b.quibbet', 'C:\\a'],
    ['/home/t/b.quibbet', '/home/t'],
    ['/a', '/'],
    ['/', '/'],
    ['b.quibbet', '/'],
    ['C:\\a\\', 'C:\\a'],
  ])('folderOf %j is %j', (path, folder) => expect(folderOf(path)).toBe(folder));

  it.each([
    ['C:\\a\\', 'x', 'C:\\a/x'],
    ['/home/t', 'x', '/home/t/x'],
    ['/home/t//', 'x', '/home/t//x'],
    ['/', 'x', '/x'],
  ])('joinPath %j %j is %j', (folder, name, joined) => expect(joinPath(folder, name)).toBe(joined));
});
