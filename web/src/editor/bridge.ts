import { getContext, setContext } from 'svelte';
import type { EditorController, EditorSnapshot } from './controller';
import { normalizeFontSize, DEFAULT_FONT_SIZE } from './commands';

/** The editor of the nearest `<Editor>`: its controller once mounted and its last snapshot, both read live. */
export interface EditorBridge {
  readonly controller: EditorController | undefined;
  readonly snapshot: EditorSnapshot;
}

/** What `<Editor>` needs of the window's text buffer. */
export interface EditorHost {
  getText(): string;
  notifyChanged(): void;
  notifyFindRequested(): void;
  /** `madeWith`: the very text the controller was made with, when it was. */
  attach(controller: EditorController, madeWith?: string): void;
  /**
   * Calls `ready` once the editor may be made with the host's text: at once,
   * or, while the window's first document is on its way, when it has come.
   * Answers a function that cancels the call.
   */
  whenReadyForEditor?(ready: () => void): () => void;
}

/** The key-value part of browser storage that the editor uses. */
export type KeyValueStorage = Pick<Storage, 'getItem' | 'setItem'>;

const EDITOR_CONTEXT = 'quibbet-editor';

/** Browser-storage key of the editor font size, shared by every window. */
export const FONT_SIZE_KEY = 'quibbet.editorFontSize';

export function provideEditorBridge(bridge: EditorBridge): void {
  setContext(EDITOR_CONTEXT, bridge);
}

export function getEditorBridge(): EditorBridge {
  const bridge = getContext<EditorBridge | undefined>(EDITOR_CONTEXT);
  if (!bridge) throw new Error('getEditorBridge() must be used within <Editor>');
  return bridge;
}

/** The stored font size: 14 when missing, blank, not a number or unreadable; else rounded into 8..32. */
export function readStoredFontSize(storage: KeyValueStorage | null | undefined): number {
  let raw: string | null = null;
  try {
    raw = storage?.getItem(FONT_SIZE_KEY) ?? null;
  } catch {
    return DEFAULT_FONT_SIZE;
  }
  if (raw === null || raw.trim() === '') return DEFAULT_FONT_SIZE;
  const value = Number(raw);
  return Number.isFinite(value) ? normalizeFontSize(value) : DEFAULT_FONT_SIZE;
}

/** Writes the size as decimal text; a failing storage is ignored. */
export function storeFontSize(storage: KeyValueStorage | null | undefined, size: number): void {
  try {
    storage?.setItem(FONT_SIZE_KEY, String(normalizeFontSize(size)));
  } catch {
    // The size then lives only as long as this window.
  }
}

/** The page's local storage, or none where it cannot be reached. */
export function windowStorage(): KeyValueStorage | null {
  try {
    return typeof window !== 'undefined' ? window.localStorage : null;
  } catch {
    return null;
  }
}
