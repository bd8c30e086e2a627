// @vitest-environment jsdom
import '../testing/dom';
import { describe, expect, test, vi } from 'vitest';
import { EditorSelection, EditorState, Transaction } from '@codemirror/state';
import { EditorView } from '@codemirror/view';
import {
  CompletionContext,
  completionStatus,
  currentCompletions,
  selectedCompletion,
  startCompletion,
} from '@codemirror/autocomplete';
import { ensureSyntaxTree, getIndentation, IndentContext, indentString } from '@codemirror/language';
import { insertNewlineAndIndent } from '@codemirror/commands';
import { scriptViewOpener, pressKey, showSelection } from '../testing/editor';
import { scriptLanguageSupport } from '../language/language';
import { attribCompletionSource, primeCompletionsEffect, primedRoster } from './completion';
import { collectFields } from './fields';
import { fontSizeOf } from './commands';

const open = scriptViewOpener();

describe('editing keys', () => {
  test.each([
    ['Mod-Shift-Enter', '\t\tA: ab|cd', '\t\tA: ab\n#\n\t-\n\t\t|cd'],
    ['Mod-Enter', '\t\tA: x|', '\t\tA: x\n\t-\n\t\t|'],
    ['Mod-Shift-n', '\t\tA: x|', '\t\tA: x\n! |'],
    ['Mod-b', 'A: |', 'A: *|*'],
    ['Mod-i', 'A: |', 'A: _|_'],
    ['Mod-Shift-b', 'A: |', 'A: **|**'],
  ])('%s', (key, doc, expected) => {
    const view = open(doc);
    expect(pressKey(view, key)).toBe(true);
    expect(showSelection(view)).toBe(expected);
  });

  test('emphasis wraps every range and keeps it selected, again and again', () => {
    const view = open('A: one two', [EditorState.allowMultipleSelections.of(true)]);
    view.dispatch({ selection: EditorSelection.create([EditorSelection.range(3, 6), EditorSelection.cursor(10)]) });
    pressKey(view, 'Mod-b');
    expect(view.state.doc.toString()).toBe('A: *one* two**');
    expect(view.state.selection.ranges.map((r) => [r.from, r.to])).toEqual([[3, 8], [13, 13]]);
    pressKey(view, 'Mod-Shift-b');
    expect(view.state.doc.toString()).toBe('A: ***one*** two******');
  });

  test('Format Document re-indents by the rule and leaves blocks alone', () => {
    const view = open('  # 1\n- 1\n\nA: x\n   ! n\n* B\n  \nV:===\n   kept\n===\n');
    expect(pressKey(view, 'Mod-Shift-f')).toBe(true);
    expect(view.state.doc.toString()).toBe('# 1\n\t- 1\n\n\t\tA: x\n! n\n\t\t* B\n\n\t\tV:===\n   kept\n===\n');
    const before = view.state;
    pressKey(view, 'Mod-Shift-f');
    expect(view.state).toBe(before);
  });

  test('font size keys are handled at the bounds too', () => {
    const view = open('');
    for (let i = 0; i < 20; i++) pressKey(view, 'Mod-=');
    expect(fontSizeOf(view.state)).toBe(32);
    expect(view.dom.style.getPropertyValue('--quibbet-editor-font-size')).toBe('32px');
    expect(pressKey(view, 'Mod-=')).toBe(true);
    pressKey(view, 'Mod--');
    expect(fontSizeOf(view.state)).toBe(31);
    pressKey(view, 'Mod-0');
    expect(fontSizeOf(view.state)).toBe(14);
  });
});

