import { ensureSyntaxTree, language, syntaxTree } from '@codemirror/language';
import { StateEffect } from '@codemirror/state';
import { ViewPlugin, type EditorView, type ViewUpdate } from '@codemirror/view';

/** A slice starts 30 ms after the one before began, and at least this long after it ended. */
const SLICE_PERIOD_MS = 30;
/** A whole slice: the parse and the transaction that hands its tree to the editor's readers. */
const SLICE_BUDGET_MS = 15;
const PARSE_BUDGET_MS = 9;
/**
 * The readers of the tree (line index, numbering, panels) take time in step
 * with the stretch of text that is newly parsed; each slice parses no more
 * than the last one showed they can take within the rest of the budget.
 */
const READ_BUDGET_MS = SLICE_BUDGET_MS - PARSE_BUDGET_MS;
const MIN_STRETCH = 1 << 12;
/**
 * The parse goes a stretch at a time. Each stretch ends in a tree that the
 * next one takes up whole, so no step ever builds the tree of the whole
 * script at once, and readers that keep results per subtree see only the
 * new stretch as new.
 */
const MAX_STRETCH = 1 << 17;
/** The parse waits for the editor's first frame, but no longer than this (a window out of sight has none). */
const FIRST_FRAME_WAIT_MS = 500;

/** Carried by the empty transaction after each slice, so tree-based fields see the longer tree. */
export const backgroundParseProgress = StateEffect.define<null>();

/**
 * Grows the syntax tree to the end of the document in short slices, so
 * the line index and numbering cover long scripts while typing stays quick.
 */
export const backgroundParse = ViewPlugin.fromClass(
  class {
    private timer: ReturnType<typeof setTimeout> | null = null;
    private frame: number | null = null;
    private started = false;
    private lastStart = -Infinity;
    /** How much newly parsed text a slice may hand on; it starts small, as the readers' pace is not known yet. */
    private stretch = MIN_STRETCH * 4;

    constructor(private readonly view: EditorView) {
      // A script opened into a new editor is painted before its parse goes on.
      if (typeof requestAnimationFrame === 'function') {
        this.frame = requestAnimationFrame(() => this.start());
        this.timer = setTimeout(() => this.start(), FIRST_FRAME_WAIT_MS);
      } else {
        this.start();
      }
    }

    private start(): void {
      if (this.started) return;
      this.started = true;
      if (this.frame !== null) cancelAnimationFrame(this.frame);
      if (this.timer !== null) clearTimeout(this.timer);
      this.frame = null;
      this.timer = null;
      this.schedule();
    }

    update(_update: ViewUpdate): void {
      if (this.started) this.schedule();
    }

    private incomplete(): boolean {
      const state = this.view.state;
      return state.facet(language) !== null && syntaxTree(state).length < state.doc.length;
    }

    private schedule(): void {
      if (this.timer !== null || !this.incomplete()) return;
      const sinceStart = performance.now() - this.lastStart;
      const delay = Math.max(SLICE_PERIOD_MS - sinceStart, SLICE_PERIOD_MS - SLICE_BUDGET_MS);
      this.timer = setTimeout(() => {
        this.timer = null;
        if (this.incomplete()) this.slice();
      }, delay);
    }

    private slice(): void {
      const start = performance.now();
      this.lastStart = start;
      const deadline = start + PARSE_BUDGET_MS;
      const state = this.view.state;
      const length = state.doc.length;
      const from = syntaxTree(state).length;
      const until = Math.min(length, from + this.stretch);
      let reached = from;
      while (reached < until) {
        const left = deadline - performance.now();
        if (left <= 0) break;
        const tree = ensureSyntaxTree(state, until, left);
        if (!tree) break;
        reached = tree.length;
      }
      const read = performance.now();
      this.view.dispatch({ effects: backgroundParseProgress.of(null) });
      const grown = syntaxTree(this.view.state).length - from;
      if (grown > 0) {
        const perChar = Math.max(performance.now() - read, 1) / grown;
        this.stretch = Math.round(Math.min(MAX_STRETCH, Math.max(MIN_STRETCH, READ_BUDGET_MS / perChar)));
      }
    }

    destroy(): void {
      if (this.timer !== null) clearTimeout(this.timer);
      if (this.frame !== null) cancelAnimationFrame(this.frame);
      this.timer = null;
      this.frame = null;
    }
  },
);
