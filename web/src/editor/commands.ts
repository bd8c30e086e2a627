import { ensureSyntaxTree, indentRange } from '@codemirror/language';
import { isolateHistory } from '@codemirror/commands';
import {
  EditorSelection,
  Prec,
  StateEffect,
  StateField,
  type ChangeSpec,
  type EditorState,
  type Extension,
  type StateCommand,
  type TransactionSpec,
} from '@codemirror/state';
import { EditorView, keymap, type Command } from '@codemirror/view';
import { indexLines } from '../language/lineIndex';
import { sourceLine } from '../language/sourceLine';

/** Parse budget of whole-script edits; a longer parse leaves the script alone. */
const WHOLE_SCRIPT_PARSE_BUDGET_MS = 1000;

// ---------------------------------------------------------------- inserts

const INSERT_PAGE = '\n#\n\t-\n\t\t';
const INSERT_PANEL = '\n\t-\n\t\t';
const INSERT_NOTE = '\n! ';

function insertText(text: string): StateCommand {
  return ({ state, dispatch }) => {
    const { from, to } = state.selection.main;
    dispatch(state.update({
      changes: { from, to, insert: text },
      selection: EditorSelection.cursor(from + text.length),
      scrollIntoView: true,
      userEvent: 'input',
    }));
    return true;
  };
}

export const insertPage: StateCommand = insertText(INSERT_PAGE);
export const insertPanel: StateCommand = insertText(INSERT_PANEL);
export const insertNote: StateCommand = insertText(INSERT_NOTE);

// ---------------------------------------------------------------- emphasis

function wrapWith(marker: string): StateCommand {
  return ({ state, dispatch }) => {
    const m = marker.length;
    dispatch(state.update(
      state.changeByRange((range) => {
        const insert = marker + state.sliceDoc(range.from, range.to) + marker;
        return {
          changes: { from: range.from, to: range.to, insert },
          range: range.empty
            ? EditorSelection.cursor(range.from + m)
            : EditorSelection.range(range.from, range.from + insert.length),
        };
      }),
      { userEvent: 'input' },
    ));
    return true;
  };
}

export const bold: StateCommand = wrapWith('*');
export const italic: StateCommand = wrapWith('_');
export const boldItalic: StateCommand = wrapWith('**');

// ---------------------------------------------------------------- re-indent

/** Re-indents every line by the language's rule; dispatches nothing when all are right. */
export const formatDocument: StateCommand = ({ state, dispatch }) => {
  const changes = indentRange(state, 0, state.doc.length);
  if (changes.empty) return false;
  dispatch(state.update({ changes, userEvent: 'indent' }));
  return true;
};

// ---------------------------------------------------------------- lines for boxes

const indentOf = (text: string): string => /^[ \t]*/.exec(text)![0];

export function insertSourceBoxEdit(state: EditorState, origin: string, source: string | null): TransactionSpec {
  const line = state.doc.lineAt(state.selection.main.head);
  const indent = indentOf(line.text);
  const text = indent + origin + ': ' + (source === null ? '' : '\n' + sourceLine(indent, source));
  const cursorOffset = indent.length + origin.length + 2;
  if (/^\s*$/u.test(line.text)) {
    return {
      changes: { from: line.from, to: line.to, insert: text },
      selection: EditorSelection.cursor(line.from + cursorOffset),
      scrollIntoView: true,
      userEvent: 'input',
    };
  }
  return {
    changes: { from: line.to, insert: '\n' + text },
    selection: EditorSelection.cursor(line.to + 1 + cursorOffset),
    scrollIntoView: true,
    userEvent: 'input',
  };
}

export function insertSfxLineEdit(state: EditorState): TransactionSpec {
  const doc = state.doc;
  const line = doc.lineAt(state.selection.main.head);
  const indent = indentOf(line.text);
  if (/^\s*$/u.test(line.text)) {
    const insert = indent + '* ';
    return {
      changes: { from: line.from, to: line.to, insert },
      selection: EditorSelection.cursor(line.from + insert.length),
      scrollIntoView: true,
      userEvent: 'input',
    };
  }
  let last = line;
  while (last.number < doc.lines) {
    const next = doc.line(last.number + 1);
    if (!next.text.replace(/^\s+/u, '').startsWith('@')) break;
    last = next;
  }
  const insert = '\n' + indent + '* ';
  return {
    changes: { from: last.to, insert },
    selection: EditorSelection.cursor(last.to + insert.length),
    scrollIntoView: true,
    userEvent: 'input',
  };
}

export interface SourceAnnotation {
  at: number;
  source: string;
}

/**
 * Source lines under the annotated lines, one per line (the first entry
 * wins). A position outside the text, which a stale caller may hold, is
 * skipped rather than guessed at.
 */
