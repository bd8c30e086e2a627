import { describe, expect, test } from 'vitest';
import { buildVolumeCorpus, corpusBlocks, searchCorpus, seriesRoster, type SearchFilter, type SearchQuery } from './corpus';
import { parseScript } from '../document/scriptDocument';

const q = (text: string, more: Partial<SearchQuery> = {}): SearchQuery => ({ text, regex: false, caseSensitive: false, ...more });
const f = (more: Partial<SearchFilter> = {}): SearchFilter => ({ side: 'both', kinds: [], speaker: '', ...more });

describe('corpus blocks', () => {
  const blocks = corpusBlocks(
    parseScript(
      [
        '# 5',
        '-',
        '@ orphan one',
        '@ orphan two',
        'Ann/Loud: Hello *there*',
        '@ konnichiwa',
        '@ second',
        '* BOOM (don)',
        '@ dokan',
        '! a note',
        '@ after note',
        ': ===',
        'one',
        'two',
        '===',
        '-',
        'Bob: Hi',
        '## 6',
        '-',
        'Cy: Spread',
        '# 8',
        '-',
        '-',
        '* WHAM',
        '',
      ].join('\n'),
    ),
  );

  test('kinds, addresses, carried names, sources and content', () => {
    expect(blocks.map((b) => [b.kind, b.page, b.panel, b.line, b.speaker, b.style, b.content, b.sources, b.sfxSound])).toEqual([
      ['source', 5, 1, null, '', '', '', ['orphan one', 'orphan two'], ''],
      ['text', 5, 1, 1, 'Ann', 'Loud', 'Hello there', ['konnichiwa', 'second'], ''],
      ['sfx', 5, 1, 2, '', '', 'BOOM', ['dokan'], 'don'],
      ['note', 5, 1, null, '', '', 'a note', [], ''],
      ['source', 5, 1, null, '', '', '', ['after note'], ''],
      ['text', 5, 1, 3, 'Ann', 'Loud', 'one\ntwo', [], ''],
      ['text', 5, 2, 1, 'Bob', '', 'Hi', [], ''],
      ['text', 6, 1, 1, 'Cy', '', 'Spread', [], ''],
      ['sfx', 8, 2, 1, '', '', 'WHAM', [], ''],
    ]);
  });
});

describe('searchCorpus', () => {
  const vol = (path: string, text: string) => buildVolumeCorpus(path, text);
  const volumes = [
    vol('/s/v1.quibbet', '#\n-\nAnn: Stop! a.b *Stop!*\n@ tomare\n* BAM (dan)\n@ bakan\n'),
    vol('/s/v2.quibbet', '#\n-\nann: dan dan\n! note dan\n'),
  ];
  const where = (r: ReturnType<typeof searchCorpus>) => r.hits.map((h) => [h.volume.slice(3, 5), h.side, h.text.slice(h.from, h.to), h.from]);

  test.each([
    ['empty query finds nothing', q(''), f(), []],
    ['both sides, translation first then source; sfx sound before its sources', q('dan'), f(), [
      ['v1', 'source', 'dan', 0],
      ['v2', 'translation', 'dan', 0],
      ['v2', 'translation', 'dan', 4],
      ['v2', 'translation', 'dan', 5],
    ]],
    ['source side only', q('a'), f({ side: 'source' }), [
      ['v1', 'source', 'a', 3],
      ['v1', 'source', 'a', 1],
      ['v1', 'source', 'a', 1],
      ['v1', 'source', 'a', 3],
    ]],
    ['a literal dot matches only dots', q('.'), f({ side: 'translation' }), [['v1', 'translation', '.', 7]]],
    ['emphasis is plain text: the stars are not part of it', q('*Stop!*'), f(), []],
    ['a bold word is found without its stars', q('stop!'), f(), [
      ['v1', 'translation', 'Stop!', 0],
      ['v1', 'translation', 'Stop!', 10],
    ]],
    ['match case', q('STOP', { caseSensitive: true }), f(), []],
    ['the speaker filter compares exactly', q('dan'), f({ speaker: 'Ann' }), []],
    ['kinds filter keeps notes only', q('dan'), f({ kinds: ['note'] }), [['v2', 'translation', 'dan', 5]]],
    ['a pattern that can match empty text yields only its non-empty matches', q('(da)*', { regex: true }), f({ kinds: ['text'] }), [
      ['v2', 'translation', 'da', 0],
      ['v2', 'translation', 'da', 4],
    ]],
  ])('%s', (_why, query, filter, expected) => {
    const result = searchCorpus(volumes, query, filter);
    expect(result.error).toBeNull();
    expect(result.capped).toBe(false);
    expect(where(result)).toEqual(expected);
  });

  test('an invalid pattern gives its message and no hits', () => {
    const result = searchCorpus(volumes, q('[a', { regex: true }));
    expect(result.hits).toEqual([]);
    expect(result.capped).toBe(false);
    expect(result.error).toMatch(/^[A-Za-z]/);
    expect(result.error).not.toContain('Invalid regular expression');
  });

  test.each([
    [5000, 5000, false],
    [5001, 5000, true],
  ])('%i matches give %i hits, capped %s', (matches, hits, capped) => {
    const volumes = [vol('/s/v', '#\n-\n' + 'A: x\n'.repeat(matches - 1) + 'A: x\n')];
    const result = searchCorpus(volumes, q('x'));
    expect([result.hits.length, result.capped]).toEqual([hits, capped]);
  });

  test('offsets are UTF-16 code units after an astral character', () => {
    const result = searchCorpus([vol('/s/v', '#\n-\nA: 😀 go\n')], q('go'));
    expect(result.hits.map((h) => [h.from, h.to])).toEqual([[3, 5]]);
  });

  test('an empty match at the very end of a text ends the scan', () => {
    const result = searchCorpus([vol('/s/v', '#\n-\nA: ab\n')], q('b?$', { regex: true }));
    expect(result.hits.map((h) => [h.from, h.to])).toEqual([[1, 2]]);
  });
});

describe('seriesRoster', () => {
  test('counts text blocks only, highest count first, equal counts by name', () => {
    const volumes = [
      buildVolumeCorpus('a', '#\n-\nbo/Big: a\n: b\nAl/Small: c\n* zz (Al)\n'),
      buildVolumeCorpus('b', '#\n-\nCy: d\nal: e\n! Al: note\n'),
    ];
    expect(seriesRoster(volumes)).toEqual({
      origins: [
        { name: 'bo', count: 2 },
        { name: 'al', count: 1 },
        { name: 'Al', count: 1 },
        { name: 'Cy', count: 1 },
      ],
      styles: [
        { name: 'Big', count: 2 },
        { name: 'Small', count: 1 },
      ],
    });
  });
});
