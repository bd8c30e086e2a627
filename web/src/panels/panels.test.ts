import { describe, expect, test } from 'vitest';
import { emptyStats } from '../document/scriptDocument';
import type { LineKind } from '../language/lineIndex';
import { initialSnapshot, type EditorSnapshot } from '../editor/controller';
import {
  emptyListText,
  findCountText,
  GLYPHS,
  hasFigures,
  infoLines,
  keepEqual,
  KIND_BUTTONS,
  sameFind,
  renameFieldLabel,
  renameOutcome,
  renameTooltip,
  toggleKind,
} from './panels';

const find = (change: Partial<EditorSnapshot['find']>, text = 'x'): EditorSnapshot['find'] => {
  const base = initialSnapshot().find;
  return { ...base, ...change, query: { ...base.query, text } };
};

describe('find count', () => {
  test.each([
    ['empty query shows nothing', find({ matches: 3 }, ''), ''],
    ['a pattern error', find({ error: 'Unterminated group' }), 'Bad pattern'],
    ['no matches, search complete', find({ matches: 0 }), 'No results'],
    ['no matches yet', find({ matches: 0, complete: false }), 'No results yet'],
    ['matches without a current one', find({ matches: 12 }), '12 matches'],
    ['the third match current', find({ matches: 12, current: 2 }), '3 of 12'],
    ['capped, no current', find({ matches: 5000, capped: true }), '5000+ matches'],
    ['capped, third current', find({ matches: 5000, capped: true, current: 2 }), '3 of 5000+'],
    ['still counting', find({ matches: 4, current: 0, complete: false }), '1 of 4 · counting…'],
  ])('%s', (_reason, state, expected) => {
    expect(findCountText(state)).toBe(expected);
  });
});

describe('kind filters', () => {
  test('buttons in order with their texts', () => {
    expect(KIND_BUTTONS.map((b) => [b.kind, b.text, b.label])).toEqual([
      ['text', 'Text', 'Search dialogue lines'],
      ['sfx', 'SFX', 'Search sound effect lines'],
      ['source', '@', 'Search source-language lines'],
      ['note', '!', 'Search notes'],
    ]);
  });

  test('all four on, then Text off, then Text on again appends it last', () => {
    let kinds = KIND_BUTTONS.reduce((acc, b) => toggleKind(acc, b.kind), [] as ReturnType<typeof toggleKind>);
    expect(kinds).toEqual(['text', 'sfx', 'source', 'note']);
    kinds = toggleKind(kinds, 'text');
    expect(kinds).toEqual(['sfx', 'source', 'note']);
    expect(toggleKind(kinds, 'text')).toEqual(['sfx', 'source', 'note', 'text']);
  });
});

describe('name lists', () => {
  test.each([
    ['the same name', 'Osric', ' Osric ', { kind: 'unchanged' }],
    ['blanks only', 'Osric', '   ', { kind: 'unchanged' }],
    ['a colon', 'Osric', 'Os:ric', { kind: 'refused' }],
    ['a slash', 'Osric', 'Os/ric', { kind: 'refused' }],
    ['a new name, trimmed', 'Osric', '  Hamlet ', { kind: 'rename', name: 'Hamlet' }],
  ])('%s', (_reason, old, typed, outcome) => {
    expect(renameOutcome(old, typed)).toEqual(outcome);
  });

  test('texts', () => {
    expect(emptyListText('origins')).toBe('No origins yet.');
    expect(emptyListText('styles')).toBe('No styles yet.');
    expect(renameTooltip('Osric')).toBe('Double-click to rename Osric throughout the script');
    expect(renameFieldLabel('origins', 'Osric')).toBe('Rename origin Osric');
    expect(renameFieldLabel('styles', 'Big')).toBe('Rename style Big');
  });
});

describe('document info', () => {
  test('figures in order, the spreads line only with spreads', () => {
    const stats = { ...emptyStats(), pages: 4, spreads: 1, panels: 9, balloons: 20, sfx: 3, notes: 2, words: 1234 };
    expect(infoLines(stats).map((l) => [l.label, l.value, l.indented ?? false])).toEqual([
      ['Pages', 4, false],
      ['spreads', 1, true],
      ['Panels', 9, false],
      ['Text lines', 20, false],
      ['SFX', 3, false],
      ['Notes', 2, false],
      ['Words', 1234, false],
    ]);
    expect(infoLines({ ...stats, spreads: 0 }).map((l) => l.label)).not.toContain('spreads');
    expect(infoLines(stats)[3].tooltip).toBe("Text lines — Quibbet's `Origin: …` dialogue lines");
  });

  test.each([
    ['an empty script', emptyStats(), false],
    ['pages without text lines', { ...emptyStats(), pages: 2 }, true],
    ['text lines without pages', { ...emptyStats(), balloons: 1 }, true],
  ])('%s has figures: %s', (_reason, stats, expected) => {
    expect(hasFigures(stats)).toBe(expected);
  });
});

test('glyphs in order, the black heart in text presentation', () => {
  expect(GLYPHS.map((g) => g.glyph)).toEqual(['♡', '♥\uFE0E', '☆', '★', '♪', '♫', '¥']);
  expect(GLYPHS.map((g) => g.name)).toEqual([
    'White heart', 'Black heart', 'White star', 'Black star', 'Eighth note', 'Beamed eighth notes', 'Yen sign',
  ]);
});

describe('a panel keeps its view of equal snapshots', () => {
  const base = find({ matches: 3, current: 1, origins: ['Mika', 'Osric'] });
  test.each([
    ['a fresh copy', {}, true],
    ['the text', { query: { ...base.query, text: 'y' } }, false],
    ['the kinds in another order', { query: { ...base.query, kinds: ['sfx', 'text'] as LineKind[] } }, false],
    ['the origin filter', { query: { ...base.query, origin: 'Mika' } }, false],
    ['the count', { matches: 4 }, false],
    ['the current match', { current: 2 }, false],
    ['the cap', { capped: true }, false],
    ['the search complete', { complete: false }, false],
    ['the error', { error: 'bad' }, false],
    ['the Origin choices', { origins: ['Mika'] }, false],
  ] as [string, Partial<EditorSnapshot['find']>, boolean][])('%s', (_name, change, same) => {
    const a = { ...base, query: { ...base.query, kinds: ['text', 'sfx'] as LineKind[] } };
    const b = { ...a, query: { ...a.query, kinds: [...a.query.kinds] }, origins: [...a.origins], ...change };
    expect(sameFind(a, b)).toBe(same);
    const keep = keepEqual(sameFind);
    keep(a);
    expect(keep(b) === a).toBe(same);
  });
});