export function annotateSourcesEdit(state: EditorState, entries: readonly SourceAnnotation[]): TransactionSpec | null {
  const doc = state.doc;
  const taken = new Set<number>();
  const changes: { from: number; insert: string }[] = [];
  for (const entry of entries) {
    if (!Number.isInteger(entry.at) || entry.at < 0 || entry.at > doc.length) continue;
    const line = doc.lineAt(entry.at);
    if (taken.has(line.number)) continue;
    taken.add(line.number);
    changes.push({ from: line.to, insert: '\n' + sourceLine(indentOf(line.text), entry.source) });
  }
  if (changes.length === 0) return null;
  changes.sort((a, b) => a.from - b.from);
  return { changes, userEvent: 'input' };
}

// ---------------------------------------------------------------- font size

export const DEFAULT_FONT_SIZE = 14;
export const MIN_FONT_SIZE = 8;
export const MAX_FONT_SIZE = 32;

export function normalizeFontSize(value: number): number {
  if (!Number.isFinite(value)) return DEFAULT_FONT_SIZE;
  return Math.min(MAX_FONT_SIZE, Math.max(MIN_FONT_SIZE, Math.round(value)));
}

export const setFontSizeEffect = StateEffect.define<number>();

/** The editor font size in CSS pixels; also set as a variable on the editor element. */
export const FontSize = StateField.define<number>({
  create: () => DEFAULT_FONT_SIZE,
  update(value, tr) {
    for (const effect of tr.effects) if (effect.is(setFontSizeEffect)) value = normalizeFontSize(effect.value);
    return value;
  },
  provide: (field) =>
    EditorView.editorAttributes.from(field, (size) => ({ style: `--quibbet-editor-font-size: ${size}px` })),
});

/** The font-size field, started at the given size (rounded and clamped). */
export function fontSizeExtension(initial: number = DEFAULT_FONT_SIZE): Extension {
  return FontSize.init(() => normalizeFontSize(initial));
}

export function fontSizeOf(state: EditorState): number {
  return state.field(FontSize, false) ?? DEFAULT_FONT_SIZE;
}

function changeFontSize(compute: (size: number) => number): Command {
  return (view) => {
    const current = fontSizeOf(view.state);
    const next = compute(current);
    if (next !== current) view.dispatch({ effects: setFontSizeEffect.of(next), userEvent: 'font-size' });
    return true;
  };
}

export const increaseFontSize: Command = changeFontSize((s) => normalizeFontSize(s + 1));
export const decreaseFontSize: Command = changeFontSize((s) => normalizeFontSize(s - 1));
export const resetFontSize: Command = changeFontSize(() => DEFAULT_FONT_SIZE);

export function setFontSize(view: EditorView, size: number): void {
  view.dispatch({ effects: setFontSizeEffect.of(size), userEvent: 'font-size' });
}

// ---------------------------------------------------------------- quotes

export type QuoteMode = 'educate' | 'straighten';

const STRAIGHTEN: Record<string, string> = {
  '\u201c': '"', '\u201d': '"', '\u201e': '"', '\u201f': '"',
  '\u2018': "'", '\u2019': "'", '\u201a': "'", '\u201b': "'",
};

