// The objects of one document window and how they are wired: the buffer,
// the session, the file commands, the layout and the window's menu actions.
// The view (EditorWindow.svelte) only renders what this module holds.
import { EditorBuffer } from '../document/buffers';
import { DocumentSession, pathReporter, type DocumentState, type SessionFileService } from '../document/documentSession';
import { DocumentController } from '../document/documentController';
import { errorMessage, type ConfirmAction, type ConfirmUnsaved, type Notify, type Warn } from '../dialogs/dialogs';
import type { DocumentHolder } from '../platform/commands';
import { LayoutController, type LayoutState } from '../layout/layout';
import { browserEdit, routeEditCommand } from '../menus/editRouting';
import type { EditorActions, MenuListenerHandle, ViewState } from '../menus/menuListener';
import { ProjectSession } from '../project/session';
import { ProjectAutosave } from '../project/autosave';
import { pageScheduler, type Scheduler } from '../platform/scheduler';
import { SourceViewModel } from '../sourcePane/viewModel';
import { CameraImport } from '../sourcePane/cameraImport';
import { ImportFlows, type FlowFiles } from '../sourcePane/importFlows';
import { noInferenceClient, type InferenceClient } from '../project/inference';
import { fakeImageSrc, type ImageSrc } from '../sourcePane/imageSrc';
import { noCameraServer, noPdfRasterizer, type CameraServer, type PdfRasterizer } from '../sourcePane/pageServices';
import { noPageImages, type PageImageStore } from '../project/projectFile';
import { pageImagesDirFor } from '../project/project';
import { RecoveryController } from '../recovery/controller';
import { restoreIntoWindow, runStartupScan } from '../recovery/scan';
import type { RecoveryEntry, RecoveryStore } from '../recovery/store';
import { decodeScriptText } from '../document/codec';
import { SeriesFinder } from '../bible/bible';
import { findSeriesFile, parseSeriesFile } from '../bible/seriesFile';
import { openSeriesFolder } from './windowSeries';
import type { ExportFiles } from '../export/exportDocx';
import { MemoryStorage, PrefsStore, readExportOptions } from '../prefs/prefs';
import { folderOf } from '../document/paths';

export type { EditorActions, ViewState };

/** What the window uses of `WindowService`. */
export interface EditorWindowServices {
  openNew(request?: { path: string } | { series: string }): Promise<void>;
  registerDocument(path: string | null): Promise<unknown>;
  focusDocument(path: string): Promise<DocumentHolder>;
  documentHolder(path: string): Promise<DocumentHolder>;
}

/** The series finder's part in a window: the series file above the script, once found. */
export interface WindowSeriesFinder {
  readonly file: string | null;
  discover(path: string): void;
  documentChanged(): void;
  pick(seriesFilePath: string): void;
}

/**
 * The desktop file service's export operations; a window given a file
 * service without them fails its exports with a message.
 */
export type WindowExportFiles = Partial<ExportFiles>;

export interface EditorWindowOptions {
  files: SessionFileService & FlowFiles;
  windows: EditorWindowServices;
  confirm: ConfirmUnsaved;
  confirmAction: ConfirmAction;
  notify: Notify;
  /** Tells of a background failure that leaves the window working (a journal that cannot be written). */
  warn: Warn;
  seriesFinder?: WindowSeriesFinder;
  /** Reads a series file's completion names; by default the file through `files`. */
  readSeriesCompletions?: (seriesFile: string) => Promise<{ origins: string[]; styles: string[] }>;
  scheduler?: Scheduler;
  /** The source pane's services; each has a default that does nothing or refuses. */
  inference?: InferenceClient;
  imageSrc?: ImageSrc;
  pdfRasterizer?: PdfRasterizer;
  cameraServer?: CameraServer;
  pageImages?: PageImageStore;
  /** The journal store; without it no journal is written. */
  recovery?: RecoveryStore;
  /** The recovery question; without it every journal counts as declined. */
  confirmRecovery?: (entry: RecoveryEntry) => Promise<boolean>;
  /** Whether this window runs the process's one recovery scan; always without it. */
  claimRecoveryScan?: () => Promise<boolean>;
  /** The export preferences; by default a store over memory. */
  prefs?: PrefsStore;
}

