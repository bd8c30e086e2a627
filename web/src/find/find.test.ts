// @vitest-environment jsdom
import '../testing/dom';
import { afterEach, describe, expect, onTestFinished, test, vi } from 'vitest';
import { EditorSelection, EditorState } from '@codemirror/state';
import { EditorView } from '@codemirror/view';
import { ensureSyntaxTree } from '@codemirror/language';
import { RegExpCursor, SearchCursor } from '@codemirror/search';
import { scriptLanguageSupport } from '../language/language';
import { LineIndex, indexLines } from '../language/lineIndex';
import {
  FindState,
  compileSearchPattern,
  patternErrorText,
  defaultFindQuery,
  expandReplacement,
  findExtension,
  findKeymap,
  findNext,
  findPrevious,
  queriesEqual,
  replaceAll,
  replaceCurrent,
  searchDocument,
  setFindQuery,
  type FindQuery,
} from './find';

const q = (over: Partial<FindQuery>): FindQuery => ({ ...defaultFindQuery(), ...over });

const views: EditorView[] = [];
afterEach(() => views.splice(0).forEach((v) => v.destroy()));

function makeView(doc: string, onFind?: () => void): EditorView {
  const view = new EditorView({
    parent: document.body,
    state: EditorState.create({ doc, extensions: [scriptLanguageSupport(), findExtension(), findKeymap(onFind)] }),
  });
  views.push(view);
  return view;
}

const SCRIPT = [
  '# 1', '- 1',
  'Osric: hello there', '@ source e one', ': and more', '* BANG (bakeme)', '@ sfx source',
  '! note here', '@ after note',
  '- 2',
  'Pell/Loud: yes', 'Osric: again', '@ s1', '@ s2', '',
].join('\n');

describe('line index', () => {
  test('kinds, ranges, carried origins and owners', () => {
    const state = EditorState.create({ doc: SCRIPT, extensions: [scriptLanguageSupport()] });
    const tree = ensureSyntaxTree(state, state.doc.length, 60_000)!;
    const lines = indexLines(tree, state.doc);
    const view = lines.map((l) => [
      l.kind, state.sliceDoc(l.contentFrom, l.contentTo), l.origin, l.style, l.explicitOrigin, l.owner,
    ]);
    expect(view).toEqual([
      ['text', 'hello there', 'Osric', '', true, -1],
      ['source', ' source e one', 'Osric', '', false, 0],
      ['text', 'and more', 'Osric', '', false, -1],
      ['sfx', ' BANG (bakeme)', '', '', false, -1],
      ['source', ' sfx source', '', '', false, 3],
      ['note', ' note here', '', '', false, -1],
      ['source', ' after note', '', '', false, -1],
      ['text', 'yes', 'Pell', 'Loud', true, -1],
      ['text', 'again', 'Osric', '', true, -1],
      ['source', ' s1', 'Osric', '', false, 8],
      ['source', ' s2', 'Osric', '', false, 8],
    ]);
    const index = state.field(LineIndex, false);
    expect(index).toBeUndefined();
    const withField = EditorState.create({ doc: SCRIPT, extensions: [scriptLanguageSupport(), LineIndex] });
    ensureSyntaxTree(withField, withField.doc.length, 60_000);
    const next = withField.update({}).state.field(LineIndex);
    expect(next.origins).toEqual(['Osric', 'Pell']);
    expect(next.complete).toBe(true);
  });
});