const OPENING = /[\s([{<\u2014\u2013\u2012\u2010\-\u2011\u201c\u2018]/u;

const ELISION = /^(?:\d+s?|tis|twas|em|cause|bout|round|neath|til|till|nuff|fraid|n)\b/i;

function convertPiece(text: string, from: number, educate: boolean, out: ChangeSpec[]): void {
  for (let i = 0; i < text.length; i++) {
    const ch = text[i];
    let to: string | null = null;
    if (!educate) to = STRAIGHTEN[ch] ?? null;
    else if (ch === '"' || ch === "'") {
      const opening = i === 0 || OPENING.test(text[i - 1]);
      if (ch === '"') to = opening ? '\u201c' : '\u201d';
      else to = opening && !ELISION.test(text.slice(i + 1)) ? '\u2018' : '\u2019';
    }
    if (to !== null) out.push({ from: from + i, to: from + i + 1, insert: to });
  }
}

/** Typographic quotes in or out of dialogue, effects and notes; one undo step of its own. */
export function convertQuotesEdit(state: EditorState, mode: string): TransactionSpec | null {
  const tree = ensureSyntaxTree(state, state.doc.length, WHOLE_SCRIPT_PARSE_BUDGET_MS);
  if (!tree) return null;
  const sel = state.selection.main;
  const [rangeFrom, rangeTo] = sel.empty ? [0, state.doc.length] : [sel.from, sel.to];
  const untouched: [number, number][] = [];
  tree.iterate({
    enter: (node) => {
      if (node.name === 'BlockText' || node.name === 'SfxOrigin') untouched.push([node.from, node.to]);
    },
  });
  untouched.sort((a, b) => a[0] - b[0]);
  const educate = mode !== 'straighten';
  const changes: ChangeSpec[] = [];
  for (const line of indexLines(tree, state.doc)) {
    if (line.kind === 'source') continue;
    const from = Math.max(line.contentFrom, rangeFrom);
    const to = Math.min(line.contentTo, rangeTo);
    if (to <= from) continue;
    let pos = from;
    for (const [uFrom, uTo] of untouched) {
      if (uTo <= pos || uFrom >= to) continue;
      if (uFrom > pos) convertPiece(state.sliceDoc(pos, uFrom), pos, educate, changes);
      pos = Math.max(pos, uTo);
    }
    if (pos < to) convertPiece(state.sliceDoc(pos, to), pos, educate, changes);
  }
  if (changes.length === 0) return null;
  return { changes, annotations: isolateHistory.of('before'), userEvent: 'input.quotes' };
}

// ---------------------------------------------------------------- renaming

export type RenameKind = 'origins' | 'styles';

const NAME_CHAR = '0-9A-Za-z\\u{A1}-\\u{10FFFF}';
const NAME_RULE = new RegExp(`^[${NAME_CHAR}](?:[${NAME_CHAR}\\-'& ]*[${NAME_CHAR}])?$`, 'u');

/** Whether a text may stand as an Origin or Style name. */
export function isValidAttribName(name: string): boolean {
  return !/[\n\r\u2028\u2029]/.test(name) && NAME_RULE.test(name);
}

/** Every occurrence of a name replaced in one undo step, the blanks around it kept. */
export function renameAttribEdit(state: EditorState, kind: RenameKind, oldName: string, newName: string): TransactionSpec | null {
  if (oldName === '' || newName === oldName || !isValidAttribName(newName)) return null;
  const tree = ensureSyntaxTree(state, state.doc.length, WHOLE_SCRIPT_PARSE_BUDGET_MS);
  if (!tree) return null;
  const nodeName = kind === 'origins' ? 'Origin' : 'Style';
  const changes: ChangeSpec[] = [];
  tree.iterate({
    enter: (node) => {
      if (node.name !== nodeName) return;
      const text = state.sliceDoc(node.from, node.to);
      const trimmedText = text.trim();
      if (trimmedText !== oldName) return;
      const lead = text.length - text.trimStart().length;
      changes.push({ from: node.from + lead, to: node.from + lead + trimmedText.length, insert: newName });
    },
  });
  if (changes.length === 0) return null;
  return { changes, annotations: isolateHistory.of('before'), userEvent: 'input.rename' };
}

// ---------------------------------------------------------------- keymaps

/** The script's editing keys, at high precedence. */
export function editingKeymap(): Extension {
  return Prec.high(
    keymap.of([
      { key: 'Mod-Shift-Enter', run: insertPage, preventDefault: true },
      { key: 'Mod-Enter', run: insertPanel, preventDefault: true },
      { key: 'Mod-Shift-n', run: insertNote, preventDefault: true },
      { key: 'Mod-b', run: bold, preventDefault: true },
      { key: 'Mod-i', run: italic, preventDefault: true },
      { key: 'Mod-Shift-b', run: boldItalic, preventDefault: true },
      { key: 'Mod-Shift-f', run: formatDocument, preventDefault: true },
    ]),
  );
}

/** The font-size keys, at default precedence. */
export function fontSizeKeymap(): Extension {
  return keymap.of([
    { key: 'Mod-=', run: increaseFontSize, preventDefault: true },
    { key: 'Mod-+', run: increaseFontSize, preventDefault: true },
    { key: 'Mod--', run: decreaseFontSize, preventDefault: true },
    { key: 'Mod-0', run: resetFontSize, preventDefault: true },
  ]);
}

// ---------------------------------------------------------------- view commands

export function insertSourceBox(view: EditorView, origin: string, source: string | null): void {
  view.dispatch(insertSourceBoxEdit(view.state, origin, source));
}

export function insertSfxLine(view: EditorView): void {
  view.dispatch(insertSfxLineEdit(view.state));
}

export function annotateSources(view: EditorView, entries: readonly SourceAnnotation[]): void {
  const edit = annotateSourcesEdit(view.state, entries);
  if (edit) view.dispatch(edit);
}

/** True when quotes were converted. */
export function convertQuotes(view: EditorView, mode: string): boolean {
  const edit = convertQuotesEdit(view.state, mode);
  if (!edit) return false;
  view.dispatch(edit);
  return true;
}

/** True when the rename was dispatched. */
export function renameAttrib(view: EditorView, kind: RenameKind, oldName: string, newName: string): boolean {
  const edit = renameAttribEdit(view.state, kind, oldName, newName);
  if (!edit) return false;
  view.dispatch(edit);
  return true;
}
