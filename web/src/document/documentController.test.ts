import { afterEach, describe, expect, it, vi } from 'vitest';
import type { DocumentHolder } from '../platform/commands';
import type { ConfirmActionOptions, NotifyOptions, UnsavedAnswer } from '../dialogs/dialogs';
import { FakeFiles, flush } from '../testing/fakeFiles';
import { DocumentController } from './documentController';
import { DocumentSession, type SessionCompanion } from './documentSession';
import { installCloseGuard, type CloseGuardPlatform } from './closeGuard';

const VOL1 = '/home/t/vol1.quibbet';
const CHANGED_TITLE = '"vol1.quibbet" has changed on disk since it was opened or last saved.';

interface Setup {
  /** What the user answers, in order of the questions. */
  unsaved?: UnsavedAnswer;
  overwrite?: boolean;
  holder?: DocumentHolder;
  companion?: SessionCompanion;
  isOpenElsewhere?: (path: string) => Promise<boolean>;
}

function setup(options: Setup = {}) {
  const files = new FakeFiles();
  const asked: string[] = [];
  let n = 0;
  const session = new DocumentSession(files, {
    mintId: () => `id-${++n}`,
    ...(options.companion ? { companion: options.companion } : {}),
    ...(options.isOpenElsewhere ? { isOpenElsewhere: options.isOpenElsewhere } : {}),
  });
  const windows = {
    openNew: vi.fn(async () => {}),
    focusDocument: vi.fn(async (_path: string): Promise<DocumentHolder> => options.holder ?? 'none'),
  };
  const confirmUnsaved = vi.fn(async (title: string) => {
    asked.push(`unsaved ${title}`);
    return options.unsaved ?? 'cancel';
  });
  const notify = vi.fn(async ({ title, detail }: NotifyOptions) => {
    asked.push(`error ${title} | ${detail ?? ''}`);
  });
  const confirmAction = vi.fn(async (o: ConfirmActionOptions) => {
    asked.push(`${o.confirmLabel}? ${o.title} | ${o.detail} | ${o.kind}`);
    return options.overwrite ?? false;
  });
  const originalPickSave = files.pickSavePath.bind(files);
  files.pickSavePath = (name: string) => {
    asked.push(`save as ${name}`);
    return originalPickSave(name);
  };
  const controller = new DocumentController(session, windows, confirmUnsaved, notify, confirmAction);
  return { files, session, windows, controller, asked };
}

type DocState = 'clean' | 'dirty untitled' | 'dirty saved' | 'dirty, changed on disk';

async function prepare(made: ReturnType<typeof setup>, state: DocState) {
  const { files, session } = made;
  if (state !== 'dirty untitled') {
    files.disk.set(VOL1, 'on disk');
    await session.openPath(VOL1);
  }
  if (state !== 'clean') session.setContent('typed');
  if (state === 'dirty, changed on disk') files.disk.set(VOL1, 'edited elsewhere');
}

afterEach(() => vi.restoreAllMocks());

