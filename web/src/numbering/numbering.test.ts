import { describe, expect, test } from 'vitest';
import { EditorState, Text } from '@codemirror/state';
import { Tree } from '@lezer/common';
import { scriptParser } from '../language/parser';
import { history, undo } from '@codemirror/commands';
import { ensureSyntaxTree } from '@codemirror/language';
import type { SyntaxNode } from '@lezer/common';
import { scriptLanguageSupport } from '../language/language';
import {
  insertLabel,
  insertNumbersEdit,
  nodeNumber,
  numberLabel,
  runBeforePage,
  removeLabel,
  removeNumbersEdit,
  setStartPage,
  startPage,
} from './numbering';

const stateOf = (doc: string): EditorState =>
  EditorState.create({ doc, extensions: [scriptLanguageSupport(), history()] });

function applyEdit(doc: string, make: (s: EditorState) => ReturnType<typeof insertNumbersEdit>): string | null {
  const state = stateOf(doc);
  const edit = make(state);
  return edit ? state.update(edit).state.doc.toString() : null;
}

/** The number label of every Page, Spread and Panel node, in document order. */
function numbers(doc: string): string[] {
  const state = stateOf(doc);
  const tree = ensureSyntaxTree(state, state.doc.length, 60_000)!;
  const out: string[] = [];
  tree.iterate({
    enter: (ref) => {
      if (ref.name === 'Line') return false;
      const n = nodeNumber(ref.node as SyntaxNode, state.doc);
      if (n) out.push(numberLabel(n));
      return undefined;
    },
  });
  return out;
}

describe('start page and node numbers', () => {
  test.each([
    ['# Page 12\n# x\n## y\n# z\n', 12, ['12', '13', '14-15', '16']],
    ['# Page 0\n', 1, ['1']],
    ['# Page 10000\n', 1, ['1']],
    ['# p. 12\n', 1, ['1']],
    ['#12-13.4\n', 12, ['12']],
    ['  \t# pages  7\n', 7, ['7']],
    ['x# 5\n', 1, []],
    ['## 5\n- a\n- b\n', 5, ['5-6', '5-6.1', '5-6.2']],
  ])('%j starts at %i', (doc, start, expected) => {
    const state = stateOf(doc);
    const tree = ensureSyntaxTree(state, state.doc.length, 60_000)!;
    expect(startPage(tree.topNode, state.doc)).toBe(start);
    if (expected.length) expect(numbers(doc)).toEqual(expected);
  });

  test('an error node among the pages restarts the count', () => {
    // The parser attaches stray text to the page before it, so build the
    // tree by hand with the error node standing between two pages.
    const doc = '# 4\n- 1\n# 5\n)\n# 6\n- a\n';
    const type = (name: string) => scriptParser.nodeSet.types.find((t) => t.name === name)!;
    const node = (name: string, from: number, to: number, children: [Tree, number][] = []): [Tree, number] => [
      new Tree(type(name), children.map((c) => c[0]), children.map((c) => c[1] - from), to - from),
      from,
    ];
    const [tree] = node('Doc', 0, doc.length, [
      node('Page', 0, 8, [node('PageToken', 0, 4), node('Panel', 4, 8, [node('PanelToken', 4, 8)])]),
      node('Page', 8, 12, [node('PageToken', 8, 12)]),
      node('⚠', 12, 14),
      node('Page', 14, 22, [node('PageToken', 14, 18), node('Panel', 18, 22, [node('PanelToken', 18, 22)])]),
    ]);
    const labels: string[] = [];
    tree.iterate({
      enter: (ref) => {
        const n = nodeNumber(ref.node, Text.of(doc.split('\n')));
        if (n) labels.push(numberLabel(n));
      },
    });
    expect(labels).toEqual(['4', '4.1', '5', '4', '4.1']);
  });
});

