import {
  acceptCompletion,
  autocompletion,
  completionStatus,
  moveCompletionSelection,
  selectedCompletion,
  type Completion,
  type CompletionContext,
  type CompletionResult,
} from '@codemirror/autocomplete';
import { ensureSyntaxTree, syntaxTree } from '@codemirror/language';
import { EditorSelection, Prec, StateEffect, StateField, type EditorState, type Extension } from '@codemirror/state';
import { EditorView, keymap } from '@codemirror/view';
import type { Tree } from '@lezer/common';
import { compareNames } from '../language/lineIndex';
import { nameCounts } from './attribNames';

export interface PrimedRoster {
  origins: string[];
  styles: string[];
}

/** Budget for completion, field and text-line navigation to force the parse. */
export const NAVIGATION_PARSE_BUDGET_MS = 5000;

export const primeCompletionsEffect = StateEffect.define<PrimedRoster>();

export const primedRoster = StateField.define<PrimedRoster>({
  create: () => ({ origins: [], styles: [] }),
  update(value, tr) {
    for (const effect of tr.effects) if (effect.is(primeCompletionsEffect)) value = effect.value;
    return value;
  },
});

/** The tree parsed to the end within the navigation budget, else the current one. */
export function navigationTree(state: EditorState): Tree {
  return ensureSyntaxTree(state, state.doc.length, NAVIGATION_PARSE_BUDGET_MS) ?? syntaxTree(state);
}

const NO_COMPLETION_INSIDE = new Set(['Content', 'StyleBlock', 'BlockText', 'Note', 'Sfx', 'SfxTranslation']);

/**
 * The count of every Origin and Style name in the tree, leaving out the
 * nodes that lie wholly within the line from..to: the counts of the whole
 * tree, kept by subtree identity, less the few nodes of that line.
 */
function countNames(tree: Tree, state: EditorState, lineFrom: number, lineTo: number): [Map<string, number>, Map<string, number>] {
  const all = nameCounts(tree, state.doc);
  const origins = new Map(all.origins);
  const styles = new Map(all.styles);
  tree.iterate({
    from: lineFrom,
    to: lineTo,
    enter: (node) => {
      if (node.name !== 'Origin' && node.name !== 'Style') return;
      if (node.from < lineFrom || node.to > lineTo) return;
      const name = state.sliceDoc(node.from, node.to).trim();
      if (name === '') return;
      const map = node.name === 'Origin' ? origins : styles;
      const n = (map.get(name) ?? 0) - 1;
      if (n > 0) map.set(name, n);
      else map.delete(name);
    },
  });
  return [origins, styles];
}

function rankedOptions(counts: Map<string, number>, primed: readonly string[], type: 'variable' | 'property'): Completion[] {
  for (const name of primed) if (name !== '' && !counts.has(name)) counts.set(name, 0);
  return [...counts]
    .sort((a, b) => b[1] - a[1] || compareNames(a[0], b[0]))
    .map(([label], i) => ({ label, type, boost: Math.max(-99, 99 - i) }));
}

/** Origin names at the start of a text line, Style names after its "/". */
export function attribCompletionSource(context: CompletionContext): CompletionResult | null {
  const { state, pos } = context;
  const line = state.doc.lineAt(pos);
  const prefix = state.sliceDoc(line.from, pos);
  if (prefix.includes(':')) return null;
  if (/^[#\-!*:]/.test(prefix.replace(/^\s+/u, ''))) return null;
  const tree = navigationTree(state);
  for (let node: ReturnType<Tree['resolveInner']> | null = tree.resolveInner(pos, -1); node; node = node.parent) {
    if (NO_COMPLETION_INSIDE.has(node.name)) return null;
  }
  const [originCounts, styleCounts] = countNames(tree, state, line.from, line.to);
  const roster = state.field(primedRoster, false) ?? { origins: [], styles: [] };
  const slash = prefix.lastIndexOf('/');
  let from: number;
  let options: Completion[];
  if (slash >= 0) {
    const afterSlash = prefix.slice(slash + 1);
    from = line.from + slash + 1 + (afterSlash.length - afterSlash.replace(/^\s+/u, '').length);
    options = rankedOptions(styleCounts, roster.styles, 'property');
  } else {
    from = line.from + (prefix.length - prefix.replace(/^\s+/u, '').length);
    options = rankedOptions(originCounts, roster.origins, 'variable');
  }
  if (options.length === 0) return null;
  return { from, options, validFor: /^[^/:\n\r\u2028\u2029]*$/ };
}

function insertPlain(view: EditorView, text: string): void {
  const head = view.state.selection.main.head;
  view.dispatch({
    changes: { from: head, insert: text },
    selection: EditorSelection.cursor(head + text.length),
    userEvent: 'input.type',
  });
}

/** Typing "/" or ":" over a selected name accepts it and goes on to the Style or the text. */
const acceptCharacters = EditorView.inputHandler.of((view, _from, _to, text) => {
  if (text !== '/' && text !== ':') return false;
  const state = view.state;
  if (completionStatus(state) !== 'active') return false;
  const selected = selectedCompletion(state);
  if (!selected) return false;
  if (text === '/' && selected.type !== 'variable') return false;
  if (text === ':' && selected.type !== 'variable' && selected.type !== 'property') return false;
  if (!acceptCompletion(view)) return false;
  insertPlain(view, text === '/' ? '/' : ': ');
  return true;
});

const completionTabKeys = Prec.highest(
  keymap.of([
    {
      key: 'Tab',
      preventDefault: true,
      run: (view) => {
        if (completionStatus(view.state) !== 'active' || !selectedCompletion(view.state)) return false;
        // Within the interaction delay the component refuses; swallow the key.
        acceptCompletion(view);
        return true;
      },
    },
    {
      key: 'Shift-Tab',
      preventDefault: true,
      run: (view) => completionStatus(view.state) === 'active' && moveCompletionSelection(false)(view),
    },
  ]),
);

/** The roster, the completion with its only source, the accept characters and the Tab keys. */
export function attribCompletion(): Extension {
  return [
    primedRoster,
    autocompletion({ override: [attribCompletionSource], activateOnTyping: true }),
    acceptCharacters,
    completionTabKeys,
  ];
}

/** Replaces the primed Origin and Style names (from a series file). */
export function primeCompletions(view: EditorView, roster: PrimedRoster): void {
  view.dispatch({
    effects: primeCompletionsEffect.of({ origins: [...roster.origins], styles: [...roster.styles] }),
    userEvent: 'prime-completions',
  });
}
