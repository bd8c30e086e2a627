import { describe, expect, test } from 'vitest';
import { decodePathComponent, encodePathComponent, queryValues } from './pathText';

// "生データ" in Shift-JIS, as unzip leaves a Japanese zip's folder name: the
// shell hands each byte that is no part of a UTF-8 character over as U+DC00 + the byte.
const rawsInShiftJis = '\udc90\udcb6\udc83f\udc81[\udc83^';

describe('paths in addresses', () => {
  test.each([
    ['plain ASCII', '/home/a/vol 1.quibbet', '%2Fhome%2Fa%2Fvol%201.quibbet'],
    ['UTF-8 names', '/漫画/ページ003.jpg', encodeURIComponent('/漫画/ページ003.jpg')],
    ['an astral character', '/a/😀.png', '%2Fa%2F%F0%9F%98%80.png'],
    ['bytes of a name that is not UTF-8', `/raws/${rawsInShiftJis}/ch1.quibbet`, '%2Fraws%2F%90%B6%83f%81%5B%83%5E%2Fch1.quibbet'],
    ['a stray byte beside UTF-8 text', '/a/\udce3ページ', '%2Fa%2F%E3' + encodeURIComponent('ページ')],
    ['reserved characters', '/a+b&c=d#e?.txt', '%2Fa%2Bb%26c%3Dd%23e%3F.txt'],
  ])('%s: encoded byte by byte and read back the same', (_why, path, encoded) => {
    expect(encodePathComponent(path)).toBe(encoded);
    expect(decodePathComponent(encoded)).toBe(path);
  });

  test('a lone half that stands for no byte is encoded as U+FFFD, never thrown on', () => {
    expect(encodePathComponent('a\ud800b')).toBe('a%EF%BF%BDb');
    expect(encodePathComponent('a\udc41')).toBe('a%EF%BF%BD');
  });

  test.each([
    ['a byte that starts nothing', '%FF', '\udcff'],
    ['a character cut short', '%E3%81', '\udce3\udc81'],
    ['a cut character before a whole one', '%E3%E3%81%82', '\udce3あ'],
    ['an overlong form', '%C0%AF', '\udcc0\udcaf'],
    ['an encoded surrogate', '%ED%A0%80', '\udced\udca0\udc80'],
    ['stray bytes that make a character when joined name the same bytes', encodePathComponent('\udce3\udc81\udc82'), 'あ'],
    ['a percent sign without digits stays', '100%25%', '100%%'],
    ['a percent sign with one digit stays', '%4', '%4'],
  ])('%s', (_why, encoded, decoded) => {
    expect(decodePathComponent(encoded)).toBe(decoded);
  });

  test('queries read as URLSearchParams reads them, bytes of names kept', () => {
    const values = queryValues('?path=%2Fraws%2F%90%B6%83f%81%5B%83%5E%2Fch1.quibbet&settings&a=x+y&a=second');
    expect(values.get('path')).toBe(`/raws/${rawsInShiftJis}/ch1.quibbet`);
    expect(values.get('settings')).toBe('');
    expect(values.get('a')).toBe('x y');
    expect(values.has('missing')).toBe(false);
    expect(queryValues('').size).toBe(0);
  });
});
