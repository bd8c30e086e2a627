// @vitest-environment jsdom
import '../testing/dom';
import { afterEach, describe, expect, test, vi } from 'vitest';
import { flushSync, mount, tick, unmount } from 'svelte';
import { undo, undoDepth } from '@codemirror/commands';
import { ensureSyntaxTree } from '@codemirror/language';
import { EditorView } from '@codemirror/view';
import EditorWindow from './EditorWindow.svelte';
import { FakeFiles } from '../testing/fakeFiles';
import { pressKey } from '../testing/editor';
import { ManualScheduler } from '../testing/manualScheduler';
import type { DesktopHooks, EditorActions, EditorWindowOptions, EditorWindowServices } from './editorWindow';
import type { JournalHead, RecoveryStore } from '../recovery/store';
import type { MenuListenerHandle, ViewState } from '../menus/menuListener';
import { FONT_SIZE_KEY } from '../editor/bridge';
import { EditorController } from '../editor/controller';

const mounted: Record<string, unknown>[] = [];
afterEach(() => {
  mounted.splice(0).forEach((c) => unmount(c));
  document.body.replaceChildren();
  vi.useRealTimers();
  localStorage.clear();
});

const SCRIPT = '# Page 1\n- 1\n\tOsric: Hello there.\n\tOsric/Big: Again!\n\tAmy: Hi.\n* BANG\n## Spread\n- 1\n\tAmy: Wide.\n';

function fakeWindows(): EditorWindowServices & { registered: (string | null)[] } {
  const registered: (string | null)[] = [];
  return {
    registered,
    openNew: async () => {},
    registerDocument: async (path) => void registered.push(path),
    focusDocument: async () => 'none',
    documentHolder: async () => 'none',
  };
}

type WindowExtras = Partial<Pick<EditorWindowOptions, 'recovery' | 'scheduler' | 'claimRecoveryScan'>> & {
  panelsAfter?: () => Promise<void>;
};

/** A document window on `files` that opens `initialPath` as it starts (none: an empty one). */
function mountWindow(files: FakeFiles, initialPath: string | null, extra: WindowExtras = {}) {
  const windows = fakeWindows();
  const notify = vi.fn(async () => {});
  const warn = vi.fn(async (_message: { title: string; detail?: string }) => {});
  const opened: { windows: typeof windows; notify: typeof notify; warn: typeof warn; actions?: EditorActions } = { windows, notify, warn };
  mounted.push(
    mount(EditorWindow, {
      target: document.body,
      props: {
        files,
        windows,
        confirm: async () => 'cancel' as const,
        confirmAction: async () => false,
        notify,
        warn,
        initialPath,
        bindActions: (a: EditorActions) => (opened.actions = a),
        ...extra,
      },
    }),
  );
  return opened;
}

async function openWindow(text = SCRIPT, extra: { panelsAfter?: () => Promise<void> } = {}) {
  const files = new FakeFiles();
  files.disk.set('/home/t/vol1.quibbet', '\uFEFF' + text.replaceAll('\n', '\r\n'));
  const opened = mountWindow(files, '/home/t/vol1.quibbet', extra);
  await vi.waitFor(() => expect(document.body.querySelector('[data-testid="document-title"]')?.textContent).toBe('vol1.quibbet'));
  const view = editorView();
  ensureSyntaxTree(view.state, view.state.doc.length, 60_000);
  view.dispatch({});
  flushSync();
  return { files, windows: opened.windows, notify: opened.notify, actions: opened.actions!, view };
}

function editorView(): EditorView {
  return EditorView.findFromDOM(document.body.querySelector('.cm-editor') as HTMLElement)!;
}

const q = <T extends Element>(selector: string): T => document.body.querySelector(selector) as T;
const panelIds = () => [...document.body.querySelectorAll('section[data-panel]')].map((s) => s.getAttribute('data-panel'));

