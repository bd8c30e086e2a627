// The text buffer behind a document session: a plain string, or the bridge
// to the window's editor once the editor has mounted.
import type { Text } from '@codemirror/state';

/**
 * A buffer's text at one moment, read a piece at a time, so that nobody
 * builds a long script's whole text only to copy or compare it. It never
 * changes: later edits make new versions.
 */
export interface TextVersion {
  readonly length: number;
  /** The text from `from` to `to`. */
  slice(from: number, to: number): string;
  /** Whether the other version holds the same text. */
  sameText(other: TextVersion): boolean;
}

class StringVersion implements TextVersion {
  constructor(private readonly text: string) {}

  get length(): number {
    return this.text.length;
  }

  slice(from: number, to: number): string {
    return this.text.slice(from, to);
  }

  sameText(other: TextVersion): boolean {
    if (other instanceof StringVersion) return other.text === this.text;
    return other.length === this.length && other.slice(0, other.length) === this.text;
  }
}

/** A version of an editor's document, which shares with later ones every part that no edit touched. */
class DocVersion implements TextVersion {
  constructor(private readonly doc: Text) {}

  get length(): number {
    return this.doc.length;
  }

  slice(from: number, to: number): string {
    return this.doc.sliceString(from, to);
  }

  sameText(other: TextVersion): boolean {
    // Documents compare past their shared parts, so an edit costs what it touched.
    if (other instanceof DocVersion) return this.doc.eq(other.doc);
    return other.sameText(this);
  }
}

/** The version of a text or an editor document. */
export function textVersion(text: string | Text): TextVersion {
  return typeof text === 'string' ? new StringVersion(text) : new DocVersion(text);
}

export interface ScriptBuffer {
  getText(): string;
  /** The text as it is now, read only as far as it is read. */
  version(): TextVersion;
  /** An ordinary edit: the text replaces the current one (undoable in the editor). */
  setText(text: string): void;
  /** A fresh document: in the editor, a new undo history and no primed completions. */
  loadText(text: string): void;
  /** Called after every change of the text; answers a function that removes the listener. */
  onChange(listener: () => void): () => void;
  /**
   * Whether the text equals the given one, without building the whole text
   * where the buffer can avoid it: the session asks on every keystroke.
   */
  matches(text: string): boolean;
  /** The text as it is now, built only when the answered function is called. */
  capture(): () => string;
}

function addListener(set: Set<() => void>, listener: () => void): () => void {
  // A wrapper per call, so adding the same function twice gives two removers that each remove one.
  const entry = () => listener();
  set.add(entry);
  return () => {
    set.delete(entry);
  };
}

function callAll(set: Set<() => void>): void {
  for (const listener of [...set]) listener();
}

/** A plain string buffer; the default of a session made without one. */
export class TextBuffer implements ScriptBuffer {
  private readonly listeners = new Set<() => void>();

  constructor(private text = '') {}

  getText(): string {
    return this.text;
  }

  version(): TextVersion {
    return textVersion(this.text);
  }

  setText(text: string): void {
    if (text === this.text) return;
    this.text = text;
    callAll(this.listeners);
  }

  loadText(text: string): void {
    this.setText(text);
  }

  onChange(listener: () => void): () => void {
    return addListener(this.listeners, listener);
  }

  matches(text: string): boolean {
    return this.text === text;
  }

  capture(): () => string {
    const text = this.text;
    return () => text;
  }
}

export type QuoteMode = 'educate' | 'straighten';

export interface Completions {
  origins: string[];
  styles: string[];
}

/** What the buffer uses of the window's editor controller. */
export interface BufferEditor {
  /** The editor view, read for its document without copying it. */
  readonly view?: { readonly state: { readonly doc: Text } };
  getText(): string;
  setContent(text: string): void;
  loadDocument(text: string): void;
  requestFind(): void;
  undo(): void;
  redo(): void;
  insertPage(): void;
  insertPanel(): void;
  insertNote(): void;
  insertNumbers(): boolean;
  removeNumbers(): boolean;
  formatDocument(): void;
  convertQuotes(mode: QuoteMode): boolean;
  increaseFontSize(): void;
  decreaseFontSize(): void;
  resetFontSize(): void;
  insertSourceBox(origin: string, text: string): void;
  insertSfxLine(): void;
  primeCompletions(completions: Completions): void;
  bold(): void;
  italic(): void;
  boldItalic(): void;
}

/**
 * The bridge between a session and the editor, which exists only once the
 * editor component has mounted. Until then it keeps the text in waiting and
 * every editing command does nothing.
 */
export class EditorBuffer implements ScriptBuffer {
  private editor: BufferEditor | null = null;
  private pending = '';
  private readonly listeners = new Set<() => void>();
  private readonly findListeners = new Set<() => void>();
  /** A text and the editor document it was taken from (or loaded into). */
  private known: { doc: Text; text: string } | null = null;
  /** The text the editor is taking in right now; its document is that text. */
  private loading: string | null = null;
  /** Editors waiting to be made while the window's first document is on its way (null: none held). */
  private waiting: (() => void)[] | null = null;

