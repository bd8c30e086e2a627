// The questions and messages of the document lifecycle, shown as
// native message dialogs, and the one place that turns a failure into the
// text a dialog shows.
import { messageDialog, type MessageKind, type MessageOptions } from '../platform/services';

export type UnsavedAnswer = 'save' | 'discard' | 'cancel';

/** Asks whether to save the document of that title before it is closed. */
export type ConfirmUnsaved = (title: string) => Promise<UnsavedAnswer>;

export interface ConfirmActionOptions {
  title: string;
  detail: string;
  confirmLabel: string;
  kind?: MessageKind;
}

/** A yes-or-cancel question; true when the confirm button was pressed. */
export type ConfirmAction = (options: ConfirmActionOptions) => Promise<boolean>;

export interface NotifyOptions {
  title: string;
  detail?: string;
}

/** An error message; resolves when it is dismissed. */
export type Notify = (options: NotifyOptions) => Promise<void>;

/** A warning of a background failure that does not stop work; resolves when it is dismissed. */
export type Warn = (options: NotifyOptions) => Promise<void>;

export type ShowMessage = (options: MessageOptions) => Promise<string | null>;

/** The text shown for a failure: an error's message, a plain text as it is, otherwise nothing. */
export function errorMessage(failure: unknown): string {
  if (failure instanceof Error) return failure.message;
  if (typeof failure === 'string') return failure;
  return '';
}

/** The dialogs over a message-dialog function; the desktop's own below, fakes in tests. */
export function createDialogs(show: ShowMessage): {
  confirm: ConfirmUnsaved;
  confirmAction: ConfirmAction;
  notify: Notify;
  warn: Warn;
} {
  return {
    async confirm(title) {
      const pressed = await show({
        title: `Save changes to "${title}" before closing?`,
        message: "If you don't save, your changes will be lost.",
        kind: 'warning',
        buttons: ['Save', "Don't Save", 'Cancel'],
      });
      if (pressed === 'Save' || pressed === 'Yes') return 'save';
      if (pressed === "Don't Save" || pressed === 'No') return 'discard';
      return 'cancel';
    },
    async confirmAction({ title, detail, confirmLabel, kind = 'info' }) {
      const pressed = await show({ title, message: detail, kind, buttons: [confirmLabel, 'Cancel'] });
      return pressed === confirmLabel;
    },
    async notify({ title, detail }) {
      await show({ title, message: detail ?? '', kind: 'error', buttons: ['OK'] });
    },
    async warn({ title, detail }) {
      await show({ title, message: detail ?? '', kind: 'warning', buttons: ['OK'] });
    },
  };
}

const desktop = createDialogs(messageDialog);

export const confirm: ConfirmUnsaved = desktop.confirm;
export const confirmAction: ConfirmAction = desktop.confirmAction;
export const notify: Notify = desktop.notify;
export const warn: Warn = desktop.warn;