export const WINDOW_PANELS = [
  { id: 'origins', title: 'Origins', side: 'right' },
  { id: 'styles', title: 'Styles', side: 'right' },
  { id: 'find', title: 'Find', side: 'right' },
  { id: 'info', title: 'Document Info', side: 'right' },
  { id: 'glyphs', title: 'Glyphs', side: 'right' },
] as const;

export const viewStateOf = (layout: LayoutState): ViewState => ({
  sourceVisible: layout.source.visible,
  sidebarVisible: layout.right.visible,
});

/** What the window tells when its journal cannot be written. */
function recoveryOffWarning(title: string, error: unknown): { title: string; detail: string } {
  const reason = errorMessage(error);
  return {
    title: `Crash recovery is off for "${title}".`,
    detail:
      "Your unsaved changes can't be kept for recovery after a crash. Saving still works." + (reason ? `\n\n${reason}` : ''),
  };
}

/** Runs a file operation; what escapes its own dialogs is only logged. */
export async function fileOperation(run: () => Promise<unknown>): Promise<void> {
  try {
    await run();
  } catch (error) {
    console.error('File operation failed:', error);
  }
}

/** What only the desktop shell offers a document window; each loaded on demand once the window has mounted. */
export interface DesktopHooks {
  loadMenus(): Promise<{
    installMenuListener(actions: EditorActions, view: ViewState): Promise<MenuListenerHandle>;
  }>;
  loadCloseGuard(): Promise<{
    installCloseGuard(controller: DocumentController, beforeClose?: () => Promise<void>): Promise<() => void>;
  }>;
}

export class EditorWindowModel {
  readonly buffer = new EditorBuffer();
  readonly project = new ProjectSession();
  readonly projectAutosave: ProjectAutosave;
  readonly session: DocumentSession;
  readonly sourceView: SourceViewModel;
  readonly cameraImport: CameraImport;
  readonly imports: ImportFlows;
  readonly imageSrc: ImageSrc;
  readonly controller: DocumentController;
  readonly layout = new LayoutController({ panels: [...WINDOW_PANELS] });
  readonly series: WindowSeriesFinder;
  readonly recovery: RecoveryController | null = null;
  /** Raised on every find request; the Find panel focuses its field when it grows. */
  findNonce = 0;
  private readonly findListeners = new Set<(nonce: number) => void>();
  private readonly unsubscribe: (() => void)[] = [];
  private lastId: string | null = null;
  private lastPath: string | null = null;
  private fallbackPrefs: PrefsStore | null = null;
  private readonly report: (state: DocumentState) => void;

  constructor(private readonly options: EditorWindowOptions) {
    this.series = options.seriesFinder ?? new SeriesFinder((path) => findSeriesFile(options.files, path), () => {});
    const { windows } = options;
    const autosave = new ProjectAutosave({
      files: options.files,
      project: this.project,
      scheduler: options.scheduler ?? pageScheduler,
      // Read at each use; the session is made just below (its path is none before).
      scriptPath: () => this.session?.state.path ?? null,
      onFailure: (error) =>
        void options.notify({
          title: `Couldn't save the pages for "${this.session.state.title}".`,
          detail: errorMessage(error) + ' Your changes will be saved when the file can be written.',
        }),
    });
    this.projectAutosave = autosave;
    this.session = new DocumentSession(options.files, {
      buffer: this.buffer,
      companion: {
        get isDirty() {
          return autosave.stuck;
        },
        save: (path) => autosave.flush(path),
        onChange: (listener) => autosave.onChange(() => listener()),
      },
      isOpenElsewhere: async (path) => {
        try {
          return (await windows.documentHolder(path)) === 'other';
        } catch (error) {
          console.error('Could not check whether the file is open elsewhere:', error);
          return false;
        }
      },
      onLoaded: (path) => {
        // Journalled like any change, also where the editor is made with the text.
        this.recovery?.loaded();
        void this.imports.scriptOpened(path);
        this.series.discover(path);
      },
      onSaved: (path) => this.series.discover(path),
    });
    this.controller = new DocumentController(
      this.session,
      { openNew: () => windows.openNew(), focusDocument: (path) => windows.focusDocument(path) },
      options.confirm,
      options.notify,
      options.confirmAction,
    );
    this.sourceView = new SourceViewModel({ session: this.project, inference: options.inference ?? noInferenceClient });
    this.cameraImport = new CameraImport({
      server: options.cameraServer ?? noCameraServer,
      project: this.project,
      pageImagesDir: () => pageImagesDirFor(this.session.state.path ?? ''),
      onFirstPage: () => this.layout.showSource(),
    });
    this.imageSrc = options.imageSrc ?? fakeImageSrc;
    this.imports = new ImportFlows({
      viewModel: this.sourceView,
      project: this.project,
      document: this.session,
      saveAs: () => this.controller.saveAs(),
      layout: this.layout,
      files: options.files,
      buffer: this.buffer,
      notify: options.notify,
      confirmAction: options.confirmAction,
      pdfRasterizer: options.pdfRasterizer ?? noPdfRasterizer,
      pageImages: options.pageImages ?? noPageImages,
      camera: this.cameraImport,
    });
    if (options.recovery) {
      this.recovery = new RecoveryController({
        buffer: this.buffer,
        store: options.recovery,
        scheduler: options.scheduler,
        identity: () => {
          const { path, title } = this.session.state;
          return { docId: this.session.documentId, path, title };
        },
        onError: (error) => console.error('Recovery write failed:', error),
        onWriteFailed: (error) => void options.warn(recoveryOffWarning(this.session.state.title, error)),
      });
    }
    this.report = pathReporter((path) => windows.registerDocument(path));
    this.unsubscribe.push(this.session.subscribe((state) => this.sessionChanged(state)));
    this.unsubscribe.push(this.buffer.onFindRequested(() => this.showFind()));
  }

