import { ensureSyntaxTree, language, syntaxTree } from '@codemirror/language';
import { StateEffect } from '@codemirror/state';
import { ViewPlugin, type EditorView, type ViewUpdate } from '@codemirror/view';
import { pageScheduler, type Scheduler } from '../platform/scheduler';

/** The wait before each slice, from the update that found the tree incomplete. */
const SLICE_DELAY_MS = 50;
/**
 * A whole slice: the parse and the transaction that hands its tree to the
 * editor's readers. Each slice is one task that holds the page, and a key
 * typed meanwhile waits for its end; kept within a frame (16.7 ms at 60 Hz),
 * a slice costs a typed key no frame of its own.
 */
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

/** The page's timers, with a clock for measuring the slices: `performance.now()`. */
const sliceScheduler: Scheduler = { ...pageScheduler, now: () => performance.now() };

/** Carried by the empty transaction after each slice, so tree-based fields see the longer tree. */
export const backgroundParseProgress = StateEffect.define<null>();

/**
 * Grows the syntax tree to the end of the document in short slices, so the
 * line index and numbering cover long scripts while typing stays quick: a
 * slice 50 ms after the editor is made, and after each update that finds
 * the tree short of the end and no slice waiting.
 */
export function backgroundParseWith(scheduler: Scheduler) {
  return ViewPlugin.fromClass(
    class {
      private cancel: (() => void) | null = null;
      /** How much newly parsed text a slice may hand on; it starts small, as the readers' pace is not known yet. */
      private stretch = MIN_STRETCH * 4;

      constructor(private readonly view: EditorView) {
        this.schedule();
      }

      update(_update: ViewUpdate): void {
        this.schedule();
      }

      private incomplete(): boolean {
        const state = this.view.state;
        return state.facet(language) !== null && syntaxTree(state).length < state.doc.length;
      }

      private schedule(): void {
        if (this.cancel !== null || !this.incomplete()) return;
        this.cancel = scheduler.schedule(() => {
          this.cancel = null;
          if (this.incomplete()) this.slice();
        }, SLICE_DELAY_MS);
      }

      private slice(): void {
        const deadline = scheduler.now() + PARSE_BUDGET_MS;
        const state = this.view.state;
        const length = state.doc.length;
        const from = syntaxTree(state).length;
        const until = Math.min(length, from + this.stretch);
        let reached = from;
        while (reached < until) {
          const left = deadline - scheduler.now();
          if (left <= 0) break;
          const tree = ensureSyntaxTree(state, until, left);
          if (!tree) break;
          reached = tree.length;
        }
        const read = scheduler.now();
        // Its update starts the next slice's timer while the tree is still short.
        this.view.dispatch({ effects: backgroundParseProgress.of(null) });
        const grown = syntaxTree(this.view.state).length - from;
        if (grown > 0) {
          const perChar = Math.max(scheduler.now() - read, 1) / grown;
          this.stretch = Math.round(Math.min(MAX_STRETCH, Math.max(MIN_STRETCH, READ_BUDGET_MS / perChar)));
        }
      }

      destroy(): void {
        this.cancel?.();
        this.cancel = null;
      }
    },
  );
}

export const backgroundParse = backgroundParseWith(sliceScheduler);
