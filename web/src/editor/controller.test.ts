// @vitest-environment jsdom
import '../testing/dom';
import { afterEach, describe, expect, test } from 'vitest';
import { ensureSyntaxTree, syntaxTree } from '@codemirror/language';
import { EditorState } from '@codemirror/state';
import { primedRoster } from './completion';
import { EditorController, snapshotOf, type EditorSnapshot } from './controller';
import { attribNames } from './attribNames';
import { scriptLanguageSupport } from '../language/language';
import { readStoredFontSize, storeFontSize, FONT_SIZE_KEY } from './bridge';

const made: EditorController[] = [];
afterEach(() => {
  made.splice(0).forEach((c) => c.destroy());
  document.body.replaceChildren();
});

function open(doc = '', options: { fontSize?: number } = {}) {
  const snapshots: EditorSnapshot[] = [];
  let changes = 0;
  const parent = document.body.appendChild(document.createElement('div'));
  const controller = new EditorController({
    parent,
    doc,
    onChange: () => changes++,
    onSnapshot: (s) => snapshots.push(s),
    ...options,
  });
  made.push(controller);
  return { controller, snapshots, changes: () => changes };
}

describe('snapshot', { timeout: 30_000 }, () => {
  test('an empty editor', () => {
    const { snapshot } = open().controller;
    expect([snapshot.docLength, snapshot.lineCount, snapshot.isBlank, snapshot.selection]).toEqual([
      0, 1, true, { from: 0, to: 0, head: 0, line: 1 },
    ]);
    expect(snapshot.find).toMatchObject({ matches: 0, current: -1, complete: true, error: null, origins: [] });
    expect(snapshot.fontSize).toBe(14);
  });

  test.each([
    ['spaces, tabs and breaks are blank', ' \t\n\n  \t', true],
    ['one visible character is not', ' \n\n   .', false],
  ])('%s', (_reason, doc, blank) => {
    expect(open(doc).controller.snapshot.isBlank).toBe(blank);
  });

  test('attribs: trimmed, once per name, empty names dropped, sorted', () => {
    const doc = '#\n-\n\tZed : a\n\t  Amy  /Big: b\n\tZed: c\n\t: d\n\tAmy/ Small : e\n';
    const { controller } = open(doc);
    ensureSyntaxTree(controller.view.state, doc.length, 60_000);
    controller.view.dispatch({});
    expect(controller.snapshot.attribs).toEqual({ origins: ['Amy', 'Zed'], styles: ['Big', 'Small'] });
  });

  test('names remembered per subtree match a fresh walk after many edits', () => {
    const page = (n: number) => `# Page ${n}\n- 1\n\tA${n % 7}: hello\n\tB/Loud: there\n\t* BANG\n`;
    let state = EditorState.create({ doc: Array.from({ length: 400 }, (_, i) => page(i + 1)).join(''), extensions: [scriptLanguageSupport()] });
    ensureSyntaxTree(state, state.doc.length, 60_000);
    const edits: [number, string][] = [[200, 'Q'], [5000, '\tNew/Style: x\n'], [12, ''], [9000, '\tA3: again\n']];
    for (const [at, insert] of edits) {
      const pos = Math.min(at, state.doc.length);
      state = state.update({ changes: { from: pos, insert } }).state;
      ensureSyntaxTree(state, state.doc.length, 60_000);
      const fresh = EditorState.create({ doc: state.doc.toString(), extensions: [scriptLanguageSupport()] });
      ensureSyntaxTree(fresh, fresh.doc.length, 60_000);
      expect(attribNames(syntaxTree(state), state.doc)).toEqual(attribNames(syntaxTree(fresh), fresh.doc));
    }
  });

  test('a name whose last line goes leaves the names, and comes back with it', () => {
    const page = (n: number) => `# Page ${n}\n- 1\n\tA${n % 5}: hello\n\tB/Loud: there\n`;
    const only = '\tRare/Odd: once\n';
    const base = Array.from({ length: 300 }, (_, i) => page(i + 1)).join('');
    const at = base.indexOf('# Page 150');
    let state = EditorState.create({ doc: base.slice(0, at) + only + base.slice(at), extensions: [scriptLanguageSupport()] });
    const names = () => attribNames(ensureSyntaxTree(state, state.doc.length, 60_000)!, state.doc);
    expect(names()).toEqual({ origins: ['A0', 'A1', 'A2', 'A3', 'A4', 'B', 'Rare'], styles: ['Loud', 'Odd'] });
    state = state.update({ changes: { from: at, to: at + only.length } }).state;
    expect(names()).toEqual({ origins: ['A0', 'A1', 'A2', 'A3', 'A4', 'B'], styles: ['Loud'] });
    state = state.update({ changes: { from: base.indexOf('# Page 3\n'), insert: only } }).state;
    expect(names()).toEqual({ origins: ['A0', 'A1', 'A2', 'A3', 'A4', 'B', 'Rare'], styles: ['Loud', 'Odd'] });
  });

  test('published after text changes, selection changes and effects', () => {
    const { controller, snapshots, changes } = open('A: x');
    controller.select(2);
    controller.setFontSize(20);
    controller.view.dispatch({ changes: { from: 0, insert: 'B' } });
    expect(snapshots.map((s) => [s.docLength, s.selection.head, s.fontSize])).toEqual([
      [4, 2, 14],
      [4, 2, 20],
      [5, 3, 20],
    ]);
    expect(changes()).toBe(1);
    expect(snapshotOf(controller.view.state)).toEqual(controller.snapshot);
  });
});