// Whole windows in jsdom are slow on a busy machine.
describe('document window', { timeout: 30_000 }, () => {
  test('opens its start-up file, registers its path once, shows the title and the five panels', async () => {
    const { windows, view } = await openWindow();
    expect(view.state.doc.toString()).toBe(SCRIPT);
    expect(windows.registered).toEqual(['/home/t/vol1.quibbet']);
    expect(panelIds()).toEqual(['origins', 'styles', 'find', 'info', 'glyphs']);
    expect([...document.body.querySelectorAll('section[data-panel] .header .title')].map((t) => t.textContent)).toEqual([
      'Origins', 'Styles', 'Find', 'Document Info', 'Glyphs',
    ]);
    view.dispatch({ changes: { from: view.state.doc.length, insert: 'x' } });
    flushSync();
    expect(q('[data-testid="document-title"]').textContent).toBe('vol1.quibbet •');
  });

  test('panels told to wait leave their bar empty until the wait ends, then come in their order', async () => {
    let show!: () => void;
    const { view } = await openWindow(SCRIPT, { panelsAfter: () => new Promise<void>((resolve) => (show = resolve)) });
    expect(view.state.doc.toString()).toBe(SCRIPT);
    expect(q('aside.sidebar.right')).not.toBeNull();
    expect(panelIds()).toEqual([]);
    show();
    await vi.waitFor(() => expect(panelIds()).toEqual(['origins', 'styles', 'find', 'info', 'glyphs']));
  });

  test.each([
    ['BOM and CRLF', '\uFEFF# 1\r\n\tAmy: Hi.\r\n', '# 1\n\tAmy: Hi.\n'],
    ['lone CR, no break at the end', '# 1\r\tAmy: Hi.', '# 1\n\tAmy: Hi.'],
    ['plain LF', '# 1\n\tAmy: Hi.\n', '# 1\n\tAmy: Hi.\n'],
    ['two BOMs', '\uFEFF\uFEFF# 1\n', '\uFEFF# 1\n'],
    ['empty', '', ''],
  ])('a script opened at start (%s) is the editor\'s first text: clean, nothing to undo, saved back as it came', async (_, raw, text) => {
    const loads = vi.spyOn(EditorController.prototype, 'loadDocument');
    try {
      const files = new FakeFiles();
      files.disk.set('/home/t/vol1.quibbet', raw);
      const opened = mountWindow(files, '/home/t/vol1.quibbet');
      await vi.waitFor(() => expect(document.body.querySelector('.cm-editor')).not.toBeNull());
      flushSync();
      const view = editorView();
      expect(view.state.doc.toString()).toBe(text);
      expect(loads).not.toHaveBeenCalled();
      expect(undoDepth(view.state)).toBe(0);
      expect(q('[data-testid="document-title"]').textContent).toBe('vol1.quibbet');
      await opened.actions!.onSave();
      expect(files.writes.at(-1)?.text).toBe(raw);
    } finally {
      loads.mockRestore();
    }
  });

  test.each([
    ['opened as the window starts', true],
    ['opened with File > Open', false],
  ])('a script %s is journalled 1500 ms after its load, with the editor made once', async (_, atStart) => {
    // The window's clock, moved on by hand.
    const scheduler = new ManualScheduler();
    const journals: { head: JournalHead; text: string }[] = [];
    const recovery: RecoveryStore = {
      writeJournal: async (head, contents) => void journals.push({ head, text: contents.slice(0, contents.length) }),
      purge: async () => {},
      listEntries: async () => [],
      read: async () => '',
      listDocumentIds: async () => [],
      rootIsPlainFolder: async () => true,
    };
    const loads = vi.spyOn(EditorController.prototype, 'loadDocument');
    try {
      const files = new FakeFiles();
      files.disk.set('/home/t/vol1.quibbet', SCRIPT);
      const opened = mountWindow(files, atStart ? '/home/t/vol1.quibbet' : null, { recovery, scheduler, claimRecoveryScan: async () => false });
      if (!atStart) {
        await vi.waitFor(() => expect(opened.actions).toBeDefined());
        await vi.waitFor(() => expect(document.body.querySelector('.cm-editor')).not.toBeNull());
        files.openAnswer = '/home/t/vol1.quibbet';
        await opened.actions!.onOpen();
      }
      await vi.waitFor(() => expect(q('[data-testid="document-title"]')?.textContent).toBe('vol1.quibbet'));
      await vi.waitFor(() => expect(document.body.querySelector('.cm-editor')).not.toBeNull());
      await scheduler.advance(1499);
      await tick();
      expect(journals).toEqual([]);
      await scheduler.advance(1);
      await vi.waitFor(() => expect(journals).toHaveLength(1));
      expect(journals[0].head).toMatchObject({ path: '/home/t/vol1.quibbet', title: 'vol1.quibbet', updatedAt: 1500 });
      expect(journals[0].text).toBe(SCRIPT);
      // A window opened on the script was made with its text; an open replaces the first, empty one.
      expect(loads).toHaveBeenCalledTimes(atStart ? 0 : 1);
    } finally {
      loads.mockRestore();
    }
  });

  test('a journal that cannot be written is told once, with the reason, and the window keeps working', async () => {
    const scheduler = new ManualScheduler();
    let attempts = 0;
    const recovery: RecoveryStore = {
      writeJournal: async () => {
        attempts += 1;
        throw new Error('cannot make the folder /data/recovery/d: Permission denied');
      },
      purge: async () => {},
      listEntries: async () => [],
      read: async () => '',
      listDocumentIds: async () => [],
      rootIsPlainFolder: async () => true,
    };
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    try {
      const files = new FakeFiles();
      files.disk.set('/home/t/vol1.quibbet', SCRIPT);
      const { warn, actions } = mountWindow(files, '/home/t/vol1.quibbet', { recovery, scheduler, claimRecoveryScan: async () => false });
      await vi.waitFor(() => expect(q('[data-testid="document-title"]')?.textContent).toBe('vol1.quibbet'));
      await scheduler.advance(1500);
      await vi.waitFor(() => expect(warn).toHaveBeenCalledTimes(1));
      expect(warn).toHaveBeenCalledWith({
        title: 'Crash recovery is off for "vol1.quibbet".',
        detail:
          "Your unsaved changes can't be kept for recovery after a crash. Saving still works.\n\n" +
          'cannot make the folder /data/recovery/d: Permission denied',
      });
      // Typing goes on, each burst still tries a journal, and nothing more is shown.
      const view = editorView();
      view.dispatch({ changes: { from: view.state.doc.length, insert: 'more' } });
      await scheduler.advance(1500);
      await vi.waitFor(() => expect(attempts).toBe(2));
      expect(warn).toHaveBeenCalledTimes(1);
      expect(logged.mock.calls.filter((c) => c[0] === 'Recovery write failed:')).toHaveLength(2);
      await actions!.onSave();
      expect(files.disk.get('/home/t/vol1.quibbet')).toBe(SCRIPT + 'more');
    } finally {
      logged.mockRestore();
    }
  });

  test('a script that cannot be opened at start still leaves an empty editor, after saying so', async () => {
    const { notify } = mountWindow(new FakeFiles(), '/home/t/missing.quibbet');
    await vi.waitFor(() => expect(document.body.querySelector('.cm-editor')).not.toBeNull());
    expect(notify).toHaveBeenCalledWith({ title: "Couldn't open the file.", detail: 'no such file: /home/t/missing.quibbet' });
    expect(editorView().state.doc.toString()).toBe('');
    expect(q('[data-testid="document-title"]').textContent).toBe('Untitled');
  });

  test('saving keeps the byte-order mark and the CRLF breaks, typed lines included', async () => {
    const { files, view, actions } = await openWindow();
    view.dispatch({ changes: { from: view.state.doc.length, insert: '\tAmy: New line.\n' } });
    await actions.onSave();
    expect(files.writes.at(-1)?.text).toBe('\uFEFF' + (SCRIPT + '\tAmy: New line.\n').replaceAll('\n', '\r\n'));
    flushSync();
    expect(q('[data-testid="document-title"]').textContent).toBe('vol1.quibbet');
  });

  test('Origins: a rename applies everywhere in one undo step and leaves the new name selected and focused', async () => {
    const { view } = await openWindow();
    const list = q('section[data-panel="origins"]');
    expect([...list.querySelectorAll('button.name')].map((b) => b.textContent)).toEqual(['Amy', 'Osric']);
    const osric = [...list.querySelectorAll<HTMLButtonElement>('button.name')].find((b) => b.textContent === 'Osric')!;
    osric.dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));
    await vi.waitFor(() => expect(document.activeElement?.matches('input.rename')).toBe(true));
    const field = list.querySelector<HTMLInputElement>('input.rename')!;
    expect(field.getAttribute('aria-label')).toBe('Rename origin Osric');

    field.value = 'Os:ric';
    field.dispatchEvent(new Event('input', { bubbles: true }));
    field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    await tick();
    expect(list.querySelector('[role="alert"]')?.textContent).toBe("A name can't contain : or /, or start or end with a space.");
    expect(list.querySelectorAll('[role="alert"] code')).toHaveLength(2);

    field.value = 'Hamlet';
    field.dispatchEvent(new Event('input', { bubbles: true }));
    field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    expect(view.state.doc.toString()).toBe(SCRIPT.replaceAll('Osric', 'Hamlet'));
    await vi.waitFor(() => expect(document.activeElement?.matches('button.name.selected')).toBe(true));
    expect(document.activeElement?.textContent).toBe('Hamlet');
    undo(view);
    expect(view.state.doc.toString()).toBe(SCRIPT);
  });

  test('Document Info counts 250 ms after the last change', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const { view } = await openWindow();
    vi.advanceTimersByTime(250);
    flushSync();
    const info = q('section[data-panel="info"]');
    const figures = [...info.querySelectorAll('dt')].map((dt) => `${dt.textContent}=${dt.nextElementSibling?.textContent}`);
    expect(figures).toEqual(['Pages=3', 'spreads=1', 'Panels=2', 'Text lines=4', 'SFX=1', 'Notes=0', 'Words=5']);
    expect([...info.querySelectorAll('tbody tr')].map((r) => r.textContent)).toEqual(['Amy2', 'Osric2']);
    view.dispatch({ changes: { from: view.state.doc.length, insert: '\tAmy: More words here.\n' } });
    flushSync();
    vi.advanceTimersByTime(200);
    flushSync();
    expect(info.querySelector('dt:nth-of-type(4) + dd')?.textContent).toBe('4');
    vi.advanceTimersByTime(50);
    flushSync();
    expect(info.querySelector('dt:nth-of-type(4) + dd')?.textContent).toBe('5');
  });

  test('the find key opens the sidebar with Find expanded and its field holding the selection', async () => {
    const { view } = await openWindow();
    q<HTMLButtonElement>('button[aria-label="Collapse Find"]').click();
    q<HTMLButtonElement>('button[aria-label="Toggle right sidebar"]').click();
    flushSync();
    expect(q('aside.sidebar')).toBeNull();
    const at = SCRIPT.indexOf('Hello');
    view.dispatch({ selection: { anchor: at, head: at + 5 } });
    pressKey(view, 'Mod-f');
    flushSync();
    await tick();
    await tick();
    const field = q<HTMLInputElement>('input[aria-label="Find"]');
    expect(field.value).toBe('Hello');
    expect(document.activeElement).toBe(field);
    expect(q('[data-testid="find-count"]').textContent).toBe('1 matches');
  });

  test('Find panel: typing counts matches, kinds and the origin narrow the search, Enter steps', async () => {
    const { view } = await openWindow();
    const field = q<HTMLInputElement>('input[aria-label="Find"]');
    field.value = 'i';
    field.dispatchEvent(new Event('input', { bubbles: true }));
    flushSync();
    const count = () => q('[data-testid="find-count"]').textContent;
    expect(count()).toBe('6 matches');
    const origin = q<HTMLSelectElement>('select[aria-label="Origin"]');
    expect([...origin.options].map((o) => o.textContent)).toEqual(['Any origin', 'Amy', 'Osric']);
    origin.value = 'Amy';
    origin.dispatchEvent(new Event('change', { bubbles: true }));
    flushSync();
    expect(count()).toBe('2 matches');
    q<HTMLButtonElement>('button[aria-label="Search notes"]').click();
    flushSync();
    expect(count()).toBe('No results');
    expect(q<HTMLButtonElement>('button[aria-label="Next match"]').disabled).toBe(true);
    q<HTMLButtonElement>('button[aria-label="Search notes"]').click();
    flushSync();
    field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
    flushSync();
    expect(count()).toBe('1 of 2');
    expect(view.state.sliceDoc(view.state.selection.main.from, view.state.selection.main.to)).toBe('i');
  });

  test('a glyph replaces the selection and the editor keeps the focus', async () => {
    const { view } = await openWindow('\tA: price 500\n');
    view.focus();
    view.dispatch({ selection: { anchor: 10, head: 13 } });
    const yen = q<HTMLButtonElement>('button[aria-label="Yen sign"]');
    const press = new MouseEvent('mousedown', { bubbles: true, cancelable: true });
    yen.dispatchEvent(press);
    expect(press.defaultPrevented).toBe(true);
    yen.click();
    expect(view.state.doc.toString()).toBe('\tA: price ¥\n');
    expect(view.hasFocus).toBe(true);
  });

  test('a pane toggled while the menu listener is being installed reaches the View labels once it is there', async () => {
    let finishInstall: (() => void) | undefined;
    const installedWith: ViewState[] = [];
    const synced: ViewState[] = [];
    const desktop: DesktopHooks = {
      loadMenus: async () => ({
        installMenuListener: (_actions, view) => {
          installedWith.push({ ...view });
          return new Promise<MenuListenerHandle>((resolve) => {
            finishInstall = () => resolve({ syncView: (next) => void synced.push({ ...next }), dispose: () => {} });
          });
        },
      }),
      loadCloseGuard: async () => ({ installCloseGuard: async () => () => {} }),
    };
    mounted.push(
      mount(EditorWindow, {
        target: document.body,
        props: { files: new FakeFiles(), windows: fakeWindows(), confirm: async () => 'cancel' as const, confirmAction: async () => false, notify: vi.fn(async () => {}), warn: async () => {}, desktop },
      }),
    );
    await vi.waitFor(() => expect(finishInstall).toBeDefined());
    q<HTMLButtonElement>('button[aria-label="Toggle source pane"]').click();
    flushSync();
    finishInstall!();
    await vi.waitFor(() => expect(synced.at(-1)).toEqual({ ...installedWith[0], sourceVisible: !installedWith[0].sourceVisible }));
  });

  test('collapsing a panel drops its body and turns its button into Expand', async () => {
    await openWindow();
    q<HTMLButtonElement>('button[aria-label="Collapse Glyphs"]').click();
    flushSync();
    const glyphs = q('section[data-panel="glyphs"]');
    expect(glyphs.querySelector('.body')).toBeNull();
    const button = glyphs.querySelector('button.collapse')!;
    expect([button.getAttribute('aria-label'), button.getAttribute('aria-expanded')]).toEqual(['Expand Glyphs', 'false']);
  });
});

describe('editor component', { timeout: 30_000 }, () => {
  test('opening a window writes no font size; a change writes it', async () => {
    localStorage.setItem(FONT_SIZE_KEY, '15');
    const setItem = vi.spyOn(Storage.prototype, 'setItem');
    await openWindow();
    expect(setItem).not.toHaveBeenCalled();
    const view = editorView();
    expect(view.dom.style.getPropertyValue('--quibbet-editor-font-size')).toBe('15px');
    pressKey(view, 'Mod-=');
    expect(localStorage.getItem(FONT_SIZE_KEY)).toBe('16');
    setItem.mockRestore();
  });

  test('getEditorBridge outside an editor throws', async () => {
    const { default: Probe } = await import('../testing/BridgeProbe.svelte');
    expect(() => mount(Probe, { target: document.body })).toThrow('getEditorBridge() must be used within <Editor>');
  });
});
