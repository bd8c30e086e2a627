// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from 'vitest';
import { EditorState } from '@codemirror/state';
import { EditorView } from '@codemirror/view';
import { focusedTextField, routeEditCommand } from './editRouting';
import {
  installFieldMenuListener,
  installMenuListener,
  menuActionTable,
  type EditorActions,
  type MenuPlatform,
} from './menuListener';

function fakePlatform() {
  let onAction: ((id: string) => void) | null = null;
  let onFocus: ((focused: boolean) => void) | null = null;
  const registered: string[][] = [];
  const labels: Record<string, string>[] = [];
  const platform: MenuPlatform = {
    async onMenuAction(handler) {
      onAction = handler;
      return () => (onAction = null);
    },
    async onFocusChanged(handler) {
      onFocus = handler;
      return () => (onFocus = null);
    },
    menuRegister: vi.fn(async (ids: string[]) => void registered.push(ids)),
    setMenuLabels: vi.fn(async (l: Record<string, string>) => void labels.push(l)),
  };
  return {
    platform,
    registered,
    labels,
    choose: (id: string) => onAction?.(id),
    focus: (focused: boolean) => onFocus?.(focused),
    get listening() {
      return onAction !== null || onFocus !== null;
    },
  };
}

function recordingActions() {
  const ran: string[] = [];
  const actions = new Proxy({} as EditorActions, {
    get: (_target, name: string) => (arg?: string) => void ran.push(arg === undefined ? name : `${name} ${arg}`),
  });
  return { actions, ran };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

afterEach(() => {
  vi.restoreAllMocks();
  document.body.replaceChildren();
});

describe('installMenuListener', () => {
  it.each([
    ['file-new', 'onNew'],
    ['file-open', 'onOpen'],
    ['file-save', 'onSave'],
    ['file-save-as', 'onSaveAs'],
    ['file-open-image-folder', 'onOpenImageFolder'],
    ['file-open-pdf', 'onOpenPdf'],
    ['file-camera-import', 'onCameraImport'],
    ['file-generate-script', 'onGenerateScript'],
    ['file-open-series-bible', 'onOpenSeriesBible'],
    ['export-viz', 'onExportDocx viz'],
    ['export-kodansha', 'onExportDocx kodansha'],
    ['export-yen-press', 'onExportDocx yen-press'],
    ['export-seven-seas', 'onExportDocx seven-seas'],
    ['export-one-peace', 'onExportDocx one-peace'],
    ['edit-undo', 'onUndo'],
    ['edit-redo', 'onRedo'],
    ['edit-find', 'onFind'],
    ['edit-prime-completions', 'onPrimeCompletions'],
    ['edit-educate-quotes', 'onEducateQuotes'],
    ['edit-straighten-quotes', 'onStraightenQuotes'],
    ['format-insert-page', 'onInsertPage'],
    ['format-insert-panel', 'onInsertPanel'],
    ['format-insert-note', 'onInsertNote'],
    ['format-italic', 'onItalic'],
    ['format-bold', 'onBold'],
    ['format-bold-italic', 'onBoldItalic'],
    ['format-insert-numbers', 'onInsertNumbers'],
    ['format-remove-numbers', 'onRemoveNumbers'],
    ['format-document', 'onFormatDocument'],
    ['view-toggle-source', 'onToggleSource'],
    ['view-toggle-sidebar', 'onToggleSidebar'],
    ['view-font-size-increase', 'onIncreaseFontSize'],
    ['view-font-size-decrease', 'onDecreaseFontSize'],
    ['view-font-size-reset', 'onResetFontSize'],
  ])('%s runs %s', async (id, action) => {
    const fake = fakePlatform();
    const { actions, ran } = recordingActions();
    await installMenuListener(actions, { sourceVisible: false, sidebarVisible: true }, fake.platform);
    fake.choose(id);
    expect(ran).toEqual([action]);
  });

  it('registers exactly the 34 ids once and ignores any other id silently', async () => {
    const fake = fakePlatform();
    const { actions, ran } = recordingActions();
    const log = vi.spyOn(console, 'error');
    await installMenuListener(actions, { sourceVisible: false, sidebarVisible: false }, fake.platform);
    expect(fake.registered).toEqual([[...menuActionTable(actions).keys()]]);
    expect(new Set(fake.registered[0]).size).toBe(34);
    fake.choose('help-about');
    fake.choose('app-settings');
    expect(ran).toEqual([]);
    expect(log).not.toHaveBeenCalled();
  });

  it('keeps the View labels in step: at start, on gaining the focus, and on each real change', async () => {
    const fake = fakePlatform();
    const { actions } = recordingActions();
    const handle = await installMenuListener(actions, { sourceVisible: true, sidebarVisible: false }, fake.platform);
    expect(fake.labels).toEqual([{ 'view-toggle-source': 'Hide Source Panel', 'view-toggle-sidebar': 'Show Sidebar' }]);
    handle.syncView({ sourceVisible: true, sidebarVisible: false });
    expect(fake.labels).toHaveLength(1);
    handle.syncView({ sourceVisible: true, sidebarVisible: true });
    handle.syncView({ sourceVisible: true, sidebarVisible: false });
    fake.focus(false);
    handle.syncView({ sourceVisible: false, sidebarVisible: false });
    fake.focus(true);
    expect(fake.labels.slice(1)).toEqual([
      { 'view-toggle-source': 'Hide Source Panel', 'view-toggle-sidebar': 'Hide Sidebar' },
      { 'view-toggle-source': 'Hide Source Panel', 'view-toggle-sidebar': 'Show Sidebar' },
      { 'view-toggle-source': 'Show Source Panel', 'view-toggle-sidebar': 'Show Sidebar' },
      { 'view-toggle-source': 'Show Source Panel', 'view-toggle-sidebar': 'Show Sidebar' },
    ]);
  });

  it('only logs failures of the two commands, and dispose stops listening', async () => {
    const fake = fakePlatform();
    fake.platform.menuRegister = () => Promise.reject('no such window');
    fake.platform.setMenuLabels = () => Promise.reject('menu gone');
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const { actions, ran } = recordingActions();
    const handle = await installMenuListener(actions, { sourceVisible: false, sidebarVisible: false }, fake.platform);
    await settle();
    expect(error).toHaveBeenCalledWith('Failed to report menu commands:', 'no such window');
    expect(error).toHaveBeenCalledWith('Failed to update the View menu labels:', 'menu gone');
    handle.dispose();
    expect(fake.listening).toBe(false);
    fake.choose('file-save');
    expect(ran).toEqual([]);
  });
});

describe('routeEditCommand', () => {
  function focus(html: string, selector: string): HTMLElement {
    document.body.innerHTML = html;
    const element = document.querySelector<HTMLElement>(selector)!;
    element.focus();
    expect(document.activeElement).toBe(element);
    return element;
  }

  it.each<[string, string, string, boolean]>([
    ['a text input', '<input id="f" type="text">', '#f', true],
    ['an input without a type', '<input id="f">', '#f', true],
    ['a search input', '<input id="f" type="search">', '#f', true],
    ['a number input', '<input id="f" type="number">', '#f', true],
    ['a password input', '<input id="f" type="password">', '#f', true],
    ['a checkbox', '<input id="f" type="checkbox">', '#f', false],
    ['a button', '<button id="f">x</button>', '#f', false],
    ['a read-only input', '<input id="f" readonly>', '#f', false],
    ['a text area', '<textarea id="f"></textarea>', '#f', true],
    ['a read-only text area', '<textarea id="f" readonly></textarea>', '#f', false],
    ['an element inside contenteditable', '<div contenteditable="true"><span id="f" tabindex="0">x</span></div>', '#f', true],
    ['a plaintext-only editable', '<div id="f" contenteditable="plaintext-only">x</div>', '#f', true],
    ['an empty contenteditable', '<div id="f" contenteditable="">x</div>', '#f', true],
    ['contenteditable false', '<div id="f" contenteditable="false" tabindex="0">x</div>', '#f', false],
    ['a plain focusable div', '<div id="f" tabindex="0">x</div>', '#f', false],
  ])('%s: field %s', (_why, html, selector, isField) => {
    const element = focus(html, selector);
    expect(focusedTextField()).toBe(isField ? element : null);
  });

  it('the script editor counts as no field, though it is editable', () => {
    const view = new EditorView({ state: EditorState.create({ doc: 'x' }), parent: document.body });
    view.contentDOM.focus();
    const script = vi.fn();
    const field = vi.fn();
    routeEditCommand({ script, field });
    expect([script.mock.calls.length, field.mock.calls.length]).toEqual([1, 0]);
    view.destroy();
  });

  it('runs the field command in a focused field, and nothing when there is none (bold)', () => {
    const input = focus('<input id="find" type="search">', '#find');
    const script = vi.fn();
    const field = vi.fn();
    routeEditCommand({ script, field });
    routeEditCommand({ script });
    expect(field).toHaveBeenCalledWith(input);
    expect(script).not.toHaveBeenCalled();
    input.blur();
    routeEditCommand({ script });
    expect(script).toHaveBeenCalledTimes(1);
  });
});

describe('installFieldMenuListener', () => {
  it('registers only Undo and Redo and runs them in the focused field only', async () => {
    const fake = fakePlatform();
    const execCommand = vi.fn(() => true);
    Object.defineProperty(document, 'execCommand', { value: execCommand, configurable: true });
    const stop = await installFieldMenuListener(fake.platform);
    expect(fake.registered).toEqual([['edit-undo', 'edit-redo']]);
    fake.choose('edit-undo');
    expect(execCommand).not.toHaveBeenCalled();
    document.body.innerHTML = '<input id="term">';
    document.querySelector<HTMLElement>('#term')!.focus();
    fake.choose('edit-undo');
    fake.choose('edit-redo');
    fake.choose('file-save');
    expect(execCommand.mock.calls.map((c) => (c as unknown[])[0])).toEqual(['undo', 'redo']);
    stop();
    expect(fake.listening).toBe(false);
  });
});