describe('DocumentController.guardUnsaved (the close question)', () => {
  it.each<[string, DocState, Setup & { saveAs?: string | null }, boolean, string[], string | undefined]>([
    ['clean: closes without a question', 'clean', {}, true, [], 'on disk'],
    ['dirty, Cancel keeps it', 'dirty saved', { unsaved: 'cancel' }, false, ['unsaved vol1.quibbet'], 'on disk'],
    ["dirty, Don't Save drops the edits", 'dirty saved', { unsaved: 'discard' }, true, ['unsaved vol1.quibbet'], 'on disk'],
    ['dirty, Save writes', 'dirty saved', { unsaved: 'save' }, true, ['unsaved vol1.quibbet'], 'typed'],
    ['untitled, Save asks Save As', 'dirty untitled', { unsaved: 'save', saveAs: '/home/t/new.quibbet' }, true, ['unsaved Untitled', 'save as Untitled.quibbet'], undefined],
    ['untitled, Save then cancelled Save As keeps it', 'dirty untitled', { unsaved: 'save', saveAs: null }, false, ['unsaved Untitled', 'save as Untitled.quibbet'], undefined],
    ['changed on disk, Save and Overwrite', 'dirty, changed on disk', { unsaved: 'save', overwrite: true }, true,
      ['unsaved vol1.quibbet', `Overwrite? ${CHANGED_TITLE} | Saving replaces those changes with yours. To keep both, cancel and use Save As instead. | warning`], 'typed'],
    ['changed on disk, Save and declined overwrite keeps it', 'dirty, changed on disk', { unsaved: 'save', overwrite: false }, false,
      ['unsaved vol1.quibbet', `Overwrite? ${CHANGED_TITLE} | Saving replaces those changes with yours. To keep both, cancel and use Save As instead. | warning`], 'edited elsewhere'],
  ])('%s', async (_why, state, options, answer, asked, onDisk) => {
    const made = setup(options);
    made.files.saveAnswer = options.saveAs ?? null;
    await prepare(made, state);
    expect(await made.controller.requestClose()).toBe(answer);
    expect(made.asked).toEqual(asked);
    expect(made.files.disk.get(VOL1)).toBe(onDisk);
  });

  it('a failed save on closing is shown once and keeps the window', async () => {
    const made = setup({ unsaved: 'save' });
    await prepare(made, 'dirty saved');
    made.files.failing.set('write', 'read-only file system');
    expect(await made.controller.requestClose()).toBe(false);
    expect(made.asked).toEqual(['unsaved vol1.quibbet', 'error Couldn\'t save "vol1.quibbet". | read-only file system']);
  });

  it('tries the sidecar first; when it cannot be written the unchanged text still asks', async () => {
    const companion: SessionCompanion & { tries: number } = {
      isDirty: true,
      tries: 0,
      async save() {
        companion.tries++;
        throw 'sidecar: permission denied';
      },
      onChange: () => () => {},
    };
    const made = setup({ companion, unsaved: 'cancel' });
    await prepare(made, 'clean');
    companion.tries = 0;
    expect(await made.controller.requestClose()).toBe(false);
    expect(companion.tries).toBe(1);
    expect(made.asked).toEqual(['unsaved vol1.quibbet']);
  });
});