  private sessionChanged(state: DocumentState): void {
    if (state.documentId !== this.lastId) {
      // Another document in this window: what belonged to the previous one is let go.
      if (this.lastId !== null) {
        this.recovery?.documentChanged();
        this.series.documentChanged();
        this.projectAutosave.documentChanged(this.lastPath);
        this.imports.documentChanged();
      }
      this.lastId = state.documentId;
    }
    this.lastPath = state.path;
    this.report(state);
  }

  /** Shows the right sidebar with the Find panel expanded and asks it to take the focus. */
  showFind(): void {
    this.layout.showSidebar('right');
    this.layout.expandPanel('find');
    this.findNonce += 1;
    for (const listener of [...this.findListeners]) listener(this.findNonce);
  }

  onFindFocus(listener: (nonce: number) => void): () => void {
    this.findListeners.add(listener);
    return () => this.findListeners.delete(listener);
  }

  get viewState(): ViewState {
    return viewStateOf(this.layout.state);
  }

  /** The window's action table; undo, redo and emphasis reach a focused text field instead of the script. */
  actions(): EditorActions {
    const { buffer, controller, layout } = this;
    const route = routeEditCommand;
    const nothing = async (): Promise<void> => {};
    return {
      onNew: () => fileOperation(() => controller.newWindow()),
      onOpen: () => fileOperation(() => controller.open()),
      onSave: () => fileOperation(() => controller.save()),
      onSaveAs: () => fileOperation(() => controller.saveAs()),
      onOpenImageFolder: () => fileOperation(() => this.imports.openImageFolder()),
      onOpenPdf: () => fileOperation(() => this.imports.openPdf()),
      onCameraImport: () => fileOperation(() => this.imports.cameraImport()),
      onGenerateScript: () => fileOperation(() => this.imports.generateScript()),
      onOpenSeriesBible: () => fileOperation(() => this.openSeriesBible()),
      onExportDocx: (formatId) => fileOperation(() => this.exportDocx(formatId)),
      onUndo: () => route({ script: () => buffer.undo(), field: browserEdit('undo') }),
      onRedo: () => route({ script: () => buffer.redo(), field: browserEdit('redo') }),
      onFind: () => {
        buffer.requestFind();
        this.showFind();
      },
      onPrimeCompletions: () => fileOperation(() => this.primeCompletions()),
      onEducateQuotes: () => void buffer.convertQuotes('educate'),
      onStraightenQuotes: () => void buffer.convertQuotes('straighten'),
      onInsertPage: () => buffer.insertPage(),
      onInsertPanel: () => buffer.insertPanel(),
      onInsertNote: () => buffer.insertNote(),
      onItalic: () => route({ script: () => buffer.italic() }),
      onBold: () => route({ script: () => buffer.bold() }),
      onBoldItalic: () => route({ script: () => buffer.boldItalic() }),
      onInsertNumbers: () => void buffer.insertNumbers(),
      onRemoveNumbers: () => void buffer.removeNumbers(),
      onFormatDocument: () => buffer.formatDocument(),
      onToggleSource: () => layout.toggleSource(),
      onToggleSidebar: () => layout.toggleSidebar('right'),
      onIncreaseFontSize: () => buffer.increaseFontSize(),
      onDecreaseFontSize: () => buffer.decreaseFontSize(),
      onResetFontSize: () => buffer.resetFontSize(),
    };
  }

