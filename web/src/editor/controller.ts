import { Compartment, EditorSelection, EditorState, type Extension, type Transaction } from '@codemirror/state';
import { EditorView, type ViewUpdate } from '@codemirror/view';
import { history, redo as historyRedo, undo as historyUndo } from '@codemirror/commands';
import { ensureSyntaxTree, syntaxTree } from '@codemirror/language';
import { editorBase, scriptLanguageSupport } from '../language/language';
import { LineIndex } from '../language/lineIndex';
import { attribCompletion, primeCompletions as primeCompletionNames, primeCompletionsEffect } from './completion';
import { fieldNavigation } from './fields';
import {
  annotateSources as annotateSourceLines,
  bold as boldCommand,
  boldItalic as boldItalicCommand,
  convertQuotes as convertQuoteMarks,
  decreaseFontSize as decreaseFontSizeCommand,
  editingKeymap,
  fontSizeExtension,
  fontSizeKeymap,
  fontSizeOf,
  formatDocument as formatDocumentCommand,
  increaseFontSize as increaseFontSizeCommand,
  insertNote as insertNoteCommand,
  insertPage as insertPageCommand,
  insertPanel as insertPanelCommand,
  insertSfxLine as insertSfxLineEdit,
  insertSourceBox as insertSourceBoxEdit,
  italic as italicCommand,
  normalizeFontSize,
  renameAttrib as renameAttribEdit,
  resetFontSize as resetFontSizeCommand,
  setFontSize as setFontSizeEffect,
  DEFAULT_FONT_SIZE,
  type RenameKind,
  type SourceAnnotation,
} from './commands';
import { backgroundParse } from './backgroundParse';
import {
  defaultFindQuery,
  findExtension,
  findKeymap,
  findNext as findNextMatch,
  findPrevious as findPreviousMatch,
  FindState,
  replaceAll as replaceAllMatches,
  replaceCurrent as replaceCurrentMatch,
  requestFind as seedFind,
  setFindQuery as setQuery,
  type FindQuery,
} from '../find/find';
import { insertNumbers as insertNumberLabels, removeNumbers as removeNumberLabels } from '../numbering/numbering';
import { StructureGutter } from '../numbering/gutter';
import { editorDocumentStats, type DocumentStats } from '../document/scriptDocument';
import { attribNames } from './attribNames';

/** What the window's interface shows of the editor's state; a fresh record per publication. */
export interface EditorSnapshot {
  docLength: number;
  lineCount: number;
  isBlank: boolean;
  selection: { from: number; to: number; head: number; line: number };
  find: {
    query: FindQuery;
    matches: number;
    current: number;
    capped: boolean;
    complete: boolean;
    error: string | null;
    origins: string[];
  };
  attribs: { origins: string[]; styles: string[] };
  fontSize: number;
}

export function initialSnapshot(): EditorSnapshot {
  return {
    docLength: 0,
    lineCount: 1,
    isBlank: true,
    selection: { from: 0, to: 0, head: 0, line: 1 },
    find: { query: defaultFindQuery(), matches: 0, current: -1, capped: false, complete: true, error: null, origins: [] },
    attribs: { origins: [], styles: [] },
    fontSize: DEFAULT_FONT_SIZE,
  };
}

const FIND_PARSE_BUDGET_MS = 100;

const BLANK_LINE = /^\s*$/u;

function isBlankDoc(state: EditorState): boolean {
  for (const line of state.doc.iterLines()) if (!BLANK_LINE.test(line)) return false;
  return true;
}

/** The snapshot of an editor state; no parsing is forced. */
export function snapshotOf(state: EditorState): EditorSnapshot {
  const main = state.selection.main;
  const find = state.field(FindState, false);
  const index = state.field(LineIndex, false);
  const base = initialSnapshot().find;
  return {
    docLength: state.doc.length,
    lineCount: state.doc.lines,
    isBlank: isBlankDoc(state),
    selection: { from: main.from, to: main.to, head: main.head, line: state.doc.lineAt(main.head).number },
    find: find
      ? {
          query: { ...find.query, kinds: [...find.query.kinds] },
          matches: find.matches.length,
          current: find.current,
          capped: find.capped,
          complete: find.complete,
          error: find.error,
          origins: index ? [...index.origins] : [],
        }
      : { ...base, origins: index ? [...index.origins] : [] },
    attribs: attribNames(syntaxTree(state), state.doc),
    fontSize: fontSizeOf(state),
  };
}

/** Where a range of lines lies on screen, in viewport coordinates. */
export interface LineGeometry {
  band: { top: number; bottom: number };
  window: { left: number; top: number; bottom: number };
}

export interface EditorControllerOptions {
  parent: Element;
  doc?: string;
  onChange?: () => void;
  onSnapshot?: (snapshot: EditorSnapshot) => void;
  onFindRequested?: () => void;
  fontSize?: number;
}

