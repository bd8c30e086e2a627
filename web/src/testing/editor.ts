import { afterEach } from 'vitest';
import { EditorSelection, EditorState, type Extension } from '@codemirror/state';
import { EditorView, runScopeHandlers } from '@codemirror/view';
import { ensureSyntaxTree } from '@codemirror/language';
import { editorBase, scriptLanguageSupport } from '../language/language';
import { attribCompletion } from '../editor/completion';
import { fieldNavigation } from '../editor/fields';
import { editingKeymap, fontSizeExtension, fontSizeKeymap } from '../editor/commands';
import { findExtension, findKeymap } from '../find/find';
import { StructureGutter } from '../numbering/gutter';
import { backgroundParse } from '../editor/backgroundParse';

/** The script editor's extensions in the order the window installs them. */
export function scriptExtensions(onFind?: () => void): Extension[] {
  return [
    editorBase(),
    scriptLanguageSupport(),
    attribCompletion(),
    fieldNavigation(),
    editingKeymap(),
    findExtension(),
    findKeymap(onFind),
    fontSizeExtension(),
    fontSizeKeymap(),
    StructureGutter,
    backgroundParse,
  ];
}

/** A script editor in the test document; "|" in the text marks the cursor. */
export function createScriptView(text: string, extra: Extension[] = []): EditorView {
  const at = text.indexOf('|');
  const doc = at >= 0 ? text.slice(0, at) + text.slice(at + 1) : text;
  const state = EditorState.create({
    doc,
    selection: EditorSelection.cursor(at >= 0 ? at : 0),
    extensions: [scriptExtensions(), extra],
  });
  const view = new EditorView({ state, parent: document.body });
  ensureSyntaxTree(view.state, view.state.doc.length, 60_000);
  view.dispatch({});
  return view;
}

/**
 * The opener that a test file uses: each view it opens is destroyed after
 * the test that opened it.
 */
export function scriptViewOpener(): (text: string, extra?: Extension[]) => EditorView {
  const views: EditorView[] = [];
  afterEach(() => views.splice(0).forEach((v) => v.destroy()));
  return (text, extra) => {
    const view = createScriptView(text, extra);
    views.push(view);
    return view;
  };
}

/** Runs the editor's key handlers for a chord such as "Mod-Shift-n" (Mod = Ctrl here). */
export function pressKey(view: EditorView, chord: string): boolean {
  const parts = chord.split('-');
  let key = parts.pop()!;
  if (key === '' ) key = '-';
  const mods = new Set(parts);
  const shift = mods.has('Shift');
  const keyCodes: Record<string, number> = { Enter: 13, Tab: 9, ArrowDown: 40, ArrowUp: 38, '=': 187, '+': 187, '-': 189, '0': 48 };
  const keyCode = keyCodes[key] ?? key.toUpperCase().charCodeAt(0);
  const shown = key.length === 1 && shift ? key.toUpperCase() : key;
  const event = new KeyboardEvent('keydown', {
    key: shown,
    ctrlKey: mods.has('Mod') || mods.has('Ctrl'),
    shiftKey: shift,
    altKey: mods.has('Alt'),
    bubbles: true,
    cancelable: true,
  });
  Object.defineProperty(event, 'keyCode', { value: keyCode });
  return runScopeHandlers(view, event, 'editor');
}

/** The document with "|" at the main cursor, or [ and ] around a selection. */
export function showSelection(view: EditorView): string {
  const { from, to } = view.state.selection.main;
  const doc = view.state.doc.toString();
  if (from === to) return doc.slice(0, from) + '|' + doc.slice(from);
  return doc.slice(0, from) + '[' + doc.slice(from, to) + ']' + doc.slice(to);
}
