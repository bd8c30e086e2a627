// The one document a window holds: its path, the text last loaded or saved,
// its file format and the id that late answers are checked against. The
// session asks no questions and shows nothing; DocumentController does.
import { DEFAULT_TEXT_FORMAT, decodeScriptText, encodeScriptText, wellFormed, type LineBreak, type TextFormat } from './codec';
import { mintDocumentId } from './documentId';
import { ChangedOnDiskError, OpenElsewhereError } from './errors';
import { fileNameOf } from './paths';
import { TextBuffer, type ScriptBuffer } from './buffers';

export interface DocumentState {
  path: string | null;
  content: string;
  savedContent: string;
  isDirty: boolean;
  title: string;
  eol: LineBreak;
  bom: boolean;
  documentId: string;
}

/** The file operations a session needs; `FileService` is the desktop one. */
export interface SessionFileService {
  pickOpenPath(): Promise<string | null>;
  pickSavePath(suggestedName: string): Promise<string | null>;
  /** The file's text, byte-order mark kept; fails with `NotUtf8Error` for anything but UTF-8. */
  readFile(path: string): Promise<string>;
  writeFile(path: string, text: string): Promise<void>;
  exists(path: string): Promise<boolean>;
}

/** A second store that belongs to the document and is saved with it (the project sidecar). */
export interface SessionCompanion {
  /** True while it holds changes it failed to write. */
  readonly isDirty: boolean;
  save(path: string): Promise<void>;
  /** Called when `isDirty` changes; answers a remover. */
  onChange(listener: () => void): () => void;
}

export interface DocumentSessionOptions {
  buffer?: ScriptBuffer;
  companion?: SessionCompanion;
  /** The raw text of the initial document (byte-order mark and breaks as in the file). */
  content?: string;
  path?: string;
  onLoaded?: (path: string) => void;
  onSaved?: (path: string) => void;
  isOpenElsewhere?: (path: string) => Promise<boolean>;
  mintId?: () => string;
}

export interface SaveOptions {
  /** Skip the changed-on-disk check (the user chose to overwrite). */
  overwrite?: boolean;
}

export type StateListener = (state: DocumentState) => void;

export const UNTITLED = 'Untitled';
export const UNTITLED_FILE_NAME = 'Untitled.quibbet';

export class DocumentSession {
  private readonly buffer: ScriptBuffer;
  private readonly companion: SessionCompanion | undefined;
  private readonly onLoaded: (path: string) => void;
  private readonly onSaved: (path: string) => void;
  private readonly isOpenElsewhere: (path: string) => Promise<boolean>;
  private readonly mintId: () => string;
  private readonly listeners = new Set<StateListener>();
  private readonly removers: (() => void)[] = [];

  private id: string;
  private path: string | null;
  private savedContent = '';
  private format: TextFormat = DEFAULT_TEXT_FORMAT;
  // Saves and Saves As of this session run one after another, so a second
  // save never reads the file the first is writing, nor lands before it.
  private saveQueue: Promise<unknown> = Promise.resolve();

  constructor(
    private readonly files: SessionFileService,
    options: DocumentSessionOptions = {},
  ) {
    this.buffer = options.buffer ?? new TextBuffer();
    this.companion = options.companion;
    this.onLoaded = options.onLoaded ?? (() => {});
    this.onSaved = options.onSaved ?? (() => {});
    this.isOpenElsewhere = options.isOpenElsewhere ?? (async () => false);
    this.mintId = options.mintId ?? (() => mintDocumentId());
    this.path = options.path ?? null;
    if (options.content !== undefined) {
      const { text, format } = decodeScriptText(options.content);
      this.format = format;
      this.savedContent = text;
      this.buffer.loadText(text);
    }
    this.id = this.mintId();
    this.removers.push(this.buffer.onChange(() => this.tell()));
    if (this.companion) this.removers.push(this.companion.onChange(() => this.tell()));
  }

  get documentId(): string {
    return this.id;
  }

  get state(): DocumentState {
    const content = this.buffer.capture();
    const state = {
      path: this.path,
      content: '',
      savedContent: this.savedContent,
      isDirty: this.hasUnsavedWork(),
      title: this.path === null ? UNTITLED : fileNameOf(this.path),
      eol: this.format.eol,
      bom: this.format.bom,
      documentId: this.id,
    };
    // A state goes out on every keystroke and few readers want the whole
    // text, which the editor would have to build anew each time: it is
    // built from this moment's document only when it is read.
    Object.defineProperty(state, 'content', { enumerable: true, get: content });
    return state;
  }

  /** Calls the listener now and after every change; answers a remover. */
  subscribe(listener: StateListener): () => void {
    const entry: StateListener = (state) => listener(state);
    this.listeners.add(entry);
    entry(this.state);
    return () => {
      this.listeners.delete(entry);
    };
  }

