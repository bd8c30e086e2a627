// The start-up scan of one window per process: the sweep of folders left
// without a valid journal, then the offer of each changed journal.
import type { MessageOptions } from '../platform/services';
import type { RecoveryEntry, RecoveryStore } from './store';

export async function runOrphanSweep(store: RecoveryStore, keep: Iterable<string>): Promise<void> {
  const valid = new Set((await store.listEntries()).map((e) => e.docId));
  const kept = new Set(keep);
  for (const id of await store.listDocumentIds()) {
    // Only what the store itself wrote goes: a recovery folder that is a link
    // to somewhere else, or a folder holding files of another kind, is left.
    if (!valid.has(id) && !kept.has(id) && (await store.holdsOnlyItsOwn(id))) await store.purge(id);
  }
}

export interface OfferOptions {
  store: RecoveryStore;
  /** True to restore the entry. */
  confirm(entry: RecoveryEntry): Promise<boolean>;
  /**
   * Brings the journal back into the window. Answers false when the restored
   * text could not be journalled anew; the old journal is then kept.
   */
  restore(entry: RecoveryEntry): Promise<boolean | void>;
  /** The saved text of a script, as the editor decodes it. */
  readSaved(path: string): Promise<string>;
  /** True while the window holds unsaved work that a restore would replace. */
  holdsUnsavedWork?: () => boolean;
}

const BLANK = /^\s*$/u;

async function unchanged(entry: RecoveryEntry, contents: string, readSaved: OfferOptions['readSaved']) {
  if (entry.path === null) return BLANK.test(contents);
  try {
    return (await readSaved(entry.path)) === contents;
  } catch {
    return false;
  }
}

export async function offerRecovery(options: OfferOptions): Promise<void> {
  const { store } = options;
  const entries = (await store.listEntries()).sort((a, b) => b.updatedAt - a.updatedAt);
  for (const entry of entries) {
    const contents = await store.read(entry);
    if (await unchanged(entry, contents, options.readSaved)) {
      await store.purge(entry.docId);
      continue;
    }
    // Asking would put the window's own unsaved work at stake: the journals
    // wait for the next start.
    if (options.holdsUnsavedWork?.()) return;
    if (await options.confirm(entry)) {
      if ((await options.restore(entry)) !== false) await store.purge(entry.docId);
      return;
    }
    await store.purge(entry.docId);
  }
}

/** The recovery question: a warning with "Restore" and "Discard". */
export function recoveryQuestion(entry: RecoveryEntry): MessageOptions {
  const what = entry.path === null ? 'an untitled document' : `\u201c${entry.title}\u201d`;
  return {
    kind: 'warning',
    title: 'Quibbet quit unexpectedly',
    message: `Restore unsaved changes to ${what}?`,
    buttons: ['Restore', 'Discard'],
  };
}

/** Asks the question; true only when "Restore" was pressed. */
export function confirmRecovery(
  ask: (options: MessageOptions) => Promise<string | null>,
): (entry: RecoveryEntry) => Promise<boolean> {
  return async (entry) => (await ask(recoveryQuestion(entry))) === 'Restore';
}

/** What a restore needs of the window's document session. */
export interface RestoreTarget {
  openPath(path: string): Promise<void>;
  newDocument(): void | Promise<void>;
  /** Replaces the whole text as an ordinary edit. */
  replaceContent(text: string): void;
  /** The window's journal writer after the document changed. */
  flush(): Promise<void>;
  /** The id the window journals under now. */
  currentDocId(): string;
}

/**
 * Restores a journal into the window, then makes sure the restored text is
 * journalled under the window's own id before the old journal may go.
 */
export async function restoreIntoWindow(
  store: RecoveryStore,
  target: RestoreTarget,
  entry: RecoveryEntry,
): Promise<boolean> {
  const contents = await store.read(entry);
  if (entry.path !== null) {
    try {
      await target.openPath(entry.path);
    } catch {
      await target.newDocument();
    }
  } else {
    await target.newDocument();
  }
  target.replaceContent(contents);
  await target.flush();
  const docId = target.currentDocId();
  const written = (await store.listEntries()).find((e) => e.docId === docId);
  if (!written) return false;
  try {
    return (await store.read(written)) === contents;
  } catch {
    return false;
  }
}

export interface StartupScanOptions extends OfferOptions {
  claim(): Promise<boolean>;
  /** The scanning window's own id, kept by the sweep. */
  keepId: string;
  log?: (message: string, error: unknown) => void;
}

/** Runs the sweep and the offer when this window wins the per-process claim. */
export async function runStartupScan(options: StartupScanOptions): Promise<void> {
  const log = options.log ?? ((message, error) => console.error(message, error));
  let won = false;
  try {
    won = await options.claim();
  } catch {
    won = false;
  }
  if (!won) return;
  try {
    await runOrphanSweep(options.store, [options.keepId]);
  } catch (error) {
    log('Recovery sweep failed:', error);
  }
  try {
    await offerRecovery(options);
  } catch (error) {
    log('Crash recovery failed:', error);
  }
}