describe('search', () => {
  const state = EditorState.create({ doc: SCRIPT, extensions: [scriptLanguageSupport()] });
  const lines = indexLines(ensureSyntaxTree(state, state.doc.length, 60_000)!, state.doc);
  const found = (query: FindQuery): string[] =>
    searchDocument(state.doc, query, 5000, lines).matches.map((m) => `${state.doc.lineAt(m.from).number}:${state.sliceDoc(m.from, m.to)}`);

  test.each([
    ['empty query', q({ text: '', kinds: ['note'] }), []],
    ['lone caret matches only empty strings', q({ text: '^', regex: true }), []],
    ['notes only', q({ text: 'e', kinds: ['note'] }), ['8:e', '8:e', '8:e']],
    ['origin filter takes carried lines and their sources', q({ text: 'e', origin: 'Osric' }),
      ['3:e', '3:e', '3:e', '4:e', '4:e', '4:e', '5:e']],
    ['sound effects never pass an origin filter', q({ text: 'BANG', origin: 'Osric' }), []],
    ['sources only', q({ text: 's', kinds: ['source'], caseSensitive: true }), ['4:s', '7:s', '7:s', '13:s', '14:s']],
    ['whole words by pattern', q({ text: '\\bagain\\b', regex: true }), ['12:again']],
    ['caret at true line starts only', q({ text: '^@', regex: true, kinds: ['source'] }), []],
    ['caret per line', q({ text: '^@ s\\d', regex: true }), ['13:@ s1', '14:@ s2']],
  ])('%s', (_name, query, expected) => {
    expect(found(query)).toEqual(expected);
  });

  test('case folding and compatibility forms', () => {
    const doc = EditorState.create({ doc: 'Élan e E ﬁne' }).doc;
    const texts = (query: FindQuery) => searchDocument(doc, query, 10, []).matches.map((m) => doc.sliceString(m.from, m.to));
    expect(texts(q({ text: 'e' }))).toEqual(['É', 'e', 'E', 'e']);
    // Folding decomposes É, so a case-sensitive E finds it; e it does not.
    expect(texts(q({ text: 'E', caseSensitive: true }))).toEqual(['É', 'E']);
    expect(texts(q({ text: 'fi' }))).toEqual(['ﬁ']);
  });

  test('the fast path for plain queries agrees with the folding cursor', () => {
    const text = [
      'Café EFFORT effort', 'ＥＦＦＯＲＴ ef\uFB01', 'plain effort line', 'ﬁﬁ fi FI', 'Kelvin \u212A k', 'eﬀort',
    ].join('\n');
    const doc = EditorState.create({ doc: text }).doc;
    for (const [query, caseSensitive] of [['effort', false], ['EFFORT', true], ['fi', false], ['ﬁ', false], ['k', false], ['e', false]] as const) {
      const viaSearch = searchDocument(doc, q({ text: query, caseSensitive }), 100, []).matches.map((m) => [m.from, m.to]);
      const viaCursor: number[][] = [];
      const cursor = new SearchCursor(doc, query, 0, doc.length, caseSensitive ? undefined : (s: string) => s.toLowerCase());
      for (let n = cursor.next(); !n.done; n = cursor.next()) viaCursor.push([n.value.from, n.value.to]);
      expect([query, viaSearch]).toEqual([query, viaCursor]);
    }
  });

  test('patterns find what the editor\'s pattern cursor finds', () => {
    const text = [
      'night light NIGHT Light', '\u017Fnight kni\u212At', 'the knight: night!', '😀night 😀 x', 'a\u00e9b night\u00e9',
      '', 'Ligh\u017F ſs SS ss', 'abc abc', '\uDE00night',
    ].join('\n');
    const doc = EditorState.create({ doc: text }).doc;
    const patterns = [
      '\\b(?:night|light)\\b', 'night', '\\w+', 's+', '^', '$', 'x*', '(a)(b)?c', '.', '^\\w', '\\w$', '[a-z]+',
      '(?<w>ab)c', 'k', '\\u017F', '\\p{L}+', '.night', '(?=n)', '\\S+', 'ss',
    ];
    const ranges: [number, number][] = [[0, doc.length], [3, 40], [doc.line(3).from + 4, doc.line(3).to - 2], [doc.line(4).from + 1, doc.length]];
    for (const pattern of patterns) {
      for (const caseSensitive of [false, true]) {
        for (const [from, to] of ranges) {
          const lines = [{ kind: 'text' as const, from, to, contentFrom: from, contentTo: to, origin: '', style: '', explicitOrigin: false, owner: -1 }];
          const query = q({ text: pattern, regex: true, caseSensitive, kinds: from === 0 && to === doc.length ? [] : ['text'] });
          const viaSearch = searchDocument(doc, query, 1000, lines).matches.map((m) => [m.from, m.to, ...(m.groups ?? [])]);
          const viaCursor: (number | string | undefined)[][] = [];
          const cursor = new RegExpCursor(doc, pattern, { ignoreCase: !caseSensitive }, from, to);
          for (let n = cursor.next(); !n.done; n = cursor.next()) {
            if (n.value.to > n.value.from) viaCursor.push([n.value.from, n.value.to, ...n.value.match]);
          }
          expect([pattern, caseSensitive, from, viaSearch]).toEqual([pattern, caseSensitive, from, viaCursor]);
        }
      }
    }
  });

  test('the match cap', () => {
    const doc = EditorState.create({ doc: 'x'.repeat(5001) }).doc;
    const at5000 = searchDocument(EditorState.create({ doc: 'x'.repeat(5000) }).doc, q({ text: 'x' }), 5000, []);
    expect([at5000.matches.length, at5000.capped]).toEqual([5000, false]);
    const over = searchDocument(doc, q({ text: 'x' }), 5000, []);
    expect([over.matches.length, over.capped]).toEqual([5000, true]);
  });

  test('invalid patterns report the engine message without its prefix', () => {
    const result = searchDocument(state.doc, q({ text: '(a', regex: true }), 10, []);
    expect(result.matches).toEqual([]);
    expect(result.error).toMatch(/^[A-Z]/);
    expect(result.error).not.toContain('Invalid regular expression');
    expect(compileSearchPattern({ text: '(a', regex: true, caseSensitive: false }).re).toBeNull();
    const plain = compileSearchPattern({ text: 'a.b(', regex: false, caseSensitive: false }).re!;
    expect([plain.flags, plain.source]).toEqual(['gi', 'a\\.b\\(']);
  });

  test.each([
    ['an engine that shows the pattern and flags', 'Invalid regular expression: /(a/gi: Unterminated group', '(a', 'Unterminated group'],
    ['an engine that leaves the pattern out', 'Invalid regular expression: missing terminating ] for character class', '[a', 'missing terminating ] for character class'],
    ['a pattern holding a slash and a colon', 'Invalid regular expression: /a/b: (/gmu: Unterminated group', 'a/b: (', 'Unterminated group'],
    ['nothing left after the prefix', 'Invalid regular expression: /x(/g: ', 'x(', 'Invalid pattern'],
    ['a message of another form stays whole', 'Something else went wrong', 'x', 'Something else went wrong'],
  ])('invalid-pattern text: %s', (_why, message, pattern, expected) => {
    expect(patternErrorText(message, pattern)).toBe(expected);
  });

  test('queries compare kinds as sets', () => {
    expect(queriesEqual(q({ kinds: ['note', 'text'] }), q({ kinds: ['text', 'note'] }))).toBe(true);
    expect(queriesEqual(q({ kinds: ['note'] }), q({ kinds: ['note', 'note'] }))).toBe(false);
  });
});