describe('numbers far down a long script', () => {
  test('pages and panels of a long parsed script count on in order', () => {
    const pages: string[] = [];
    const expected: string[] = [];
    for (let page = 5, i = 0; i < 300; i++) {
      const spread = i % 7 === 3;
      pages.push(`${spread ? '##' : '#'} ${i === 0 ? 'Page 5' : 'x'}\n\t- a\n\t\tA: line\n\t- b\n`);
      const label = spread ? `${page}-${page + 1}` : `${page}`;
      expected.push(label, `${label}.1`, `${label}.2`);
      page += spread ? 2 : 1;
    }
    expect(numbers(pages.join(''))).toEqual(expected);
    // Read down the path to each page, the run before it is what its own walk back counts.
    const tree = scriptParser.parse(pages.join(''));
    const walked: number[] = [];
    const read: (number | undefined)[] = [];
    for (let node = tree.topNode.firstChild; node; node = node.nextSibling) {
      let count = 1;
      for (let prev = node.prevSibling; prev; prev = prev.prevSibling) count += prev.name === 'Spread' ? 2 : 1;
      walked.push(count);
      const run = runBeforePage(tree, node.name, node.from, node.to);
      read.push(run ? 1 + run.tail : undefined);
    }
    expect(read).toEqual(walked);
  });

  test('an error node far down the pages restarts the count', () => {
    const type = (name: string) => scriptParser.nodeSet.types.find((t) => t.name === name)!;
    const kinds = Array.from({ length: 200 }, (_, i) => (i === 120 ? '⚠' : i % 9 === 4 ? 'Spread' : 'Page'));
    const doc = kinds.map((k) => (k === 'Page' ? '# x\n' : k === 'Spread' ? '##x\n' : ')\n)\n')).join('');
    const children: Tree[] = [];
    const positions: number[] = [];
    let at = 0;
    for (const k of kinds) {
      children.push(new Tree(type(k), k === '⚠' ? [] : [new Tree(type(k + 'Token'), [], [], 4)], k === '⚠' ? [] : [0], 4));
      positions.push(at);
      at += 4;
    }
    // Runs of pages inside unnamed nodes inside unnamed nodes, as the parser balances long runs.
    const unnamed = scriptParser.nodeSet.types.find((t) => t.isAnonymous)!;
    const group = (items: Tree[], at: number[], size: number): [Tree[], number[]] => {
      const grouped: Tree[] = [];
      const starts: number[] = [];
      for (let i = 0; i < items.length; i += size) {
        const part = items.slice(i, i + size);
        const from = at[i];
        const last = Math.min(i + size, items.length) - 1;
        grouped.push(new Tree(unnamed, part, at.slice(i, i + size).map((p) => p - from), at[last] + items[last].length - from));
        starts.push(from);
      }
      return [grouped, starts];
    };
    const [tree] = [new Tree(type('Doc'), ...group(...group(children, positions, 16), 4), doc.length)];
    const labels: string[] = [];
    const wanted: string[] = [];
    let page = 1;
    for (const k of kinds) {
      if (k === '⚠') page = 1;
      else {
        wanted.push(k === 'Spread' ? `${page}-${page + 1}` : `${page}`);
        page += k === 'Spread' ? 2 : 1;
      }
    }
    let found = 0;
    tree.iterate({
      enter: (ref) => {
        const n = nodeNumber(ref.node, Text.of(doc.split('\n')));
        if (n) labels.push(numberLabel(n));
        if (n && runBeforePage(tree, ref.name, ref.from, ref.to)) found++;
      },
    });
    expect(labels).toEqual(wanted);
    expect(found).toBe(wanted.length);
  });
});

describe('label functions', () => {
  const page = (p: number, spread = false) => ({ page: p, spread, panel: null });
  const panel = (p: number, n: number, spread = false) => ({ page: p, spread, panel: n });
  test.each([
    ['', page(1), ' Page 1'],
    ['  ', page(1), ' Page 1'],
    [' Title', page(4), ' Page 4 Title'],
    ['Title', page(4), ' Page 4 Title'],
    [' Page 9 Title', page(4), ' Page 4 Title'],
    [' pages 9-10', page(4, true), ' pages 4-5'],
    [' 3', panel(2, 5), ' 5'],
    [' 1.3', panel(2, 5), ' 2.5'],
    [' look left', panel(1, 2), ' 1.2 look left'],
    ['', panel(2, 1, true), ' 2-3.1'],
  ])('insert %j', (label, n, expected) => {
    expect(insertLabel(label, n)).toBe(expected);
  });

  test.each([
    [' Page 3 Title', false, ' Title'],
    [' Page 3 Title', true, ' Page 3 Title'],
    [' 1', true, ''],
    [' Page 3 Panel 2', false, ''],
    [' Title', false, ' Title'],
    ['Page 3Title', false, ' Title'],
  ])('remove %j (first page line %s)', (label, first, expected) => {
    expect(removeLabel(label, first)).toBe(expected);
  });
});