  /**
   * Holds the making of the editor until the window's first document has been
   * loaded, or until the answered function is called (the open failed).
   */
  holdEditor(): () => void {
    if (!this.editor) this.waiting ??= [];
    return () => this.releaseEditor();
  }

  whenReadyForEditor(ready: () => void): () => void {
    const waiting = this.waiting;
    if (waiting === null) {
      ready();
      return () => {};
    }
    waiting.push(ready);
    return () => {
      const at = waiting.indexOf(ready);
      if (at >= 0) waiting.splice(at, 1);
    };
  }

  private releaseEditor(): void {
    const waiting = this.waiting;
    this.waiting = null;
    for (const ready of waiting ?? []) ready();
  }

  /**
   * `madeWith`: the text the editor was made with, just now. When it is the
   * pending text itself, the two are known to be equal without reading them.
   */
  attach(editor: BufferEditor, madeWith?: string): void {
    this.editor = editor;
    const pending = this.pending;
    this.pending = '';
    // Otherwise compared without building the editor's whole text.
    if (madeWith !== pending && !this.matches(pending)) editor.loadDocument(pending);
    const doc = editor.view?.state.doc;
    if (doc) this.known = { doc, text: pending };
  }

  getText(): string {
    if (!this.editor) return this.pending;
    const text = this.editor.getText();
    const doc = this.editor.view?.state.doc;
    if (doc) this.known = { doc, text };
    return text;
  }

  version(): TextVersion {
    if (!this.editor) return textVersion(this.pending);
    return textVersion(this.editor.view?.state.doc ?? this.editor.getText());
  }

  setText(text: string): void {
    if (this.editor) this.editor.setContent(text);
    else this.pending = text;
  }

  loadText(text: string): void {
    if (!this.editor) {
      this.pending = text;
      // The editor is made once whoever loaded the text is done telling of it.
      if (this.waiting !== null) queueMicrotask(() => this.releaseEditor());
      return;
    }
    // Listeners told of the load compare against this text without
    // walking the whole document.
    this.loading = text;
    try {
      this.editor.loadDocument(text);
    } finally {
      this.loading = null;
    }
    const doc = this.editor.view?.state.doc;
    if (doc) this.known = { doc, text };
  }

  onChange(listener: () => void): () => void {
    return addListener(this.listeners, listener);
  }

  matches(text: string): boolean {
    if (!this.editor) return this.pending === text;
    const doc = this.editor.view?.state.doc;
    if (!doc) return this.editor.getText() === text;
    if (doc.length !== text.length) return false;
    if (this.loading !== null && this.loading === text) {
      this.known = { doc, text };
      return true;
    }
    // A text known to be an earlier document of this editor compares by
    // structure: the two share every part that no edit touched.
    const known = this.known;
    if (known && known.text === text) {
      if (!doc.eq(known.doc)) return false;
      // The newest equal document shares the most with the next ones.
      this.known = { doc, text };
      return true;
    }
    let at = 0;
    for (const iter = doc.iter(); !iter.next().done; ) {
      if (!text.startsWith(iter.value, at)) return false;
      at += iter.value.length;
    }
    this.known = { doc, text };
    return true;
  }

  capture(): () => string {
    if (!this.editor) {
      const text = this.pending;
      return () => text;
    }
    const doc = this.editor.view?.state.doc;
    if (!doc) {
      const text = this.editor.getText();
      return () => text;
    }
    let text: string | undefined;
    return () => {
      if (text === undefined) {
        text = doc.toString();
        this.known = { doc, text };
      }
      return text;
    };
  }

  /** The editor component calls this on every change of the editor's document. */
  notifyChanged(): void {
    callAll(this.listeners);
  }

  /** The editor component calls this when the editor asks for the find panel. */
  notifyFindRequested(): void {
    callAll(this.findListeners);
  }

  onFindRequested(listener: () => void): () => void {
    return addListener(this.findListeners, listener);
  }

  requestFind(): void {
    this.editor?.requestFind();
  }
  undo(): void {
    this.editor?.undo();
  }
  redo(): void {
    this.editor?.redo();
  }
  insertPage(): void {
    this.editor?.insertPage();
  }
  insertPanel(): void {
    this.editor?.insertPanel();
  }
  insertNote(): void {
    this.editor?.insertNote();
  }
  insertNumbers(): void {
    this.editor?.insertNumbers();
  }
  removeNumbers(): void {
    this.editor?.removeNumbers();
  }
  formatDocument(): void {
    this.editor?.formatDocument();
  }
  convertQuotes(mode: QuoteMode): void {
    this.editor?.convertQuotes(mode);
  }
  increaseFontSize(): void {
    this.editor?.increaseFontSize();
  }
  decreaseFontSize(): void {
    this.editor?.decreaseFontSize();
  }
  resetFontSize(): void {
    this.editor?.resetFontSize();
  }
  insertSourceBox(origin: string, text: string): void {
    this.editor?.insertSourceBox(origin, text);
  }
  insertSfxLine(): void {
    this.editor?.insertSfxLine();
  }
  primeCompletions(completions: Completions): void {
    this.editor?.primeCompletions(completions);
  }
  bold(): void {
    this.editor?.bold();
  }
  italic(): void {
    this.editor?.italic();
  }
  boldItalic(): void {
    this.editor?.boldItalic();
  }
}
