import { describe, expect, test } from 'vitest';
import {
  compareNatural,
  findSeriesFile,
  listVolumes,
  newTermId,
  parseSeriesFile,
  serializeSeriesFile,
  seriesFilePathIn,
} from './seriesFile';
import { FakeFiles } from './fakeFiles';

function jsonMessage(text: string): string {
  try {
    JSON.parse(text);
  } catch (err) {
    return (err as Error).message;
  }
  throw new Error('valid JSON');
}

describe('parseSeriesFile', () => {
  test.each([
    ['not JSON', '{"version": 1,', 'series file is not valid JSON: ' + jsonMessage('{"version": 1,')],
    ['null', 'null', 'series file is not a JSON object'],
    ['a list', '[]', 'series file is not a JSON object'],
    ['version as text', '{"version": "1"}', 'unsupported series version "1" (this quibbet reads version 1)'],
    ['version missing', '{}', 'unsupported series version undefined (this quibbet reads version 1)'],
    ['version 2', '{"version": 2}', 'unsupported series version 2 (this quibbet reads version 1)'],
    ['terms not a list', '{"version": 1, "terms": {}}', 'series file terms is not an array'],
    ['a term without source', '{"version": 1, "terms": [{"id": "a", "source": ""}, {"id": "b"}]}', 'series file term 1 is missing id/source'],
    ['a term that is no object', '{"version": 1, "terms": [3]}', 'series file term 0 is missing id/source'],
  ])('fails on %s', (_why, text, message) => {
    expect(() => parseSeriesFile(text)).toThrow(new Error(message));
  });

  test('lenient members, a byte-order mark, and unknown members dropped on the round trip', () => {
    const text =
      '\uFEFF' +
      JSON.stringify({
        extra: true,
        terms: [{ status: 'Decided', source: 'ki', id: 't1', reading: 5, more: 'x' }, { id: 't2', source: 's', status: 'decided', notes: 'n' }],
        completions: { origins: ['Ann', 3, 'Bo'], styles: 'no' },
        name: 7,
        version: 1,
      });
    const series = parseSeriesFile(text);
    expect(series).toEqual({
      version: 1,
      name: '',
      terms: [
        { id: 't1', source: 'ki', reading: '', rendering: '', notes: '', status: 'tentative' },
        { id: 't2', source: 's', reading: '', rendering: '', notes: 'n', status: 'decided' },
      ],
      completions: { origins: ['Ann', 'Bo'], styles: [] },
    });
    const written = serializeSeriesFile(series);
    expect(written).toBe(
      [
        '{',
        '  "version": 1,',
        '  "name": "",',
        '  "terms": [',
        '    {',
        '      "id": "t1",',
        '      "source": "ki",',
        '      "reading": "",',
        '      "rendering": "",',
        '      "notes": "",',
        '      "status": "tentative"',
        '    },',
        '    {',
        '      "id": "t2",',
        '      "source": "s",',
        '      "reading": "",',
        '      "rendering": "",',
        '      "notes": "n",',
        '      "status": "decided"',
        '    }',
        '  ],',
        '  "completions": {',
        '    "origins": [',
        '      "Ann",',
        '      "Bo"',
        '    ],',
        '    "styles": []',
        '  }',
        '}',
        '',
      ].join('\n'),
    );
    expect(parseSeriesFile(written)).toEqual(series);
  });

  test('a file without terms or completions is an empty glossary', () => {
    expect(parseSeriesFile('{"version":1,"name":"Ki"}')).toEqual({ version: 1, name: 'Ki', terms: [], completions: { origins: [], styles: [] } });
  });
});

describe('paths', () => {
  test('the series file of a folder', () => {
    expect(seriesFilePathIn('C:\\S\\')).toBe('C:\\S/series.quibbet-series');
  });

  test.each([
    ['the nearest above the script wins', ['/S/series.quibbet-series', '/S/Vol 1/series.quibbet-series'], '/S/Vol 1/series.quibbet-series'],
    ['found two folders up', ['/S/series.quibbet-series'], '/S/series.quibbet-series'],
    ['at the root', ['/series.quibbet-series'], '/series.quibbet-series'],
    ['none anywhere', [], null],
  ])('findSeriesFile: %s', async (_why, present, expected) => {
    const files = new FakeFiles(Object.fromEntries(present.map((p) => [p, '{}'])));
    expect(await findSeriesFile(files, '/S/Vol 1/ch/x.quibbet')).toBe(expected);
  });

  test('findSeriesFile stops at the top', async () => {
    const files = new FakeFiles();
    expect(await findSeriesFile(files, '/a/b.quibbet')).toBeNull();
    expect(files.calls).toEqual(['exists /a/series.quibbet-series', 'exists /series.quibbet-series']);
  });

  test('listVolumes keeps scripts in natural order, equal paths in listing order', async () => {
    const files = new FakeFiles();
    for (const p of [
      '/S/Vol 10/v.quibbet',
      '/S/series.quibbet-series',
      '/S/Vol 2/v.QUIBBET',
      '/S/vol 3.quibbet',
      '/S/Vol 3.quibbet',
      '/S/Vol 2/v.quibbet-project',
      '/S/Vol 2/notes.txt',
      '/S/elan 10.quibbet',
      '/S/Élan 2.quibbet',
    ]) {
      files.files.set(p, '');
    }
    expect(await listVolumes(files, '/S/series.quibbet-series')).toEqual([
      '/S/Élan 2.quibbet',
      '/S/elan 10.quibbet',
      '/S/Vol 2/v.QUIBBET',
      '/S/vol 3.quibbet',
      '/S/Vol 3.quibbet',
      '/S/Vol 10/v.quibbet',
    ]);
    expect(compareNatural('Vol 2', 'Vol 10')).toBeLessThan(0);
  });

  test('term ids are new within the series', () => {
    const ids = ['a', 'a', 'b'];
    const id = newTermId([{ id: 'term-a', source: '', reading: '', rendering: '', notes: '', status: 'tentative' }], () => ids.shift()!);
    expect(id).toBe('term-b');
    expect(newTermId([])).toMatch(/^term-./);
  });
});
