// Decides when a window's text is journalled and keeps the journal writes
// of one window in order.
import { textVersion, type TextVersion } from '../document/buffers';
import type { JournalHead, RecoveryStore } from './store';
import { pageScheduler, type Scheduler } from '../platform/scheduler';

/** The text the controller watches. */
export interface WatchedBuffer {
  /** Calls the listener after each change; answers a remover. */
  onChange(listener: () => void): () => void;
  getText(): string;
  /** The text as it is now, without building it whole; `getText` serves where it is missing. */
  version?(): TextVersion;
}

export interface RecoveryPolicy {
  debounceMs: number;
  maxWaitMs: number;
}

export const defaultRecoveryPolicy: RecoveryPolicy = { debounceMs: 1500, maxWaitMs: 10000 };

export interface RecoveryControllerOptions {
  buffer: WatchedBuffer;
  store: RecoveryStore;
  scheduler?: Scheduler;
  /** The window's document as it is now. */
  identity: () => Omit<JournalHead, 'updatedAt'>;
  /** Every failure, of a write or a removal. */
  onError: (error: unknown) => void;
  /**
   * A journal could not be written: called for the first failed write, then
   * not again until a write has succeeded; never once the controller is
   * retired or destroyed. `onError` gets the failure too.
   */
  onWriteFailed?: (error: unknown) => void;
  policy?: Partial<RecoveryPolicy>;
}

export class RecoveryController {
  private readonly buffer: WatchedBuffer;
  private readonly store: RecoveryStore;
  private readonly scheduler: Scheduler;
  private readonly identity: RecoveryControllerOptions['identity'];
  private readonly onError: (error: unknown) => void;
  private readonly onWriteFailed: (error: unknown) => void;
  private readonly policy: RecoveryPolicy;
  private retired = false;
  private queue: Promise<void> = Promise.resolve();
  private lastWritten: TextVersion | undefined;
  /** A failed write was told of, and none has succeeded since. */
  private failureTold = false;
  private docId: string;
  /** Journals of other documents whose text this window took up (a restore). */
  private readonly adopted = new Set<string>();
  private cancelDebounce: (() => void) | null = null;
  private cancelMaxWait: (() => void) | null = null;
  private readonly unwatch: () => void;

  constructor(options: RecoveryControllerOptions) {
    this.buffer = options.buffer;
    this.store = options.store;
    this.scheduler = options.scheduler ?? pageScheduler;
    this.identity = options.identity;
    this.onError = options.onError;
    this.onWriteFailed = options.onWriteFailed ?? (() => {});
    this.policy = { ...defaultRecoveryPolicy, ...options.policy };
    this.docId = this.identity().docId;
    this.unwatch = this.buffer.onChange(() => this.changed());
  }

  /**
   * The window's text was loaded from a file. The editor may take the text
   * in as it is made, telling of no change: a load is journalled all the same.
   */
  loaded(): void {
    this.changed();
  }

  private changed(): void {
    if (this.retired) return;
    this.cancelDebounce?.();
    this.cancelDebounce = this.scheduler.schedule(() => this.timerFired(), this.policy.debounceMs);
    if (!this.cancelMaxWait) {
      this.cancelMaxWait = this.scheduler.schedule(() => this.timerFired(), this.policy.maxWaitMs);
    }
  }

  private cancelTimers(): void {
    this.cancelDebounce?.();
    this.cancelMaxWait?.();
    this.cancelDebounce = null;
    this.cancelMaxWait = null;
  }

  private timerFired(): void {
    this.cancelTimers();
    this.queueWrite();
  }

  private enqueue(task: () => Promise<void>): Promise<void> {
    this.queue = this.queue.then(task).catch((error) => this.onError(error));
    return this.queue;
  }

  private queueWrite(): Promise<void> {
    return this.enqueue(async () => {
      if (this.retired) return;
      // A version, not the text: a long script is neither copied nor compared whole on the page's thread.
      const text = this.buffer.version?.() ?? textVersion(this.buffer.getText());
      // Taken up before this text was: it holds their text.
      const covered = [...this.adopted];
      if (!this.lastWritten?.sameText(text)) {
        const { docId, path, title } = this.identity();
        try {
          await this.store.writeJournal({ docId, path, title, updatedAt: this.scheduler.now() }, text);
        } catch (error) {
          this.writeFailed(error);
          throw error;
        }
        this.lastWritten = text;
        this.failureTold = false;
      }
      await this.purgeAdopted(covered);
    });
  }

  private writeFailed(error: unknown): void {
    if (this.failureTold || this.retired) return;
    this.failureTold = true;
    this.onWriteFailed(error);
  }

  private async purgeAdopted(docIds: readonly string[]): Promise<void> {
    for (const docId of docIds) {
      await this.store.purge(docId);
      this.adopted.delete(docId);
    }
  }

  /** Removes the journal of the given document and of those taken up until now. */
  private queuePurge(docId: string): Promise<void> {
    const settled = [...this.adopted];
    return this.enqueue(async () => {
      try {
        await this.store.purge(docId);
        await this.purgeAdopted(settled);
      } finally {
        this.lastWritten = undefined;
      }
    });
  }

  /** Writes now, unless the text is what the last journal holds. */
  flush(): Promise<void> {
    this.cancelTimers();
    if (this.retired) return this.queue;
    return this.queueWrite();
  }

  /**
   * The window took up the text of another document's journal (a restore):
   * that journal goes once this window's journal holds the text, which is
   * written now, whatever is typed meanwhile; or when the window closes
   * normally or takes up another document, whose question settled the text.
   */
  adopt(docId: string): Promise<void> {
    if (this.retired) return this.queue;
    this.adopted.add(docId);
    return this.flush();
  }

  /** The window closes normally: its journal goes, and no write follows. */
  retire(): Promise<void> {
    this.retired = true;
    this.cancelTimers();
    return this.queuePurge(this.identity().docId);
  }

  /** The window's document was replaced: the old document's journal goes. */
  documentChanged(): void {
    if (this.retired) return;
    const next = this.identity().docId;
    if (next === this.docId) return;
    const previous = this.docId;
    this.docId = next;
    this.cancelTimers();
    void this.queuePurge(previous);
  }

  whenIdle(): Promise<void> {
    return this.queue;
  }

  /** The page goes away: stop, and leave the journal for the next start. */
  destroy(): void {
    this.retired = true;
    this.cancelTimers();
    this.unwatch();
  }
}