describe('DocumentController.open', () => {
  it.each<[string, DocumentHolder]>([
    ['another window holds the file: it comes to the front, nothing is asked', 'other'],
    ['this window holds it: nothing happens', 'self'],
  ])('%s', async (_why, holder) => {
    const made = setup({ holder, unsaved: 'discard' });
    await prepare(made, 'dirty saved');
    made.files.openAnswer = '/home/t/held.quibbet';
    expect(await made.controller.open()).toBe(false);
    expect(made.windows.focusDocument).toHaveBeenCalledWith('/home/t/held.quibbet');
    expect(made.asked).toEqual([]);
    expect(made.session.state).toMatchObject({ path: VOL1, content: 'typed' });
  });

  it.each<[string, DocState, Setup, boolean, string[]]>([
    ['clean: opens without a question', 'clean', {}, true, []],
    ['dirty, Cancel keeps the document', 'dirty saved', { unsaved: 'cancel' }, false, ['unsaved vol1.quibbet']],
    ["dirty, Don't Save opens", 'dirty saved', { unsaved: 'discard' }, true, ['unsaved vol1.quibbet']],
    ['dirty untitled, Save with a cancelled Save As keeps it', 'dirty untitled', { unsaved: 'save' }, false, ['unsaved Untitled', 'save as Untitled.quibbet']],
  ])('%s', async (_why, state, options, opened, asked) => {
    const made = setup(options);
    await prepare(made, state);
    made.files.disk.set('/home/t/vol2.quibbet', 'second');
    made.files.openAnswer = '/home/t/vol2.quibbet';
    expect(await made.controller.open()).toBe(opened);
    expect(made.asked).toEqual(asked);
    expect(made.session.state.path).toBe(opened ? '/home/t/vol2.quibbet' : state === 'dirty untitled' ? null : VOL1);
  });

  it('a cancelled dialog does nothing', async () => {
    const made = setup();
    expect(await made.controller.open()).toBe(false);
    expect(made.windows.focusDocument).not.toHaveBeenCalled();
  });

  it('drops the choice when the window took up another document during the dialog', async () => {
    const made = setup();
    made.files.openAnswer = '/home/t/vol2.quibbet';
    made.files.holding.add('pickOpen');
    const opening = made.controller.open();
    await flush();
    made.session.newDocument();
    made.files.take('pickOpen').release();
    expect(await opening).toBe(false);
    expect(made.windows.focusDocument).not.toHaveBeenCalled();
  });

  it.each<[string, string | Uint8Array, string]>([
    ['Shift-JIS', new Uint8Array([0x82, 0xa0, 0x82, 0xa2]), 'sjis.txt is saved as Shift-JIS, not UTF-8.'],
    ['garbage', new Uint8Array([0xff, 0xfe, 0xfd]), "sjis.txt isn't UTF-8 text."],
  ])('a %s file is refused with its message and the window keeps its document', async (_why, bytes, start) => {
    const made = setup();
    await prepare(made, 'dirty saved');
    made.files.disk.set('/home/t/sjis.txt', bytes);
    made.files.openAnswer = '/home/t/sjis.txt';
    made.asked.length = 0;
    made.session.setContent('on disk'); // clean again, so no question
    expect(await made.controller.open()).toBe(false);
    expect(made.asked).toHaveLength(1);
    expect(made.asked[0].startsWith(`error Couldn't open the file. | ${start}`)).toBe(true);
    expect(made.session.state).toMatchObject({ path: VOL1, content: 'on disk' });
  });

  it('openPath shows a failure with the open title and keeps the window', async () => {
    const made = setup();
    await made.controller.openPath('/home/t/missing.quibbet');
    expect(made.asked).toEqual(["error Couldn't open the file. | no such file: /home/t/missing.quibbet"]);
    expect(made.session.state.path).toBeNull();
  });
});

describe('DocumentController.save and saveAs', () => {
  it('"Overwrite" writes without a second check', async () => {
    const made = setup({ overwrite: true });
    await prepare(made, 'dirty, changed on disk');
    const exists = vi.spyOn(made.files, 'exists');
    expect(await made.controller.save()).toBe(true);
    expect(exists).toHaveBeenCalledTimes(1);
    expect(made.files.disk.get(VOL1)).toBe('typed');
  });

  it('"Cancel" on the overwrite question leaves file and document alone and shows nothing more', async () => {
    const made = setup({ overwrite: false });
    await prepare(made, 'dirty, changed on disk');
    expect(await made.controller.save()).toBe(false);
    expect(made.asked).toHaveLength(1);
    expect(made.files.disk.get(VOL1)).toBe('edited elsewhere');
    expect(made.session.state.isDirty).toBe(true);
  });

  it('Save As onto a file another window holds shows why and writes nothing', async () => {
    const made = setup({ isOpenElsewhere: async () => true });
    made.session.setContent('x');
    made.files.saveAnswer = '/home/t/held.quibbet';
    expect(await made.controller.saveAs()).toBe(false);
    expect(made.asked).toEqual([
      'save as Untitled.quibbet',
      'error Couldn\'t save "Untitled". | "held.quibbet" is open in another window. Close it there, or save under another name.',
    ]);
    expect(made.files.writes).toEqual([]);
  });

  it('a failure without a message shows the title with an empty text', async () => {
    const made = setup();
    await prepare(made, 'dirty saved');
    made.files.failing.set('write', { code: 5 });
    expect(await made.controller.save()).toBe(false);
    expect(made.asked).toEqual(['error Couldn\'t save "vol1.quibbet". | ']);
  });

  it('a sidecar that fails after the script was written is shown once; the script counts as saved', async () => {
    let dirty = false;
    const companion: SessionCompanion = {
      get isDirty() {
        return dirty;
      },
      async save() {
        dirty = true;
        throw new Error('sidecar: disk full');
      },
      onChange: () => () => {},
    };
    const made = setup({ companion });
    made.files.disk.set(VOL1, 'a');
    await made.session.openPath(VOL1).catch(() => {});
    made.session.setContent('b');
    expect(await made.controller.save()).toBe(false);
    expect(made.asked).toEqual(['error Couldn\'t save "vol1.quibbet". | sidecar: disk full']);
    expect(made.files.disk.get(VOL1)).toBe('b');
    expect(made.session.state).toMatchObject({ savedContent: 'b', isDirty: true });
  });

  it('newWindow opens an empty window and leaves this one', async () => {
    const made = setup();
    made.session.setContent('keep');
    await made.controller.newWindow();
    expect(made.windows.openNew).toHaveBeenCalledWith();
    expect(made.session.state.content).toBe('keep');
  });
});

