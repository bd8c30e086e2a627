import { describe, expect, test } from 'vitest';
import { windowKindOf } from './entry';

describe('window kind from the query', () => {
  test.each([
    ['no query: an empty document window', '', { kind: 'document', initialPath: null }],
    ['a path opens that script', '?path=%2Fhome%2Fa%2Fvol%201.quibbet', { kind: 'document', initialPath: '/home/a/vol 1.quibbet' }],
    ['settings without a value', '?settings', { kind: 'settings' }],
    ['settings wins over series', '?series=%2Fs&settings=1', { kind: 'settings' }],
    ['series with an empty value', '?series=', { kind: 'series', seriesFilePath: '' }],
    ['a name that is not UTF-8 keeps its bytes', '?path=%2Fraws%2F%90%B6%83f%2Fch1.quibbet', { kind: 'document', initialPath: '/raws/\udc90\udcb6\udc83f/ch1.quibbet' }],
    ['series wins over path', '?path=%2Fx&series=%2Fs%2Fseries.quibbet-series', { kind: 'series', seriesFilePath: '/s/series.quibbet-series' }],
  ])('%s', (_reason, search, expected) => {
    expect(windowKindOf(search)).toEqual(expected);
  });
});
