// The page's half of the native menu bar: which menu items this window
// handles, what each arriving "menu-action" does here, and the two View
// labels that follow the focused window's layout. Loaded on its own, and
// only inside the desktop shell.
import { menuRegister, onMenuAction, setMenuLabels } from '../platform/commands';
import { windows } from '../platform/services';
import { browserEdit, routeEditCommand } from './editRouting';

// The window loads this module once for both: the listener and the routing of its edit actions.
export { browserEdit, routeEditCommand } from './editRouting';

type Action = () => unknown;

/** A document window's action for each menu item. */
export interface EditorActions {
  onNew: Action;
  onOpen: Action;
  onSave: Action;
  onSaveAs: Action;
  onOpenImageFolder: Action;
  onOpenPdf: Action;
  onCameraImport: Action;
  onGenerateScript: Action;
  onOpenSeriesBible: Action;
  onExportDocx: (formatId: string) => unknown;
  onUndo: Action;
  onRedo: Action;
  onFind: Action;
  onPrimeCompletions: Action;
  onEducateQuotes: Action;
  onStraightenQuotes: Action;
  onInsertPage: Action;
  onInsertPanel: Action;
  onInsertNote: Action;
  onItalic: Action;
  onBold: Action;
  onBoldItalic: Action;
  onInsertNumbers: Action;
  onRemoveNumbers: Action;
  onFormatDocument: Action;
  onToggleSource: Action;
  onToggleSidebar: Action;
  onIncreaseFontSize: Action;
  onDecreaseFontSize: Action;
  onResetFontSize: Action;
}

export interface ViewState {
  sourceVisible: boolean;
  sidebarVisible: boolean;
}

export interface MenuListenerHandle {
  syncView(view: ViewState): void;
  dispose(): void;
}

/** The ids of the DOCX export formats, in the order of the export menu. */
export const EXPORT_FORMAT_IDS = ['viz', 'kodansha', 'yen-press', 'seven-seas', 'one-peace'] as const;

/** What the listener needs of the desktop; tests hand in fakes. */
export interface MenuPlatform {
  onMenuAction(handler: (id: string) => void): Promise<() => void>;
  onFocusChanged(handler: (focused: boolean) => void): Promise<() => void>;
  menuRegister(ids: string[]): Promise<unknown>;
  setMenuLabels(labels: Record<string, string>): Promise<unknown>;
}

const desktopPlatform: MenuPlatform = {
  onMenuAction,
  onFocusChanged: (handler) => windows.onFocusChanged(handler),
  menuRegister,
  setMenuLabels,
};

/** The menu item ids of a document window with their actions, in menu order. */
export function menuActionTable(actions: EditorActions): Map<string, () => unknown> {
  const table: [string, () => unknown][] = [
    ['file-new', () => actions.onNew()],
    ['file-open', () => actions.onOpen()],
    ['file-save', () => actions.onSave()],
    ['file-save-as', () => actions.onSaveAs()],
    ['file-open-image-folder', () => actions.onOpenImageFolder()],
    ['file-open-pdf', () => actions.onOpenPdf()],
    ['file-camera-import', () => actions.onCameraImport()],
    ['file-generate-script', () => actions.onGenerateScript()],
    ['file-open-series-bible', () => actions.onOpenSeriesBible()],
    ...EXPORT_FORMAT_IDS.map((id): [string, () => unknown] => [`export-${id}`, () => actions.onExportDocx(id)]),
    ['edit-undo', () => actions.onUndo()],
    ['edit-redo', () => actions.onRedo()],
    ['edit-find', () => actions.onFind()],
    ['edit-prime-completions', () => actions.onPrimeCompletions()],
    ['edit-educate-quotes', () => actions.onEducateQuotes()],
    ['edit-straighten-quotes', () => actions.onStraightenQuotes()],
    ['format-insert-page', () => actions.onInsertPage()],
    ['format-insert-panel', () => actions.onInsertPanel()],
    ['format-insert-note', () => actions.onInsertNote()],
    ['format-italic', () => actions.onItalic()],
    ['format-bold', () => actions.onBold()],
    ['format-bold-italic', () => actions.onBoldItalic()],
    ['format-insert-numbers', () => actions.onInsertNumbers()],
    ['format-remove-numbers', () => actions.onRemoveNumbers()],
    ['format-document', () => actions.onFormatDocument()],
    ['view-toggle-source', () => actions.onToggleSource()],
    ['view-toggle-sidebar', () => actions.onToggleSidebar()],
    ['view-font-size-increase', () => actions.onIncreaseFontSize()],
    ['view-font-size-decrease', () => actions.onDecreaseFontSize()],
    ['view-font-size-reset', () => actions.onResetFontSize()],
  ];
  return new Map(table);
}

/** The labels of the two View items for a view state. */
export function viewMenuLabels(view: ViewState): Record<string, string> {
  return {
    'view-toggle-source': `${view.sourceVisible ? 'Hide' : 'Show'} Source Panel`,
    'view-toggle-sidebar': `${view.sidebarVisible ? 'Hide' : 'Show'} Sidebar`,
  };
}

function logRegisterFailure(error: unknown): void {
  console.error('Failed to report menu commands:', error);
}

/** Connects a document window's actions to the menu bar. */
export async function installMenuListener(
  actions: EditorActions,
  view: ViewState,
  platform: MenuPlatform = desktopPlatform,
): Promise<MenuListenerHandle> {
  const table = menuActionTable(actions);
  let known: ViewState = { sourceVisible: view.sourceVisible, sidebarVisible: view.sidebarVisible };
  const sendLabels = () => {
    platform.setMenuLabels(viewMenuLabels(known)).catch((error: unknown) => {
      console.error('Failed to update the View menu labels:', error);
    });
  };

  const stopActions = await platform.onMenuAction((id) => {
    table.get(id)?.();
  });
  platform.menuRegister([...table.keys()]).catch(logRegisterFailure);
  let stopFocus: () => void;
  try {
    // The menu bar is shared: the window that comes to the front sets the labels.
    stopFocus = await platform.onFocusChanged((focused) => {
      if (focused) sendLabels();
    });
  } catch (error) {
    stopActions();
    throw error;
  }
  sendLabels();

  return {
    syncView(next) {
      if (next.sourceVisible === known.sourceVisible && next.sidebarVisible === known.sidebarVisible) return;
      known = { sourceVisible: next.sourceVisible, sidebarVisible: next.sidebarVisible };
      sendLabels();
    },
    dispose() {
      stopActions();
      stopFocus();
    },
  };
}

/**
 * The menu listener of windows without a script (series, settings): Undo and
 * Redo act on the focused text field and do nothing otherwise. Every other
 * menu choice is left to the back end's fallback.
 */
export async function installFieldMenuListener(platform: MenuPlatform = desktopPlatform): Promise<() => void> {
  const table = new Map<string, () => void>([
    ['edit-undo', () => routeEditCommand({ script: () => {}, field: browserEdit('undo') })],
    ['edit-redo', () => routeEditCommand({ script: () => {}, field: browserEdit('redo') })],
  ]);
  const stop = await platform.onMenuAction((id) => {
    table.get(id)?.();
  });
  platform.menuRegister([...table.keys()]).catch(logRegisterFailure);
  return stop;
}