const editorTheme = EditorView.theme({
  '.cm-content': { caretColor: 'var(--fg)' },
  '.cm-activeLine': { backgroundColor: 'var(--cm-active-line)' },
  '.cm-gutters': {
    backgroundColor: 'var(--cm-gutter-bg)',
    color: 'var(--cm-gutter-fg)',
    borderRight: '1px solid var(--border)',
  },
  '.cm-tooltip': {
    backgroundColor: 'var(--cm-surface)',
    border: '1px solid var(--cm-surface-border)',
  },
  '.cm-tooltip-autocomplete ul li[aria-selected]': {
    backgroundColor: 'var(--cm-pick-bg)',
    color: 'var(--cm-pick-fg)',
  },
});

/**
 * A press that focuses the editor lands where the pointer is, even when
 * the browser would otherwise restore an older caret first.
 */
const focusClickPlacement = EditorView.domEventHandlers({
  mousedown(event, view) {
    if (event.button !== 0 || view.hasFocus) return false;
    const pos = view.posAtCoords({ x: event.clientX, y: event.clientY }, false);
    const { node, offset } = view.domAtPos(pos);
    view.dom.ownerDocument.getSelection()?.collapse(node, offset);
    return false;
  },
});

const clamp = (n: number, lo: number, hi: number): number => Math.min(hi, Math.max(lo, Number.isFinite(n) ? Math.trunc(n) : lo));

/** The script editor of one document window. */
export class EditorController {
  readonly view: EditorView;
  private readonly historySlot = new Compartment();
  private readonly layoutWatchers = new Set<() => void>();
  private readonly onScroll = (): void => this.callLayoutWatchers();

  constructor(options: EditorControllerOptions) {
    const { onChange, onSnapshot, onFindRequested } = options;
    const listener = EditorView.updateListener.of((update: ViewUpdate) => {
      if (update.docChanged) onChange?.();
      if (update.docChanged || update.selectionSet || update.transactions.some(hasEffects)) {
        onSnapshot?.(snapshotOf(update.state));
      }
      if (update.geometryChanged || update.viewportChanged) this.callLayoutWatchers();
    });
    const extensions: Extension[] = [
      editorBase(this.historySlot.of(history())),
      scriptLanguageSupport(),
      attribCompletion(),
      fieldNavigation(),
      editingKeymap(),
      findExtension(),
      findKeymap(onFindRequested),
      fontSizeExtension(options.fontSize ?? DEFAULT_FONT_SIZE),
      fontSizeKeymap(),
      StructureGutter,
      backgroundParse,
      editorTheme,
      focusClickPlacement,
      listener,
    ];
    this.view = new EditorView({
      state: EditorState.create({ doc: options.doc ?? '', extensions }),
      parent: options.parent,
    });
    this.view.scrollDOM.addEventListener('scroll', this.onScroll, { passive: true });
  }

  get snapshot(): EditorSnapshot {
    return snapshotOf(this.view.state);
  }

  get findQuery(): FindQuery {
    return this.view.state.field(FindState, false)?.query ?? defaultFindQuery();
  }

  get fontSize(): number {
    return fontSizeOf(this.view.state);
  }

  getText(): string {
    return this.view.state.doc.toString();
  }

  /** Replaces the whole text as one undoable edit; nothing when it is the same. */
  setContent(text: string): void {
    const { state } = this.view;
    if (state.doc.length === text.length && state.doc.toString() === text) return;
    this.view.dispatch({ changes: { from: 0, to: state.doc.length, insert: text }, userEvent: 'input.replace.all' });
  }

  /** A fresh document: new text, no undo history, no primed completion names. */
  loadDocument(text: string): void {
    const { state } = this.view;
    const same = state.doc.length === text.length && state.doc.toString() === text;
    this.view.dispatch({
      changes: same ? undefined : { from: 0, to: state.doc.length, insert: text },
      selection: same ? undefined : EditorSelection.cursor(0),
      effects: [this.historySlot.reconfigure([]), primeCompletionsEffect.of({ origins: [], styles: [] })],
      userEvent: 'load',
    });
    this.view.dispatch({ effects: this.historySlot.reconfigure(history()), userEvent: 'load' });
  }

  private completeParseForFind(): void {
    const index = this.view.state.field(LineIndex, false);
    if (!index || !index.complete) ensureSyntaxTree(this.view.state, this.view.state.doc.length, FIND_PARSE_BUDGET_MS);
  }

  setFindQuery(query: FindQuery): void {
    this.completeParseForFind();
    setQuery(this.view, query);
  }

  findNext(): void {
    this.completeParseForFind();
    findNextMatch(this.view);
  }

  findPrevious(): void {
    this.completeParseForFind();
    findPreviousMatch(this.view);
  }