describe('insert and remove numbers', () => {
  test.each([
    ['bare markers', '#\n##\n\t-\n', '# Page 1\n## Pages 2-3\n\t- 2-3.1\n'],
    ['start page kept', '# Page 5 Prologue\n# Title\n', '# Page 5 Prologue\n# Page 6 Title\n'],
    ['panel forms', '# 1\n- 7\n- 1.1\n- look left\n', '# 1\n- 1\n- 1.2\n- 1.3 look left\n'],
    ['blank line after structure', '#\n\n-\n', '# Page 1\n\n- 1.1\n'],
  ])('insert: %s', (_name, doc, expected) => {
    const once = applyEdit(doc, insertNumbersEdit);
    expect(once).toBe(expected);
    expect(applyEdit(once!, insertNumbersEdit)).toBeNull();
  });

  test.each([
    ['first page line keeps its start', '# Page 3 Title\n# Page 4 Rest\n', '# Page 3 Title\n# Rest\n'],
    ['first page 1 becomes bare', '# 1\n- 1\n', '#\n-\n'],
    ['panels lose their numbers', '# 1\n- 1.1 left\n', '#\n- left\n'],
  ])('remove: %s', (_name, doc, expected) => {
    expect(applyEdit(doc, removeNumbersEdit)).toBe(expected);
  });

  test('labels that become other tokens are parsed again before the next pass', () => {
    // "- 3 -x" loses its number and reads "- -x", which no longer parses as
    // a panel label; "*x*" and "a:b" are no plain labels to begin with.
    const doc = '# Page 3 Title\n\t- 3 -x\n\t- 2\n# 9 (cover)\n- *x*\n## y\n- 1.1 a:b\n';
    const removed = applyEdit(doc, removeNumbersEdit);
    expect(removed).toBe('# Page 3 Title\n\t- -x\n\t-\n# (cover)\n- *x*\n## y\n- a:b\n');
    expect(applyEdit(removed!, removeNumbersEdit)).toBeNull();
    expect(applyEdit('#\n- 3 #4\n- -\n# 4 foo_bar\n', insertNumbersEdit)).toBe('# Page 1\n- 1 #4\n- 1.2 -\n# 2 foo_bar\n');
  });

  // Numbering rewrites plain labels without parsing the script again, on the
  // ground that such a label stays one plain run in its line's token.
  test.each(['', ' ', ' Page 12', '\tPages 3-4 Title', ' 2-3.1', "9 Kai's & co., part 2 - end \t"])(
    'the label %j parses as plain text after every marker',
    (label) => {
      const doc = `#${label}\n-${label}\n##${label}\n\t-${label}\n\t\tA: hi\n`;
      const tree = scriptParser.parse(doc);
      const tokens: [string, number, number][] = [];
      tree.iterate({
        enter: (ref) => {
          if (ref.type.isError) tokens.push(['error', ref.from, ref.to]);
          if (ref.name.endsWith('Token') && ref.name !== 'AttribToken') {
            tokens.push([ref.name, ref.from, ref.to]);
            expect(ref.node.firstChild).toBeNull();
          }
        },
      });
      const lineEnds = [...doc.matchAll(/\n/g)].map((m) => m.index! + 1);
      const starts = [0, ...lineEnds.slice(0, 3)].map((at) => at + (doc[at] === '\t' ? 1 : 0));
      expect(tokens).toEqual([
        ['PageToken', starts[0], lineEnds[0]],
        ['PanelToken', starts[1], lineEnds[1]],
        ['SpreadToken', starts[2], lineEnds[2]],
        ['PanelToken', starts[3], lineEnds[3]],
      ]);
    },
  );

  test('two numbers in a row on a later page line are both removed', () => {
    expect(applyEdit('# 1\n# Page 3 Panel 2\n', removeNumbersEdit)).toBe('#\n#\n');
  });

  test('insert then remove returns to bare markers, each one undo step', () => {
    let state = stateOf('#\n\t-\n\t\tA: hi\n');
    state = state.update(insertNumbersEdit(state)!).state;
    expect(state.doc.toString()).toBe('# Page 1\n\t- 1\n\t\tA: hi\n'.replace('- 1\n', '- 1.1\n'));
    state = state.update(removeNumbersEdit(state)!).state;
    expect(state.doc.toString()).toBe('#\n\t-\n\t\tA: hi\n');
    let undone: EditorState | null = null;
    undo({ state, dispatch: (tr) => (undone = tr.state) });
    expect(undone!.doc.toString()).toBe('# Page 1\n\t- 1.1\n\t\tA: hi\n');
  });
});

describe('setStartPage', () => {
  test.each([
    ['# Title\n# x\n', 7, '# Page 7 Title\n# x\n'],
    ['# Title\n', 1, null],
    ['# Title\n', 10000, null],
    ['# Title\n', 0, null],
    ['# Title\n', 2.5, null],
    ['# Page 3\n', 3, null],
    ['# Page 3\n', 1, '# Page 1\n'],
    ['## 3-4\n', 9, '## 9-10\n'],
    ['A: x\n', 4, null],
  ])('%j with %d', (doc, n, expected) => {
    const tr = setStartPage(stateOf(doc), n);
    expect(tr ? tr.state.doc.toString() : null).toBe(expected);
  });

  test('one undo restores the old label', () => {
    const tr = setStartPage(stateOf('# Title\n'), 7)!;
    let undone: EditorState | null = null;
    undo({ state: tr.state, dispatch: (t) => (undone = t.state) });
    expect(undone!.doc.toString()).toBe('# Title\n');
  });
});
