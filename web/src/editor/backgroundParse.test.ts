// @vitest-environment jsdom
import '../testing/dom';
import { expect, test, vi } from 'vitest';
import { EditorState } from '@codemirror/state';
import { EditorView } from '@codemirror/view';
import { ensureSyntaxTree, syntaxTree } from '@codemirror/language';
import { scriptLanguageSupport } from '../language/language';
import { findExtension } from '../find/find';
import { LineIndex } from '../language/lineIndex';
import { backgroundParse, backgroundParseWith } from './backgroundParse';
import type { Scheduler } from '../platform/scheduler';

/** Told of every bounded parse the code under test asks for; it may stand in for the parse. */
const parses = vi.hoisted(() => ({ hook: null as null | ((upto: number, timeout: number) => void) }));

vi.mock('@codemirror/language', async (importOriginal) => {
  const real = await importOriginal<typeof import('@codemirror/language')>();
  return {
    ...real,
    ensureSyntaxTree: (state: EditorState, upto: number, timeout?: number) => {
      if (!parses.hook) return real.ensureSyntaxTree(state, upto, timeout);
      parses.hook(upto, timeout ?? 50);
      // The whole stretch, however long it takes: the test's clock says how long it took.
      return real.ensureSyntaxTree(state, upto, 1e9);
    },
  };
});

/** Timers run by hand on a clock that moves only when told. */
class HandScheduler implements Scheduler {
  time = 0;
  readonly pending: { action: () => void; ms: number }[] = [];
  schedule(action: () => void, ms: number): () => void {
    const timer = { action, ms };
    this.pending.push(timer);
    return () => {
      const at = this.pending.indexOf(timer);
      if (at >= 0) this.pending.splice(at, 1);
    };
  }
  now(): number {
    return this.time;
  }
  /** Runs the first pending timer; answers how long the clock says its action took. */
  fire(): number {
    const timer = this.pending.shift()!;
    this.time += timer.ms;
    const start = this.time;
    timer.action();
    return this.time - start;
  }
}

test('each slice comes on a 50 ms timer after the last one handed on its tree, and holds the page at most 15 ms, 9 of them parsing', () => {
  const doc = '# p\n\t- 1\n\t\tMika: Hello there, and on.\n\t\t* BANG (don)\n'.repeat(6000);
  const clock = new HandScheduler();
  let parsing = 0;
  // The parser takes the whole of every budget it is given.
  parses.hook = (_upto, timeout) => {
    parsing += timeout;
    clock.time += timeout;
  };
  // The tree's readers take 0.2 ms per thousand newly parsed characters.
  const readers = EditorView.updateListener.of((update) => {
    const grown = syntaxTree(update.state).length - syntaxTree(update.startState).length;
    if (grown > 0) clock.time += grown * 0.0002;
  });
  const view = new EditorView({
    parent: document.body,
    state: EditorState.create({ doc, extensions: [scriptLanguageSupport(), findExtension(), backgroundParseWith(clock), readers] }),
  });
  try {
    // The first slice waits for no frame: its timer starts with the editor.
    expect(clock.pending.map((t) => t.ms)).toEqual([50]);
    // Updates while a timer is pending start no other.
    view.dispatch({ selection: { anchor: 10 } });
    expect(clock.pending).toHaveLength(1);
    const slices: { held: number; parsing: number }[] = [];
    while (clock.pending.length > 0) {
      expect(clock.pending.map((t) => t.ms)).toEqual([50]);
      parsing = 0;
      const held = clock.fire();
      slices.push({ held, parsing });
    }
    expect(syntaxTree(view.state).length).toBe(doc.length);
    expect(view.state.field(LineIndex).complete).toBe(true);
    expect(slices.length).toBeGreaterThan(3);
    for (const slice of slices) {
      expect(slice.parsing).toBeLessThanOrEqual(9);
      // The parse ends at the end of a node, a few characters past its stretch.
      expect(slice.held).toBeLessThanOrEqual(15.1);
    }
    // A document that grows past the parsed end starts the slices again; destroying the editor cancels them.
    view.dispatch({ changes: { from: doc.length, insert: doc } });
    expect(clock.pending.map((t) => t.ms)).toEqual([50]);
    view.destroy();
    expect(clock.pending).toHaveLength(0);
  } finally {
    parses.hook = null;
    view.destroy();
  }
});

function parsedInSlices(doc: string): EditorView {
  return new EditorView({
    parent: document.body,
    state: EditorState.create({ doc, extensions: [scriptLanguageSupport(), findExtension(), backgroundParse] }),
  });
}

test('the background parse grows the tree to the end and the line index follows', async () => {
  const page = '# p\n\t- 1\n\t\tMika: ' + 'word '.repeat(30) + '\n\t\t* BANG (don)\n';
  const doc = page.repeat(4000);
  const view = parsedInSlices(doc);
  try {
    expect(syntaxTree(view.state).length).toBeLessThan(doc.length);
    expect(view.state.field(LineIndex).complete).toBe(false);
    await vi.waitFor(() => expect(view.state.field(LineIndex).complete).toBe(true), { timeout: 20000, interval: 50 });
    expect(view.state.field(LineIndex).lines.length).toBe(8000);
  } finally {
    view.destroy();
  }
  // On a busy machine the slices come slower; the wait above carries the real bound.
}, 30000);

test('a window that draws no frame (out of sight) still parses to the end', async () => {
  vi.stubGlobal('requestAnimationFrame', () => 1);
  vi.stubGlobal('cancelAnimationFrame', () => {});
  const doc = '# p\n\t- 1\n\t\tMika: Hello there.\n'.repeat(3000);
  const view = parsedInSlices(doc);
  try {
    await vi.waitFor(() => expect(syntaxTree(view.state).length).toBe(doc.length), { timeout: 20000, interval: 50 });
  } finally {
    view.destroy();
    vi.unstubAllGlobals();
  }
}, 30000);

// Blocks and verbatim runs many stretches long, so stretch ends fall inside them.
const longBlock = '# Page 1\n\t- 1\n\t\tMika: ===\n' + '\t\tSaid on and on, *loud* and _soft_.\n'.repeat(3000) + '===\n';
const longVerbatim = '# Page 1\n\t- 1\n\t\tOsric: /= ' + 'raw text: not # a page\n'.repeat(3000) + ' =/ done.\n';
const pages = Array.from({ length: 1500 }, (_, i) => `# Page ${i + 1}\n\t- ${i + 1}.1\n\t\tNell/Loud: Hey!\n\t\t! Note\n\t\t@ 原文\n`).join('');

test.each([
  ['many pages', pages],
  ['a block longer than a stretch', pages + longBlock + pages],
  ['a verbatim run longer than a stretch', longVerbatim + pages],
  ['an unclosed block to the end', pages + '# Page 9\n\t- 1\n\t\tMika: ===\n' + '\t\tOn and on.\n'.repeat(5000)],
])('the tree parsed in slices is the tree of one whole parse: %s', async (_, doc) => {
  const whole = ensureSyntaxTree(EditorState.create({ doc, extensions: [scriptLanguageSupport()] }), doc.length, 1e9)!;
  const view = parsedInSlices(doc);
  try {
    await vi.waitFor(() => expect(syntaxTree(view.state).length).toBe(doc.length), { timeout: 60000, interval: 50 });
    expect(syntaxTree(view.state).toString()).toBe(whole.toString());
  } finally {
    view.destroy();
  }
}, 90000);
