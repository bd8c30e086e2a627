import { ensureSyntaxTree, language, syntaxTree } from '@codemirror/language';
import { StateEffect } from '@codemirror/state';
import { ViewPlugin, type EditorView, type ViewUpdate } from '@codemirror/view';

const SLICE_DELAY_MS = 50;
const SLICE_BUDGET_MS = 25;

/** Carried by the empty transaction after each slice, so tree-based fields see the longer tree. */
export const backgroundParseProgress = StateEffect.define<null>();

/**
 * Grows the syntax tree to the end of the document in short slices, so
 * the line index and numbering cover long scripts while typing stays quick.
 */
export const backgroundParse = ViewPlugin.fromClass(
  class {
    private timer: ReturnType<typeof setTimeout> | null = null;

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
      if (this.timer !== null || !this.incomplete()) return;
      this.timer = setTimeout(() => {
        this.timer = null;
        if (!this.incomplete()) return;
        ensureSyntaxTree(this.view.state, this.view.state.doc.length, SLICE_BUDGET_MS);
        this.view.dispatch({ effects: backgroundParseProgress.of(null) });
      }, SLICE_DELAY_MS);
    }

    destroy(): void {
      if (this.timer !== null) clearTimeout(this.timer);
      this.timer = null;
    }
  },
);
