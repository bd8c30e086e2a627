// The text buffer behind a document session: a plain string, or the bridge
// to the window's editor once the editor has mounted.

export interface ScriptBuffer {
  getText(): string;
  /** An ordinary edit: the text replaces the current one (undoable in the editor). */
  setText(text: string): void;
  /** A fresh document: in the editor, a new undo history and no primed completions. */
  loadText(text: string): void;
  /** Called after every change of the text; answers a function that removes the listener. */
  onChange(listener: () => void): () => void;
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
}

export type QuoteMode = 'educate' | 'straighten';

export interface Completions {
  origins: string[];
  styles: string[];
}

/** What the buffer uses of the window's editor controller. */
export interface BufferEditor {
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

  attach(editor: BufferEditor): void {
    this.editor = editor;
    if (editor.getText() !== this.pending) editor.loadDocument(this.pending);
    this.pending = '';
  }

  getText(): string {
    return this.editor ? this.editor.getText() : this.pending;
  }

  setText(text: string): void {
    if (this.editor) this.editor.setContent(text);
    else this.pending = text;
  }

  loadText(text: string): void {
    if (this.editor) this.editor.loadDocument(text);
    else this.pending = text;
  }

  onChange(listener: () => void): () => void {
    return addListener(this.listeners, listener);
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