describe('replacement templates', () => {
  const groups = ['ab cd', 'ab', 'cd'];
  test.each([
    ['$2 $1', groups, 'cd ab'],
    ['$$', groups, '$'],
    ['$&!', groups, 'ab cd!'],
    ['end$', groups, 'end$'],
    ['$0 $` $\' $<n>', groups, "$0 $` $' $<n>"],
    ['$10', groups, 'ab0'],
    ['$3', groups, '$3'],
    ['[$1]', ['x', undefined], '[]'],
    ['$&', null, '$&'],
  ])('%j', (template, g, expected) => {
    expect(expandReplacement(template, g)).toBe(expected);
  });
});

describe('find commands in the editor', () => {
  test('next and previous wrap around', () => {
    const view = makeView('# 1\n- 1\nA: cat cat\nB: cat\n');
    setFindQuery(view, q({ text: 'cat' }));
    const sel = () => [view.state.selection.main.from, view.state.field(FindState).current];
    findNext(view);
    expect(sel()).toEqual([11, 0]);
    findPrevious(view);
    expect(sel()).toEqual([22, 2]);
    findNext(view);
    expect(sel()).toEqual([11, 0]);
  });

  test('replace steps through the matches; replace all is one change', () => {
    // A stopped clock: the parse after each edit never runs out of its time
    // budget, however busy the machine (a partial parse leaves no current match).
    vi.useFakeTimers({ toFake: ['Date'] });
    onTestFinished(() => void vi.useRealTimers());
    const view = makeView('# 1\n- 1\nA: one two\nB: three four\n');
    setFindQuery(view, q({ text: '(\\w+) (\\w+)', regex: true, kinds: ['text'] }));
    expect(view.state.field(FindState).matches.length).toBe(2);
    findNext(view);
    replaceCurrent(view, '$2 $1');
    expect(view.state.doc.line(3).text).toBe('A: two one');
    // The current match moves to the first match at or after the inserted text.
    expect(view.state.field(FindState).current).toBe(0);
    replaceAll(view, '[$&]');
    expect(view.state.doc.toString()).toBe('# 1\n- 1\nA: [two one]\nB: [three four]\n');
  });

  test('replace all is not capped', () => {
    const view = makeView('x'.repeat(5001));
    setFindQuery(view, q({ text: 'x' }));
    expect(view.state.field(FindState).capped).toBe(true);
    replaceAll(view, 'y');
    expect(view.state.doc.toString()).toBe('y'.repeat(5001));
  });

  test('typing before the current match keeps it current', () => {
    const view = makeView('# 1\n- 1\nA: cat dog cat\n');
    setFindQuery(view, q({ text: 'cat' }));
    findNext(view);
    findNext(view);
    expect(view.state.field(FindState).current).toBe(1);
    view.dispatch({ changes: { from: 11, insert: 'zz ' } });
    const find = view.state.field(FindState);
    expect(find.current).toBe(1);
    expect(view.state.sliceDoc(find.matches[1].from, find.matches[1].to)).toBe('cat');
  });

  test('Mod-f seeds from a short selection and always asks for the panel', () => {
    const onFind = vi.fn();
    const view = makeView('# 1\n- 1\nA: ' + 'w'.repeat(300) + '\n', onFind);
    const press = () =>
      view.contentDOM.dispatchEvent(new KeyboardEvent('keydown', { key: 'f', ctrlKey: true, metaKey: false, bubbles: true, cancelable: true }));
    view.dispatch({ selection: EditorSelection.single(11, 16) });
    press();
    expect(view.state.field(FindState).query.text).toBe('wwwww');
    view.dispatch({ selection: EditorSelection.single(11, 212) });
    press();
    expect(view.state.field(FindState).query.text).toBe('wwwww');
    expect(onFind).toHaveBeenCalledTimes(2);
  });
});
