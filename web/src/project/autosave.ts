// Writes a window's page project to the sidecar beside its script, a
// second after the last change, one write at a time.
import { errorMessage, projectPathFor, writeProjectFile, type ProjectFiles, type UnreadableSidecar } from './project';
import type { ProjectSession } from './session';
import { keepUnreadableSidecar, type CopyFile } from './projectFile';
import type { Scheduler } from '../platform/scheduler';

export interface ProjectAutosaveOptions {
  files: Pick<ProjectFiles, 'writeFile' | 'exists'>;
  project: ProjectSession;
  scheduler: Scheduler;
  /** The window's script path, or null while the script is unsaved. */
  scriptPath: () => string | null;
  /** Receives the error of a reported write that failed. */
  onFailure: (error: Error) => void;
  delayMs?: number;
  /** Copies a file's bytes; keeps an unreadable sidecar before it is first written over. */
  copyFile?: CopyFile;
}

export class ProjectAutosave {
  private readonly options: ProjectAutosaveOptions;
  private readonly delayMs: number;
  private lastPath: string | null;
  private stuckNow = false;
  private generation = 0;
  private cancelTimer: (() => void) | null = null;
  private queue: Promise<void> = Promise.resolve();
  private destroyed = false;
  private readonly listeners = new Set<(stuck: boolean) => void>();
  /** Unreadable sidecars whose bytes this autosave has kept. */
  private readonly kept = new WeakSet<UnreadableSidecar>();
  private readonly unsubscribe: () => void;

  constructor(options: ProjectAutosaveOptions) {
    this.options = options;
    this.delayMs = options.delayMs ?? 1000;
    this.lastPath = options.scriptPath();
    this.unsubscribe = options.project.subscribe(() => this.changed());
  }

  /** True while the last write for the current document failed. */
  get stuck(): boolean {
    return this.stuckNow;
  }

  onChange(listener: (stuck: boolean) => void): () => void {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  }

  /** Writes now to the path (by default the script's), without reporting; fails with the write's error. */
  flush(path: string | null = this.options.scriptPath()): Promise<void> {
    this.cancel();
    return this.write(path, false);
  }

  /** Writes pending changes now (the window lost focus or was hidden). */
  hurry(): void {
    if (this.destroyed || !this.options.project.isDirty) return;
    this.cancel();
    this.write(this.options.scriptPath(), true).catch(() => {});
  }

  /**
   * The window's document changed: pending changes go beside the previous
   * script (the snapshot is taken now, before the session is cleared).
   */
  documentChanged(previousPath: string | null = null): void {
    this.cancel();
    if (previousPath !== null && this.options.project.isDirty) this.write(previousPath, true).catch(() => {});
    this.generation++;
    this.lastPath = this.options.scriptPath();
    this.setStuck(false);
  }

  destroy(): void {
    this.destroyed = true;
    this.cancel();
    this.unsubscribe();
  }

  private changed(): void {
    if (this.destroyed || !this.options.project.isDirty) return;
    this.cancel();
    this.cancelTimer = this.options.scheduler.schedule(() => {
      this.cancelTimer = null;
      this.write(this.options.scriptPath(), true).catch(() => {});
    }, this.delayMs);
  }

  private cancel(): void {
    this.cancelTimer?.();
    this.cancelTimer = null;
  }

  private setStuck(stuck: boolean): void {
    if (this.stuckNow === stuck) return;
    this.stuckNow = stuck;
    for (const listener of [...this.listeners]) listener(stuck);
  }

  private write(path: string | null, report: boolean): Promise<void> {
    if (path === null) return this.queue;
    const session = this.options.project;
    const ticket = session.beginSave();
    if (!session.isDirty && path === this.lastPath) return this.queue;
    const generation = this.generation;
    // Taken now: the session forgets it when the document changes, before
    // a write queued for the previous document runs.
    const unreadable = session.unreadableSidecar;
    const task = this.queue.then(async () => {
      try {
        if (unreadable && !this.kept.has(unreadable) && unreadable.path === projectPathFor(path) && ticket.project.pages.length > 0) {
          await keepUnreadableSidecar(this.options.files, unreadable, this.options.copyFile);
          this.kept.add(unreadable);
          session.forgetUnreadableSidecar(unreadable);
        }
        await writeProjectFile(this.options.files, ticket.project, path);
      } catch (e) {
        const error = e instanceof Error ? e : new Error(errorMessage(e));
        // Whether to report is decided now, when the write has failed, so
        // a run of queued writes that all fail is reported once.
        const wasStuck = this.stuckNow;
        if (generation === this.generation) this.setStuck(true);
        if (report && !wasStuck) this.options.onFailure(error);
        throw error;
      }
      ticket.commit();
      if (generation === this.generation) {
        this.lastPath = path;
        this.setStuck(false);
      }
    });
    this.queue = task.catch(() => {});
    return task;
  }
}