describe('operations', () => {
  test('setContent with the same text dispatches nothing; another text is one undo step', () => {
    const { controller, snapshots } = open('one');
    controller.setContent('one');
    expect(snapshots).toHaveLength(0);
    controller.setContent('two');
    expect(controller.getText()).toBe('two');
    controller.undo();
    expect(controller.getText()).toBe('one');
  });

  test('loadDocument drops the undo history and the primed names, publishing twice', () => {
    const { controller, snapshots } = open('old');
    controller.primeCompletions({ origins: ['Osric'], styles: ['Big'] });
    controller.view.dispatch({ changes: { from: 3, insert: '!' } });
    snapshots.length = 0;
    controller.loadDocument('new text');
    expect(snapshots).toHaveLength(2);
    controller.undo();
    expect(controller.getText()).toBe('new text');
    expect(controller.view.state.field(primedRoster)).toEqual({ origins: [], styles: [] });
  });

  test('select clamps and does nothing for the current selection', () => {
    const { controller, snapshots } = open('abcde');
    controller.select(10);
    expect(controller.snapshot.selection).toMatchObject({ from: 5, to: 5, head: 5 });
    const count = snapshots.length;
    controller.select(5, 5);
    expect(snapshots).toHaveLength(count);
    controller.select(-3, 2);
    expect(controller.snapshot.selection).toMatchObject({ from: 0, to: 2, head: 2 });
  });

  test('replaceRange clamps; a to before from inserts at from', () => {
    const { controller } = open('abcde');
    controller.replaceRange(3, 1, 'X');
    expect(controller.getText()).toBe('abcXde');
    expect(controller.snapshot.selection.head).toBe(3);
    controller.replaceRange(-5, 99, 'all');
    expect(controller.getText()).toBe('all');
  });

  test('insertText replaces the selection and focuses; an empty text does nothing', () => {
    const { controller, snapshots } = open('say word now');
    controller.select(4, 8);
    const count = snapshots.length;
    controller.insertText('');
    expect(snapshots).toHaveLength(count);
    expect(document.activeElement).not.toBe(controller.view.contentDOM);
    controller.insertText('¥');
    expect(controller.getText()).toBe('say ¥ now');
    expect(controller.view.hasFocus).toBe(true);
  });

  test('renameAttrib answers whether it applied, in one undo step', () => {
    const doc = '#\n-\n\tOsric: a\n\tOsric: b\n';
    const { controller } = open(doc);
    expect(controller.renameAttrib('origins', 'Osric', 'Osric')).toBe(false);
    expect(controller.renameAttrib('origins', 'Osric', 'Hamlet')).toBe(true);
    expect(controller.getText()).toBe('#\n-\n\tHamlet: a\n\tHamlet: b\n');
    controller.undo();
    expect(controller.getText()).toBe(doc);
  });

  test('documentStats of an empty text is all zeros', () => {
    expect(open('').controller.documentStats()).toMatchObject({ pages: 0, balloons: 0, complete: true });
    expect(open('# 1\n- 1\n\tA: hi there\n').controller.documentStats()).toMatchObject({ pages: 1, panels: 1, balloons: 1, words: 2 });
  });

  test('layout watchers are called until removed', () => {
    const { controller } = open('a\nb');
    let calls = 0;
    const stop = controller.watchLayout(() => calls++);
    controller.view.scrollDOM.dispatchEvent(new Event('scroll'));
    expect(calls).toBe(1);
    stop();
    controller.view.scrollDOM.dispatchEvent(new Event('scroll'));
    expect(calls).toBe(1);
  });

  test('lineGeometry clamps and never fails', () => {
    const { controller } = open('a\nb\nc');
    const g = controller.lineGeometry(2, 2);
    expect(g.band.bottom).toBeGreaterThanOrEqual(g.band.top);
    expect(() => controller.lineGeometry(-10, 1e9)).not.toThrow();
  });
});

describe('stored font size', () => {
  const storage = (value: string | null, failing = false) => ({
    getItem: (key: string) => {
      if (failing) throw new Error('denied');
      return key === FONT_SIZE_KEY ? value : null;
    },
    setItem: () => {
      throw new Error('full');
    },
  });

  test.each([
    ['missing', null, false, 14],
    ['empty', '', false, 14],
    ['blank', '  ', false, 14],
    ['not a number', 'big', false, 14],
    ['above the range', '40', false, 32],
    ['below the range', '7', false, 8],
    ['fractional', '12.6', false, 13],
    ['unreadable storage', '20', true, 14],
  ])('%s gives %d', (_reason, value, failing, expected) => {
    expect(readStoredFontSize(storage(value, failing))).toBe(expected);
  });

  test('a failing write is ignored; a working one stores decimal text', () => {
    expect(() => storeFontSize(storage(null), 15)).not.toThrow();
    const map = new Map<string, string>();
    storeFontSize({ getItem: (k) => map.get(k) ?? null, setItem: (k, v) => void map.set(k, v) }, 15);
    expect(map.get(FONT_SIZE_KEY)).toBe('15');
  });
});