describe('installCloseGuard', () => {
  function fakeWindow() {
    let handler: (() => void) | null = null;
    const log: string[] = [];
    const platform: CloseGuardPlatform = {
      async onCloseRequested(h) {
        handler = h;
        return () => {
          handler = null;
        };
      },
      async destroy() {
        log.push('destroy');
      },
    };
    return {
      platform,
      log,
      requestClose: () => handler?.(),
      get listening() {
        return handler !== null;
      },
    };
  }

  function pendingAnswers() {
    const answers: ((mayClose: boolean) => void)[] = [];
    const controller = {
      requestClose: vi.fn(() => new Promise<boolean>((resolve) => answers.push(resolve))),
    };
    return { controller, answers };
  }

  it('runs the step before closing and then destroys the window', async () => {
    const win = fakeWindow();
    const controller = { requestClose: async () => true };
    await installCloseGuard(controller, async () => void win.log.push('retire'), win.platform);
    win.requestClose();
    await flush();
    expect(win.log).toEqual(['retire', 'destroy']);
  });

  it('keeps the window when the guard answers false, and asks again at the next request', async () => {
    const win = fakeWindow();
    const { controller, answers } = pendingAnswers();
    await installCloseGuard(controller, undefined, win.platform);
    win.requestClose();
    await flush();
    answers[0](false);
    await flush();
    expect(win.log).toEqual([]);
    win.requestClose();
    await flush();
    expect(controller.requestClose).toHaveBeenCalledTimes(2);
    answers[1](true);
    await flush();
    expect(win.log).toEqual(['destroy']);
  });

  it('a second close request while the question is open asks no second question', async () => {
    const win = fakeWindow();
    const { controller, answers } = pendingAnswers();
    await installCloseGuard(controller, undefined, win.platform);
    win.requestClose();
    win.requestClose();
    await flush();
    win.requestClose();
    await flush();
    expect(controller.requestClose).toHaveBeenCalledTimes(1);
    answers[0](true);
    await flush();
    win.requestClose(); // quitting while the window is already on its way out
    await flush();
    expect(controller.requestClose).toHaveBeenCalledTimes(1);
    expect(win.log).toEqual(['destroy']);
  });

  it('stays open and listens on when the question itself fails', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const win = fakeWindow();
    const controller = { requestClose: vi.fn().mockRejectedValueOnce('no dialog').mockResolvedValueOnce(true) };
    await installCloseGuard(controller, undefined, win.platform);
    win.requestClose();
    await flush();
    expect(win.log).toEqual([]);
    expect(error).toHaveBeenCalled();
    win.requestClose();
    await flush();
    expect(win.log).toEqual(['destroy']);
  });

  it('the remover stops taking over close requests', async () => {
    const win = fakeWindow();
    const remove = await installCloseGuard({ requestClose: async () => true }, undefined, win.platform);
    expect(win.listening).toBe(true);
    remove();
    expect(win.listening).toBe(false);
  });
});