describe('field navigation', () => {
  const SCRIPT = '# 1\n- 1\n\t\tOsric/Big: hello  \n\t\t@ src\n\t\t: carried\n\t\t* BANG (bakan)\n\t\t!  note text \n';

  test('fields in document order', () => {
    const state = EditorState.create({ doc: SCRIPT, extensions: [scriptLanguageSupport()] });
    const tree = ensureSyntaxTree(state, state.doc.length, 60_000)!;
    expect(collectFields(tree, state.doc).map((f) => `${f.kind}:${state.sliceDoc(f.from, f.to)}`)).toEqual([
      'origin:Osric', 'style:Big', 'content:hello', 'origin:', 'content:carried', 'sfx:BANG', 'sfxOrigin:bakan', 'note:note text',
    ]);
  });

  test('Tab walks forward, Shift-Tab back, selecting names and ending after text', () => {
    const view = open('|' + SCRIPT);
    const steps: string[] = [];
    for (let i = 0; i < 9; i++) {
      pressKey(view, 'Tab');
      const { from, to } = view.state.selection.main;
      steps.push(from === to ? `@${view.state.sliceDoc(from - 3, from)}` : `[${view.state.sliceDoc(from, to)}]`);
    }
    expect(steps).toEqual(['[Osric]', '[Big]', '@llo', '@\n\t\t', '@ied', '@ANG', '[bakan]', '@ext', '@ext']);
    expect(pressKey(view, 'Tab')).toBe(true);
    pressKey(view, 'Shift-Tab');
    expect(showSelection(view)).toContain('([bakan])');
  });

  test('Mod-ArrowDown and Mod-ArrowUp move between text lines', () => {
    const view = open('|' + SCRIPT);
    expect(pressKey(view, 'Mod-ArrowDown')).toBe(true);
    expect(view.state.doc.lineAt(view.state.selection.main.head).text).toBe('\t\tOsric/Big: hello  ');
    pressKey(view, 'Mod-ArrowDown');
    expect(showSelection(view)).toContain(': carried|');
    expect(pressKey(view, 'Mod-ArrowDown')).toBe(false);
    expect(pressKey(view, 'Mod-ArrowUp')).toBe(true);
    expect(showSelection(view)).toContain('hello  |');
  });
});

/** What the editor's input handlers do with one typed character. */
function typeChar(view: EditorView, ch: string): boolean {
  const { from, to } = view.state.selection.main;
  return view.state
    .facet(EditorView.inputHandler)
    .some((handler) => handler(view, from, to, ch, () => view.state.update({ changes: { from, to, insert: ch } })));
}

