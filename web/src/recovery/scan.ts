// The start-up scan of one window per process: the sweep of folders left
// without a valid journal, then the offer of each changed journal.
import type { MessageOptions } from '../platform/services';
import type { RecoveryEntry, RecoveryStore } from './store';

export type ScanLog = (message: string, error: unknown) => void;

const consoleLog: ScanLog = (message, error) => console.error(message, error);

/**
 * Purges every folder without a valid journal but those kept. A folder that
 * cannot be swept is logged and the others are still swept. `entries` are
 * the valid journals when the caller has listed them already.
 */
export async function runOrphanSweep(
  store: RecoveryStore,
  keep: Iterable<string>,
  log: ScanLog = consoleLog,
  entries?: Promise<readonly RecoveryEntry[]>,
): Promise<void> {
  // Folders without a journal are taken for the store's only in a recovery
  // folder of its own, not in one that is a link to somewhere else.
  if (!(await store.rootIsPlainFolder())) return;
  const valid = new Set((await (entries ?? store.listEntries())).map((e) => e.docId));
  const kept = new Set(keep);
  const folders = await store.listDocumentIds();
  for (const id of folders) {
    if (valid.has(id) || kept.has(id)) continue;
    try {
      // Only the store's own files go: the user's other files stay, and so does their folder.
      await store.purge(id, folders);
    } catch (error) {
      log('Recovery sweep failed:', error);
    }
  }
}

export interface OfferOptions {
  store: RecoveryStore;
  /** True to restore the entry. */
  confirm(entry: RecoveryEntry): Promise<boolean>;
  /**
   * Brings the journal's contents back into the window, which takes the
   * journal over: it goes once the window has journalled the restored text
   * anew.
   */
  restore(entry: RecoveryEntry, contents: string): Promise<void>;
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

/** Offers each changed journal, newest first; `entries` are the valid journals when the caller has listed them already. */
export async function offerRecovery(options: OfferOptions, entries?: Promise<readonly RecoveryEntry[]>): Promise<void> {
  const { store } = options;
  const newestFirst = [...(await (entries ?? store.listEntries()))].sort((a, b) => b.updatedAt - a.updatedAt);
  for (const entry of newestFirst) {
    // The listing kept only the heads: a journal's text is read when its
    // turn comes, so that no more than one is held at a time.
    const contents = await store.read(entry);
    if (await unchanged(entry, contents, options.readSaved)) {
      await store.purge(entry.docId);
      continue;
    }
    // Asking would put the window's own unsaved work at stake: the journals
    // wait for the next start.
    if (options.holdsUnsavedWork?.()) return;
    if (await options.confirm(entry)) {
      await options.restore(entry, contents);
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
  /**
   * Hands the restored journal to the window's journal writer, which removes
   * it once the window's own journal holds the restored text (or what was
   * typed since), or once the window closes normally or takes up another
   * document.
   */
  adopt(docId: string): void;
}

/** Restores a journal's contents into the window; its old journal is the window's from then on. */
export async function restoreIntoWindow(target: RestoreTarget, entry: RecoveryEntry, contents: string): Promise<void> {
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
  target.adopt(entry.docId);
}

export interface StartupScanOptions extends OfferOptions {
  claim(): Promise<boolean>;
  /** The scanning window's own id, kept by the sweep. */
  keepId: string;
  log?: ScanLog;
}

/** Runs the sweep and the offer when this window wins the per-process claim. */
export async function runStartupScan(options: StartupScanOptions): Promise<void> {
  const log = options.log ?? consoleLog;
  let won = false;
  try {
    won = await options.claim();
  } catch {
    won = false;
  }
  if (!won) return;
  // One listing of the journals for both steps: the sweep removes no folder
  // that holds a valid journal, so the list is still right for the offer.
  // A failed listing fails each step in turn, as its own listing would.
  const entries = options.store.listEntries();
  entries.catch(() => {});
  try {
    await runOrphanSweep(options.store, [options.keepId], log, entries);
  } catch (error) {
    log('Recovery sweep failed:', error);
  }
  try {
    await offerRecovery(options, entries);
  } catch (error) {
    log('Crash recovery failed:', error);
  }
}