  /** An ordinary edit of the whole text. */
  setContent(text: string): void {
    this.buffer.setText(text);
  }

  newDocument(): void {
    this.id = this.mintId();
    this.path = null;
    this.savedContent = '';
    this.format = DEFAULT_TEXT_FORMAT;
    this.buffer.loadText('');
    this.tell();
  }

  pickOpenPath(): Promise<string | null> {
    return this.files.pickOpenPath();
  }

  /** Takes up the file; a failure leaves the session as it was, a late result is dropped. */
  async openPath(path: string): Promise<void> {
    const id = this.id;
    const raw = await this.files.readFile(path);
    if (id !== this.id) return;
    const { text, format } = decodeScriptText(raw);
    this.id = this.mintId();
    this.path = path;
    this.format = format;
    this.savedContent = text;
    this.buffer.loadText(text);
    this.tell();
    this.onLoaded(path);
  }

  /**
   * Writes the document to its path (Save As when it has none). True when
   * the file was written; throws `ChangedOnDiskError` when the file changed
   * since it was loaded or saved, unless `overwrite` is set.
   */
  save(options: SaveOptions = {}): Promise<boolean> {
    const id = this.id;
    return this.queued(() => (id !== this.id ? false : this.runSave(options)));
  }

  /** Asks for a path and writes the document there. False when cancelled or dropped. */
  saveAs(): Promise<boolean> {
    const id = this.id;
    return this.queued(() => (id !== this.id ? false : this.runSaveAs()));
  }

  hasUnsavedWork(): boolean {
    return !this.buffer.matches(this.savedContent) || this.companionDirty();
  }

  /** Saves the companion beside the document, if both exist; never fails. */
  async settle(): Promise<void> {
    if (!this.companion || this.path === null) return;
    try {
      await this.companion.save(this.path);
    } catch {
      // It stays dirty, which is what the close question looks at.
    }
  }

  destroy(): void {
    for (const remove of this.removers.splice(0)) remove();
    this.listeners.clear();
  }

  private queued<T>(run: () => T | Promise<T>): Promise<T> {
    const result = this.saveQueue.then(run);
    this.saveQueue = result.catch(() => {});
    return result;
  }

  private async runSave(options: SaveOptions): Promise<boolean> {
    if (this.path === null) return this.runSaveAs();
    const id = this.id;
    const path = this.path;
    const text = this.buffer.getText();
    if (!options.overwrite) {
      const changed = await this.changedOnDisk(path);
      if (id !== this.id) return false;
      if (changed) throw new ChangedOnDiskError(path);
    }
    await this.files.writeFile(path, encodeScriptText(text, this.format));
    if (id !== this.id) return true;
    await this.recordSaved(path, text);
    return true;
  }

  private async runSaveAs(): Promise<boolean> {
    const id = this.id;
    const suggested = this.path === null ? UNTITLED_FILE_NAME : fileNameOf(this.path);
    const chosen = await this.files.pickSavePath(suggested);
    if (chosen === null) return false;
    if (await this.isOpenElsewhere(chosen)) throw new OpenElsewhereError(chosen);
    if (id !== this.id) return false;
    const text = this.buffer.getText();
    await this.files.writeFile(chosen, encodeScriptText(text, this.format));
    if (id !== this.id) return true;
    this.path = chosen;
    await this.recordSaved(chosen, text);
    return true;
  }

  /** The text as written becomes the saved text; edits made meanwhile stay unsaved. */
  private async recordSaved(path: string, text: string): Promise<void> {
    this.savedContent = text;
    this.tell();
    this.onSaved(path);
    if (this.companion) {
      await this.companion.save(path);
      this.tell();
    }
  }

  /**
   * A missing file is unchanged; an unreadable one counts as changed. The
   * saved text is compared as the file holds it (a lone surrogate written as
   * U+FFFD), so a text saved with one is not taken for a file changed since.
   */
  private async changedOnDisk(path: string): Promise<boolean> {
    try {
      if (!(await this.files.exists(path))) return false;
      return decodeScriptText(await this.files.readFile(path)).text !== wellFormed(this.savedContent);
    } catch {
      return true;
    }
  }

  private companionDirty(): boolean {
    return this.companion?.isDirty === true;
  }

  private tell(): void {
    if (this.listeners.size === 0) return;
    const state = this.state;
    for (const listener of [...this.listeners]) listener(state);
  }
}

/**
 * Reports each new path of the window's document to the back end's registry:
 * nothing until the first path, then only when it differs from the last one
 * reported. Failures are logged only.
 */
export function pathReporter(register: (path: string | null) => Promise<unknown>): (state: DocumentState) => void {
  let reported: string | null = null;
  return (state) => {
    if (state.path === reported) return;
    reported = state.path;
    register(state.path).catch((error: unknown) => {
      console.error('Failed to register the open document:', error);
    });
  };
}