  /** Opens the series window of the known series file, else of a folder the user picks (made a series when it is none). */
  private async openSeriesBible(): Promise<void> {
    let file = this.series.file;
    if (file === null) {
      const path = this.session.state.path;
      file = await openSeriesFolder(this.options.files, path === null ? null : folderOf(path));
      if (file === null) return;
      this.series.pick(file);
    }
    await this.options.windows.openNew({ series: file });
  }

  private async exportDocx(formatId: string): Promise<void> {
    const files = this.options.files as WindowExportFiles;
    const prefs = this.options.prefs ?? (this.fallbackPrefs ??= new PrefsStore(new MemoryStorage()));
    // The export's code loads with the first export.
    const { runExport } = await import('../export/exportAction');
    await runExport(formatId, {
      text: () => this.buffer.getText(),
      title: () => this.session.state.title,
      files: {
        pickExportPath: (name) => (files.pickExportPath ? files.pickExportPath(name) : Promise.reject(new Error('no save dialog available'))),
        writeBinaryFile: (path, bytes) =>
          files.writeBinaryFile ? files.writeBinaryFile(path, bytes) : Promise.reject(new Error('no file writing available')),
      },
      readOptions: () => readExportOptions(prefs),
      notify: (message) => this.options.notify(message),
      errorMessage,
    });
  }

  private async primeCompletions(): Promise<void> {
    const file = this.series.file;
    const read =
      this.options.readSeriesCompletions ??
      (async (path: string) => parseSeriesFile(await this.options.files.readFile(path)).completions);
    if (file === null) {
      await this.options.notify({
        title: 'No series found.',
        detail: 'This script has no series file above it. Use File → Open Series Bible… to create one.',
      });
      return;
    }
    try {
      this.buffer.primeCompletions(await read(file));
    } catch (error) {
      await this.options.notify({ title: "Couldn't read the series file.", detail: errorMessage(error) });
    }
  }

  /** The window lost the focus or was hidden: the journal and pending sidecar changes are written now. */
  leaving(): void {
    void this.recovery?.flush();
    this.projectAutosave.hurry();
  }

  /** Before the window is destroyed by its close guard: its journal goes. */
  async beforeClose(): Promise<void> {
    await this.recovery?.retire();
  }

  /**
   * The crash-recovery scan of a window opened without a path: only the one
   * window of the process that wins the claim sweeps and offers.
   */
  async runRecoveryScan(): Promise<void> {
    const store = this.options.recovery;
    const recovery = this.recovery;
    if (!store || !recovery) return;
    const files = this.options.files;
    const session = this.session;
    await runStartupScan({
      claim: this.options.claimRecoveryScan ?? (async () => true),
      keepId: session.documentId,
      store,
      confirm: this.options.confirmRecovery ?? (async () => false),
      holdsUnsavedWork: () => session.hasUnsavedWork(),
      readSaved: async (path) => decodeScriptText(await files.readFile(path)).text,
      restore: (entry, contents) =>
        restoreIntoWindow(
          {
            openPath: (path) => session.openPath(path),
            newDocument: () => session.newDocument(),
            replaceContent: (text) => session.setContent(text),
            adopt: (docId) => void recovery.adopt(docId),
          },
          entry,
          contents,
        ),
    });
  }

  destroy(): void {
    for (const stop of this.unsubscribe.splice(0)) stop();
    this.findListeners.clear();
    this.imports.destroy();
    this.sourceView.destroy();
    this.recovery?.destroy();
    this.projectAutosave.destroy();
    this.session.destroy();
  }
}