  replaceCurrent(replacement: string): void {
    this.completeParseForFind();
    replaceCurrentMatch(this.view, replacement);
  }

  replaceAll(replacement: string): void {
    replaceAllMatches(this.view, replacement);
  }

  requestFind(): void {
    seedFind(this.view);
  }

  select(anchor: number, head: number = anchor): void {
    const length = this.view.state.doc.length;
    const a = clamp(anchor, 0, length);
    const h = clamp(head, 0, length);
    const main = this.view.state.selection.main;
    if (main.anchor === a && main.head === h) return;
    this.view.dispatch({ selection: EditorSelection.single(a, h), scrollIntoView: true, userEvent: 'select' });
  }

  replaceRange(from: number, to: number, insert: string): void {
    const length = this.view.state.doc.length;
    const a = clamp(from, 0, length);
    const b = clamp(to, a, length);
    this.view.dispatch({
      changes: { from: a, to: b, insert },
      selection: EditorSelection.cursor(a),
      scrollIntoView: true,
      userEvent: 'input.replace',
    });
  }

  undo(): void {
    historyUndo(this.view);
    this.focus();
  }

  redo(): void {
    historyRedo(this.view);
    this.focus();
  }

  insertPage(): void {
    insertPageCommand(this.view);
    this.focus();
  }

  insertPanel(): void {
    insertPanelCommand(this.view);
    this.focus();
  }

  insertNote(): void {
    insertNoteCommand(this.view);
    this.focus();
  }

  formatDocument(): void {
    formatDocumentCommand(this.view);
    this.focus();
  }

  bold(): void {
    boldCommand(this.view);
    this.focus();
  }

  italic(): void {
    italicCommand(this.view);
    this.focus();
  }

  boldItalic(): void {
    boldItalicCommand(this.view);
    this.focus();
  }

  insertSourceBox(origin: string, source: string | null): void {
    insertSourceBoxEdit(this.view, origin, source);
    this.focus();
  }

  insertSfxLine(): void {
    insertSfxLineEdit(this.view);
    this.focus();
  }

  /** Replaces the selection by the text as typed input; an empty text does nothing. */
  insertText(text: string): void {
    if (text === '') return;
    this.view.dispatch(this.view.state.replaceSelection(text), { scrollIntoView: true, userEvent: 'input' });
    this.focus();
  }

  annotateSources(entries: readonly SourceAnnotation[]): void {
    annotateSourceLines(this.view, entries);
  }

  renameAttrib(kind: RenameKind, oldName: string, newName: string): boolean {
    return renameAttribEdit(this.view, kind, oldName, newName);
  }

  convertQuotes(mode: 'educate' | 'straighten'): boolean {
    const changed = convertQuoteMarks(this.view, mode);
    this.focus();
    return changed;
  }

  insertNumbers(): boolean {
    const changed = insertNumberLabels(this.view);
    this.focus();
    return changed;
  }

  removeNumbers(): boolean {
    const changed = removeNumberLabels(this.view);
    this.focus();
    return changed;
  }

  primeCompletions(names: { origins: string[]; styles: string[] }): void {
    primeCompletionNames(this.view, names);
  }

  increaseFontSize(): void {
    increaseFontSizeCommand(this.view);
  }

  decreaseFontSize(): void {
    decreaseFontSizeCommand(this.view);
  }

  resetFontSize(): void {
    resetFontSizeCommand(this.view);
  }

  setFontSize(size: number): void {
    setFontSizeEffect(this.view, normalizeFontSize(size));
  }

  /** The statistics of the text; an empty text counts nothing and parses nothing. */
  documentStats(): DocumentStats {
    return editorDocumentStats(this.view.state);
  }

  lineGeometry(from: number, to: number): LineGeometry {
    const { view } = this;
    const length = view.state.doc.length;
    const a = clamp(from, 0, length);
    const b = Math.max(a, clamp(to, 0, length) - 1);
    const top = view.documentTop;
    const rect = view.scrollDOM.getBoundingClientRect();
    return {
      band: { top: top + view.lineBlockAt(a).top, bottom: top + view.lineBlockAt(b).bottom },
      window: { left: rect.left, top: rect.top, bottom: rect.bottom },
    };
  }

  watchLayout(watcher: () => void): () => void {
    // A wrapper per registration, so the same callback added twice is removed once per remover.
    const entry = (): void => watcher();
    this.layoutWatchers.add(entry);
    return () => {
      this.layoutWatchers.delete(entry);
    };
  }

  focus(): void {
    this.view.focus();
  }

  destroy(): void {
    this.layoutWatchers.clear();
    this.view.scrollDOM.removeEventListener('scroll', this.onScroll);
    this.view.destroy();
  }

  private callLayoutWatchers(): void {
    for (const watcher of [...this.layoutWatchers]) watcher();
  }
}

function hasEffects(tr: Transaction): boolean {
  return tr.effects.length > 0;
}