describe('completion', () => {
  const DOC = '# 1\n- 1\nOsric: a\nPell: b\nOsric/Loud: c\nNell/Soft: d\n';
  const options = (doc: string, primed?: { origins: string[]; styles: string[] }) => {
    const at = doc.indexOf('|');
    let state = EditorState.create({
      doc: doc.replace('|', ''),
      selection: EditorSelection.cursor(at),
      extensions: [scriptLanguageSupport(), primedRoster],
    });
    if (primed) state = state.update({ effects: primeCompletionsEffect.of(primed) }).state;
    const result = attribCompletionSource(new CompletionContext(state, at, false));
    return result && { from: result.from, labels: result.options.map((o) => `${o.label}:${o.type}:${o.boost}`) };
  };

  test.each([
    ['origins on an empty line, most used first', DOC + '|', { from: DOC.length, labels: ['Osric:variable:99', 'Nell:variable:98', 'Pell:variable:97'] }],
    ['the line being typed does not count itself', DOC + 'Pe|', { from: DOC.length, labels: ['Osric:variable:99', 'Nell:variable:98', 'Pell:variable:97'] }],
    ['styles after a slash and blanks', DOC + 'Osric/  |', { from: DOC.length + 8, labels: ['Loud:property:99', 'Soft:property:98'] }],
    ['replace starts after the indentation', DOC + '\t\tO|', { from: DOC.length + 2, labels: ['Osric:variable:99', 'Nell:variable:98', 'Pell:variable:97'] }],
    ['not after the colon', DOC + 'Osric: he|', null],
    ['not on a note', DOC + '! O|', null],
    ['not on a sound effect', DOC + '* O|', null],
    ['not on a page line', DOC + '# O|', null],
    ['no names at all', '# 1\n- 1\n|', null],
  ])('%s', (_name, doc, expected) => {
    expect(options(doc)).toEqual(expected);
  });

  test('counts kept across the edits of one editor equal a count of the whole tree', () => {
    let seed = 17;
    const rnd = () => ((seed = (seed * 1664525 + 1013904223) >>> 0) / 0x100000000);
    const names = ['Osric', 'Pell', 'Nell', ' Nell ', 'Vega'];
    const page = (n: number) =>
      `# ${n}\n- 1\n${names[n % 5]}: a\n${names[(n * 3) % 5]}/Loud: b\n: c\n/${n % 2 ? 'Soft' : 'Loud'}: d\n`;
    let state = EditorState.create({ doc: Array.from({ length: 120 }, (_, i) => page(i)).join(''), extensions: [scriptLanguageSupport()] });
    const pieces = ['x', 'Amy', ': ', '/', '\n', 'Osric: ', '\n# 9\n- 1\n'];
    for (let step = 0; step < 40; step++) {
      const from = Math.floor(rnd() * state.doc.length);
      const to = rnd() < 0.2 ? Math.min(state.doc.length, from + Math.floor(rnd() * 30)) : from;
      state = state.update({ changes: { from, to, insert: pieces[Math.floor(rnd() * pieces.length)] } }).state;
      // On a new line, as a translator begins a text line; the names on that line do not count.
      const typed = ['', 'Os', 'Nell', 'Pell/Lo', 'Vega/'][Math.floor(rnd() * 5)];
      const lineFrom = state.doc.lineAt(Math.floor(rnd() * state.doc.length)).from;
      const at = lineFrom + 1 + typed.length;
      state = state.update({ changes: { from: lineFrom, insert: '\n' + typed }, selection: { anchor: at } }).state;
      const tree = ensureSyntaxTree(state, state.doc.length, 60_000)!;
      const kind = typed.includes('/') ? 'Style' : 'Origin';
      const line = state.doc.lineAt(at);
      const counts = new Map<string, number>();
      tree.iterate({
        enter: (node) => {
          const name = state.sliceDoc(node.from, node.to).trim();
          const onLine = node.from >= line.from && node.to <= line.to;
          if (node.name === kind && name !== '' && !onLine) counts.set(name, (counts.get(name) ?? 0) + 1);
        },
      });
      const expected = [...counts].sort((a, b) => b[1] - a[1] || a[0].localeCompare(b[0])).map(([name]) => name);
      const result = attribCompletionSource(new CompletionContext(state, at, false));
      expect(result?.options.map((o) => o.label) ?? []).toEqual(expected);
    }
  });

  test('primed names come after every counted name with count 0', () => {
    expect(options(DOC + '|', { origins: ['Aaron', 'Osric'], styles: [] })!.labels).toEqual([
      'Osric:variable:99', 'Nell:variable:98', 'Pell:variable:97', 'Aaron:variable:96',
    ]);
  });

  test('boosts bottom out at -99', () => {
    const names = Array.from({ length: 210 }, (_, i) => `N${String(i).padStart(3, '0')}`);
    const labels = options('# 1\n- 1\n|', { origins: names, styles: [] })!.labels;
    expect(labels[197]).toBe('N197:variable:-98');
    expect(labels[209]).toBe('N209:variable:-99');
  });

  /** Opens the list and waits out the component's interaction delay. */
  async function openCompletion(view: EditorView): Promise<void> {
    startCompletion(view);
    await vi.waitFor(() => expect(completionStatus(view.state)).toBe('active'));
    await new Promise((r) => setTimeout(r, 100));
  }

  test('typing "/" or ":" accepts the selected name and goes on', async () => {
    const view = open(DOC + 'Os|');
    await openCompletion(view);
    expect(selectedCompletion(view.state)?.label).toBe('Osric');
    expect(typeChar(view, '/')).toBe(true);
    expect(view.state.doc.toString().endsWith('\nOsric/')).toBe(true);
    const again = open(DOC + 'Os|');
    await openCompletion(again);
    expect(typeChar(again, ':')).toBe(true);
    expect(again.state.doc.toString().endsWith('\nOsric: ')).toBe(true);
  });

  test('Tab accepts the selected option; Shift-Tab wraps to the last', async () => {
    const view = open(DOC + '|');
    await openCompletion(view);
    expect(currentCompletions(view.state).length).toBe(3);
    pressKey(view, 'Shift-Tab');
    expect(selectedCompletion(view.state)?.label).toBe('Pell');
    pressKey(view, 'Tab');
    expect(view.state.doc.toString().endsWith('Pell')).toBe(true);
  });
});

