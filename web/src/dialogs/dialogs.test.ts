import { describe, expect, it, vi } from 'vitest';
import type { MessageOptions } from '../platform/services';
import { createDialogs, errorMessage } from './dialogs';

function dialogsAnswering(answer: string | null) {
  const show = vi.fn(async (_options: MessageOptions) => answer);
  return { show, ...createDialogs(show) };
}

describe('dialogs', () => {
  it('asks about unsaved changes with the quoted title', async () => {
    const { show, confirm } = dialogsAnswering('Save');
    await confirm('vol1.quibbet');
    expect(show).toHaveBeenCalledWith({
      title: 'Save changes to "vol1.quibbet" before closing?',
      message: "If you don't save, your changes will be lost.",
      kind: 'warning',
      buttons: ['Save', "Don't Save", 'Cancel'],
    });
  });

  it.each<[string | null, string]>([
    ['Save', 'save'],
    ['Yes', 'save'],
    ["Don't Save", 'discard'],
    ['No', 'discard'],
    ['Cancel', 'cancel'],
    [null, 'cancel'],
    ['save', 'cancel'],
  ])('the unsaved-changes answer %j means %s', async (pressed, answer) => {
    expect(await dialogsAnswering(pressed).confirm('x')).toBe(answer);
  });

  it.each<[string | null, boolean]>([
    ['Overwrite', true],
    ['Cancel', false],
    [null, false],
  ])('confirmAction pressed %j answers %s', async (pressed, answer) => {
    const { show, confirmAction } = dialogsAnswering(pressed);
    expect(await confirmAction({ title: 'T', detail: 'D', confirmLabel: 'Overwrite', kind: 'warning' })).toBe(answer);
    expect(show).toHaveBeenCalledWith({ title: 'T', message: 'D', kind: 'warning', buttons: ['Overwrite', 'Cancel'] });
  });

  it('confirmAction defaults to the info kind, notify is an error and warn a warning, each with an empty text when there is no detail', async () => {
    const { show, confirmAction, notify, warn } = dialogsAnswering(null);
    await confirmAction({ title: 'T', detail: 'D', confirmLabel: 'Go' });
    await notify({ title: "Couldn't open the file." });
    await notify({ title: 'Oops', detail: 'why' });
    await warn({ title: 'Careful' });
    await warn({ title: 'Careful', detail: 'why' });
    expect(show.mock.calls.map((c) => [c[0].kind, c[0].message, c[0].buttons])).toEqual([
      ['info', 'D', ['Go', 'Cancel']],
      ['error', '', ['OK']],
      ['error', 'why', ['OK']],
      ['warning', '', ['OK']],
      ['warning', 'why', ['OK']],
    ]);
  });

  it.each<[string, unknown, string]>([
    ['an error object', new TypeError('bad'), 'bad'],
    ['a plain text from the back end', 'permission denied', 'permission denied'],
    ['nothing usable', { code: 7 }, ''],
    ['undefined', undefined, ''],
  ])('errorMessage of %s', (_why, failure, text) => expect(errorMessage(failure)).toBe(text));
});
