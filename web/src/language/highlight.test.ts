// @vitest-environment jsdom
import '../testing/dom';
import { describe, expect, test, vi } from 'vitest';
import { EditorState } from '@codemirror/state';
import { ensureSyntaxTree, syntaxHighlighting, syntaxTree } from '@codemirror/language';
import { EditorView } from '@codemirror/view';
import type { DecorationSet } from '@codemirror/view';
import { scriptHighlightStyle, scriptLanguageSupport } from './language';
import { highlightTree as libraryHighlightTree } from '@lezer/highlight';
import { buildHighlights, highlightTree, incrementalHighlighting, spliceHighlights, type MarkCache, type Stretch } from './highlight';

const spans = (set: DecorationSet): string[] => {
  const out: string[] = [];
  set.between(0, 1e9, (from, to, value) => {
    out.push(`${from}-${to} ${value.spec.class}`);
  });
  return out;
};

const PAGE = (n: number) =>
  `# Page ${n}\n\t- ${n}.1\n\t\tMika/Loud: Hello *there* _you_ **two** a:b\n\t\t@ source ${n}\n\t\t: carried\n\t\t* BANG (bang)\n` +
  `\t\t! a note\n\t- ${n}.2\n\t\tOsric: Again ===\nblock *b*\n\n===\n\t\t/Whisper: /= verbatim\nrun =/ after\n`;

// Typing, and pieces that open and close blocks, verbatim runs and emphasis, and move lines, panels and pages.
const PIECES = ['x', 'x', 'x', ' ', '*', '_', '**', ':', '/', '===', '\n===\n', '/=', '=/', '\n', '# ', '\t- ', '! ', '@ ', '* ', 'A: '];

test('a stretch is highlighted as the library highlights it', () => {
  const doc = Array.from({ length: 40 }, (_, i) => PAGE(i + 1)).join('') + 'A: ===\nopen *block';
  const state = EditorState.create({ doc, extensions: [scriptLanguageSupport()] });
  const tree = ensureSyntaxTree(state, doc.length, 60_000)!;
  const read = (run: typeof highlightTree, from: number, to: number) => {
    const out: string[] = [];
    run(tree, scriptHighlightStyle, (f, t, cls) => out.push(`${f}-${t} ${cls}`), from, to);
    return out;
  };
  let s = 4;
  const rnd = () => ((s = (s * 1664525 + 1013904223) >>> 0) / 0x100000000);
  for (let i = 0; i < 60; i++) {
    const from = Math.floor(rnd() * doc.length);
    const to = Math.min(doc.length, from + Math.floor(rnd() * 2000));
    expect(read(highlightTree, from, to)).toEqual(read(libraryHighlightTree, from, to));
  }
  expect(read(highlightTree, 0, doc.length)).toEqual(read(libraryHighlightTree, 0, doc.length));
});

describe('highlighting kept a stretch at a time', () => {
  test.each([1, 2])('equals a whole build after random edits (seed %i)', (seed) => {
    let s = seed;
    const rnd = () => ((s = (s * 1664525 + 1013904223) >>> 0) / 0x100000000);
    let state = EditorState.create({ doc: Array.from({ length: 50 }, (_, i) => PAGE(i + 1)).join(''), extensions: [scriptLanguageSupport()] });
    ensureSyntaxTree(state, state.doc.length, 60_000);
    const marks: MarkCache = Object.create(null);
    // One to three stretches on screen, as with folded text.
    const screen = (len: number): Stretch[] => {
      const cuts = Array.from({ length: 1 + Math.floor(rnd() * 5) }, () => Math.floor(rnd() * len)).sort((a, b) => a - b);
      const out: Stretch[] = [];
      for (let i = 0; i + 1 < cuts.length; i += 2) out.push({ from: cuts[i], to: cuts[i + 1] });
      return out.length ? out : [{ from: 0, to: len }];
    };
    let visible = screen(state.doc.length);
    let tree = syntaxTree(state);
    let decos = buildHighlights(tree, visible, scriptHighlightStyle, marks);
    for (let step = 0; step < 60; step++) {
      const len = state.doc.length;
      const from = Math.floor(rnd() * len);
      const to = rnd() < 0.25 ? Math.min(len, from + 1 + Math.floor(rnd() * 40)) : from;
      const spec = { changes: { from, to, insert: PIECES[Math.floor(rnd() * PIECES.length)] } };
      // Mostly a finished parse, as after a keystroke; now and then one cut short by a clock that jumps.
      const short = rnd() < 0.2;
      const realNow = Date.now;
      let calls = 0;
      const cutAfter = Math.floor(rnd() * 200);
      const clock = short ? vi.spyOn(Date, 'now').mockImplementation(() => realNow() + (++calls > cutAfter ? 1e6 : 0)) : null;
      let tr;
      try {
        tr = state.update(spec);
        state = tr.state;
      } finally {
        clock?.mockRestore();
      }
      if (!short) ensureSyntaxTree(state, state.doc.length, 60_000);
      const next = syntaxTree(state);
      visible = visible.map((r) => ({ from: tr.changes.mapPos(r.from, -1), to: tr.changes.mapPos(r.to, 1) }));
      decos = spliceHighlights(decos, tree, next, tr.changes, visible, scriptHighlightStyle, marks);
      tree = next;
      expect(spans(decos)).toEqual(spans(buildHighlights(tree, visible, scriptHighlightStyle, marks)));
      if (rnd() < 0.1) {
        visible = screen(state.doc.length);
        decos = buildHighlights(tree, visible, scriptHighlightStyle, marks);
      }
    }
  });
});

test("an editor draws the same text as with the editor's own highlighter", () => {
  const doc = Array.from({ length: 12 }, (_, i) => PAGE(i + 1)).join('');
  const language = scriptLanguageSupport().language;
  const views = [syntaxHighlighting(scriptHighlightStyle), incrementalHighlighting(scriptHighlightStyle)].map(
    (highlighting) => new EditorView({ state: EditorState.create({ doc, extensions: [language, highlighting] }), parent: document.body }),
  );
  let s = 9;
  const rnd = () => ((s = (s * 1664525 + 1013904223) >>> 0) / 0x100000000);
  for (let step = 0; step < 40; step++) {
    const from = Math.floor(rnd() * views[0].state.doc.length);
    const insert = PIECES[Math.floor(rnd() * PIECES.length)];
    for (const view of views) {
      view.dispatch({ changes: { from, insert } });
      ensureSyntaxTree(view.state, view.state.doc.length, 60_000);
      view.dispatch({});
    }
    expect(views[1].contentDOM.innerHTML).toBe(views[0].contentDOM.innerHTML);
  }
  for (const view of views) view.destroy();
});
