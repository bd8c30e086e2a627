// The file commands of a document window (New, Open, Save, Save As and the
// question on closing), with their questions and error messages, on top of
// the window's DocumentSession.
import type { DocumentHolder } from '../platform/commands';
import { errorMessage, type ConfirmAction, type ConfirmUnsaved, type Notify } from '../dialogs/dialogs';
import type { DocumentSession } from './documentSession';
import { ChangedOnDiskError } from './errors';

/** What the controller uses of the window service. */
export interface ControllerWindows {
  openNew(): Promise<void>;
  focusDocument(path: string): Promise<DocumentHolder>;
}

export const OPEN_FAILED_TITLE = "Couldn't open the file.";
export const OVERWRITE_DETAIL = 'Saving replaces those changes with yours. To keep both, cancel and use Save As instead.';

export class DocumentController {
  constructor(
    readonly session: DocumentSession,
    readonly windows: ControllerWindows,
    readonly confirmUnsaved: ConfirmUnsaved,
    readonly notifyError: Notify,
    readonly confirmAction: ConfirmAction,
  ) {}

  /** A new, empty document window; this one is not touched. */
  newWindow(): Promise<void> {
    return this.windows.openNew();
  }

  setContent(text: string): void {
    this.session.setContent(text);
  }

  save(): Promise<boolean> {
    return this.trySave(() => this.saveCurrent());
  }

  saveAs(): Promise<boolean> {
    return this.trySave(() => this.session.saveAs());
  }

  /** Replaces this window's document with a chosen file; true when it is now the window's document. */
  async open(): Promise<boolean> {
    const id = this.session.documentId;
    const path = await this.session.pickOpenPath();
    if (path === null || id !== this.session.documentId) return false;
    // "other": the back end brought the window holding it to the front; "self": already here.
    if ((await this.windows.focusDocument(path)) !== 'none') return false;
    if (!(await this.guardUnsaved())) return false;
    try {
      await this.session.openPath(path);
    } catch (failure) {
      await this.showOpenFailure(failure);
      return false;
    }
    return this.session.state.path === path;
  }

  /** Opens a path in this window without asking about unsaved work (a window's start-up file). */
  async openPath(path: string): Promise<void> {
    try {
      await this.session.openPath(path);
    } catch (failure) {
      await this.showOpenFailure(failure);
    }
  }

  /** Whether the window may close; asks about unsaved work. */
  requestClose(): Promise<boolean> {
    return this.guardUnsaved();
  }

  /** True when nothing is left to lose: clean, discarded, or saved at the user's request. */
  async guardUnsaved(): Promise<boolean> {
    await this.session.settle();
    if (!this.session.hasUnsavedWork()) return true;
    const answer = await this.confirmUnsaved(this.session.state.title);
    if (answer === 'cancel') return false;
    if (answer === 'discard') return true;
    return this.trySave(() => this.saveCurrent());
  }

  /** Save, asking before overwriting a file that changed on disk. */
  async saveCurrent(): Promise<boolean> {
    try {
      return await this.session.save();
    } catch (failure) {
      if (!(failure instanceof ChangedOnDiskError)) throw failure;
      const overwrite = await this.confirmAction({
        title: failure.message,
        detail: OVERWRITE_DETAIL,
        confirmLabel: 'Overwrite',
        kind: 'warning',
      });
      return overwrite ? this.session.save({ overwrite: true }) : false;
    }
  }

  /** Runs a save; a failure is shown once and answers false. */
  async trySave(action: () => Promise<boolean>): Promise<boolean> {
    try {
      return await action();
    } catch (failure) {
      await this.notifyError({
        title: `Couldn't save "${this.session.state.title}".`,
        detail: errorMessage(failure),
      });
      return false;
    }
  }

  private showOpenFailure(failure: unknown): Promise<void> {
    return this.notifyError({ title: OPEN_FAILED_TITLE, detail: errorMessage(failure) });
  }
}
