import { describe, expect, test, vi } from 'vitest';
import { EditorState } from '@codemirror/state';
import { ensureSyntaxTree, syntaxTree } from '@codemirror/language';
import { scriptLanguageSupport } from './language';
import { LineIndex, compareNames, indexLines } from './lineIndex';

/** A deterministic pseudo-random source, so a failure repeats. */
function random(seed: number): () => number {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 0x100000000;
  };
}

const PAGE = (n: number) =>
  `# Page ${n}\n\t- ${n}.1\n\t\tMika/Loud: Hello *there*.\n\t\t@ source ${n}\n\t\t: carried on\n\t\t* BANG (bang)\n\t\t! a note\n` +
  `\t- ${n}.2\n\t\tOsric: Again ===\nblock\n===\n\t\t/Whisper: styled only\n`;

// Pieces that move page, panel, line and block boundaries and the carried Origin.
const PIECES = ['\n', '# ', '## ', '\t- ', 'Amy: ', ': ', '/Big', '===', '\n===\n', '@ ', '* ', '! ', 'x', ':', '/=', '=/', '\t'];

describe('line index kept up to date', () => {
  test.each([1, 2, 3, 4, 5, 6])('equals a fresh index after random edits (seed %i)', (seed) => {
    const rnd = random(seed);
    let state = EditorState.create({
      doc: Array.from({ length: 60 }, (_, i) => PAGE(i + 1)).join(''),
      extensions: [scriptLanguageSupport(), LineIndex],
    });
    ensureSyntaxTree(state, state.doc.length, 60_000);
    state = state.update({}).state;
    for (let step = 0; step < 60; step++) {
      const len = state.doc.length;
      const from = Math.floor(rnd() * len);
      const r = rnd();
      const change = r < 0.6
        ? { from, insert: PIECES[Math.floor(rnd() * PIECES.length)] }
        : { from, to: Math.min(len, from + 1 + Math.floor(rnd() * 40)) };
      state = state.update({ changes: change }).state;
      // Mostly a finished parse; now and then the tree grows afterwards, as the background parse makes it.
      if (rnd() < 0.8) {
        ensureSyntaxTree(state, state.doc.length, 60_000);
        state = state.update({}).state;
      }
      const index = state.field(LineIndex);
      expect(index.tree).toBe(syntaxTree(state));
      const fresh = indexLines(syntaxTree(state), state.doc);
      expect(index.lines).toEqual(fresh);
      expect(index.origins).toEqual([...new Set(fresh.map((l) => l.origin).filter(Boolean))].sort(compareNames));
    }
  });
});

describe('line index read only now and then', () => {
  /** Mostly typing, which keeps the pages after the edit; now and then a change of structure. */
  function randomEdit(state: EditorState, rnd: () => number): EditorState {
    const len = state.doc.length;
    const from = Math.floor(rnd() * len);
    if (rnd() < 0.7) return state.update({ changes: { from, insert: 'x' } }).state;
    const change = rnd() < 0.6
      ? { from, insert: PIECES[Math.floor(rnd() * PIECES.length)] }
      : { from, to: Math.min(len, from + 1 + Math.floor(rnd() * 40)) };
    return state.update({ changes: change }).state;
  }

  function expectFresh(state: EditorState): void {
    const index = state.field(LineIndex);
    const fresh = indexLines(syntaxTree(state), state.doc);
    expect(index.lines).toEqual(fresh);
    expect(index.origins).toEqual([...new Set(fresh.map((l) => l.origin).filter(Boolean))].sort(compareNames));
  }

  function parsedState(pages: number): EditorState {
    const state = EditorState.create({
      doc: Array.from({ length: pages }, (_, i) => PAGE(i + 1)).join(''),
      extensions: [scriptLanguageSupport(), LineIndex],
    });
    ensureSyntaxTree(state, state.doc.length, 60_000);
    return state.update({}).state;
  }

  // Long runs of edits between two reads pile up kept runs of older lists.
  test.each([1, 2, 3])('equals a fresh index when read after many edits (seed %i)', (seed) => {
    const rnd = random(seed * 31);
    let state = parsedState(300);
    for (let step = 1; step <= 300; step++) {
      state = randomEdit(state, rnd);
      expect(state.field(LineIndex).origins).toEqual(
        [...new Set(indexLines(syntaxTree(state), state.doc).map((l) => l.origin).filter(Boolean))].sort(compareNames),
      );
      if (step % 150 === 0 || rnd() < 0.01) expectFresh(state);
    }
  });

  test('equals a fresh index when the parse after an edit runs out of time', () => {
    const rnd = random(99);
    let state = parsedState(80);
    const realNow = Date.now;
    for (let step = 0; step < 40; step++) {
      // A clock that jumps after a while makes the editor's parse after the edit stop early, leaving a shorter tree.
      let calls = 0;
      const cutAfter = Math.floor(rnd() * 300);
      const jumping = vi.spyOn(Date, 'now').mockImplementation(() => realNow() + (++calls > cutAfter ? 1e6 : 0));
      try {
        state = randomEdit(state, rnd);
      } finally {
        jumping.mockRestore();
      }
      expectFresh(state);
      if (rnd() < 0.5) {
        ensureSyntaxTree(state, state.doc.length, 60_000);
        state = state.update({}).state;
        expectFresh(state);
      }
    }
  });
});