describe('indentation', () => {
  const indentAfterEnter = (doc: string): string => {
    const view = open(doc);
    insertNewlineAndIndent(view);
    return view.state.doc.lineAt(view.state.selection.main.head).text;
  };

  test.each([
    ['page line', '# Page 7|', '\t'],
    ['panel line', '# 1\n\t- 7.1|', '\t\t'],
    ['text line keeps its indent', '# 1\n- 1\n   A: x|', '   '],
    ['past notes to the panel', '# 1\n\t- 2\n! check this|', '\t\t'],
    ['notes up to the first line', '! a\n! b|', ''],
    ['inside a block keeps the indent', '# 1\n- 1\n\t\tV:===\n  x|\n===\n', '  '],
  ])('Enter after a %s', (_name, doc, expected) => {
    expect(indentAfterEnter(doc)).toBe(expected);
  });

  test.each([
    ['#', 0], ['!', 0], ['-', 4], ['A: x', 8], ['@ s', 8], ['\u3000A: x', null],
  ])('line %j', (line, expected) => {
    const state = EditorState.create({ doc: '# 1\n- 1\n  ' + line + '\n', extensions: [scriptLanguageSupport()] });
    const pos = state.doc.line(3).from;
    const indent = getIndentation(new IndentContext(state), pos);
    // No mark: indented like an empty line, keeping its own indentation.
    if (expected === null) expect(indent).toBe(3);
    else expect([indent, indentString(state, indent!)]).toEqual([expected, '\t'.repeat(expected / 4)]);
  });

  test('typing "!" after indentation moves it to the margin', () => {
    const view = open('# 1\n- 1\n\t\t|');
    view.dispatch(view.state.update({ changes: { from: view.state.doc.length, insert: '!' }, selection: { anchor: view.state.doc.length + 1 }, userEvent: 'input.type' }));
    expect(view.state.doc.line(3).text).toBe('!');
  });
});

describe('commands mark their transactions', () => {
  // Listeners and the undo history tell a command from typing by its user event.
  const cases: [string, string, (view: EditorView) => void][] = [
    ['insert page', '\t\tA: x|', (v) => pressKey(v, 'Mod-Shift-Enter')],
    ['bold', 'A: |', (v) => pressKey(v, 'Mod-b')],
    ['format', '#\nA: x|', (v) => pressKey(v, 'Mod-Shift-f')],
    ['font size', 'A: x|', (v) => pressKey(v, 'Mod-=')],
    ['find request', 'A: [x]', (v) => pressKey(v, 'Mod-f')],
    ['next field', '|# 1\n- 1\n\t\tA/B: x\n', (v) => pressKey(v, 'Tab')],
    ['next text line', '|# 1\n- 1\n\t\tA: x\n', (v) => pressKey(v, 'Mod-ArrowDown')],
  ];
  test.each(cases)('%s', (_name, doc, run) => {
    const events: (string | undefined)[] = [];
    const listener = EditorView.updateListener.of((u) => {
      for (const tr of u.transactions) events.push(tr.annotation(Transaction.userEvent));
    });
    const view = open(doc.replace('[', '|').replace(']', ''), [listener]);
    if (doc.includes('[')) view.dispatch({ selection: { anchor: doc.indexOf('['), head: doc.indexOf(']') - 1 }, userEvent: 'select' });
    events.length = 0;
    run(view);
    expect(events.length).toBeGreaterThan(0);
    expect(events.every((e) => typeof e === 'string' && e !== '')).toBe(true);
  });
});
