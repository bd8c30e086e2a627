// How a document window brings pages into its project (an image folder, a
// PDF, a phone), lays out a script from them, inserts the selected box, and
// loads the project when a script opens. Late results are dropped by
// comparing the document's identity, never by locks.
import type { ConfirmAction, Notify } from '../dialogs/dialogs';
import { errorMessage, pageImagesDirFor } from '../project/project';
import { layOutScript } from '../project/correspondence';
import { migrateLegacyImages, READ_FAILURE_TITLE, readFailureDetail, readProjectFile, type PageImageStore } from '../project/projectFile';
import type { ProjectFiles } from '../project/project';
import type { ProjectSession } from '../project/session';
import type { SourceViewModel } from './viewModel';
import { PdfPasswordRequiredError, type PdfRasterizer, type RasterizeProgress } from './pageServices';
import type { CameraImport, CameraImportState } from './cameraImport';
import { isForbiddenPath } from '../platform/services';

export interface FlowFiles extends ProjectFiles {
  pickDirectory(options: { title?: string; defaultPath?: string }): Promise<string | null>;
  listDirectory(folder: string): Promise<string[]>;
  pickPdfPath(): Promise<string | null>;
}

export interface FlowDocument {
  readonly documentId: string;
  readonly state: { path: string | null; title: string };
  setContent(text: string): void;
}

export interface FlowLayout {
  readonly state: { source: { visible: boolean } };
  showSource(): void;
  hideSource(): void;
}

export interface FlowBuffer {
  getText(): string;
  insertSourceBox(origin: string, text: string | null): void;
  insertSfxLine(): void;
}

export interface ImportFlowDeps {
  viewModel: SourceViewModel;
  project: ProjectSession;
  document: FlowDocument;
  /** The document controller's Save As: true when the script was saved. */
  saveAs(): Promise<boolean>;
  layout: FlowLayout;
  files: FlowFiles;
  buffer: FlowBuffer;
  notify: Notify;
  confirmAction: ConfirmAction;
  pdfRasterizer: PdfRasterizer;
  pageImages: PageImageStore;
  camera: CameraImport;
}

export interface PasswordRequest {
  incorrect: boolean;
  resolve(password: string | null): void;
}

/** What the window draws of the flows: the camera dialog and the password prompt. */
export interface FlowView {
  cameraDialog: boolean;
  password: PasswordRequest | null;
}

/** The text after the last "/" or "\" (the whole path when that is empty). */
export function fileNameOf(path: string): string {
  const name = path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1);
  return name === '' ? path : name;
}

const pages = (n: number): string => `${n} ${n === 1 ? 'page' : 'pages'}`;

export const FOLDER_PICK_TITLE = 'Choose a folder of page images (.png or .jpg).';
const NO_PAGE_IMAGES_TITLE = 'No page images found.';
const OUTSIDE_READABLE = ' is outside the folders Quibbet may read (your home folder and the folders in it).';

export class ImportFlows {
  private view: FlowView = { cameraDialog: false, password: null };
  private readonly listeners: ((view: FlowView) => void)[] = [];
  private photosSeen = 0;
  private readonly stopCamera: () => void;

  constructor(private readonly deps: ImportFlowDeps) {
    this.stopCamera = deps.camera.subscribe((state) => this.cameraChanged(state));
  }

  get state(): FlowView {
    return this.view;
  }

  subscribe(listener: (view: FlowView) => void): () => void {
    this.listeners.push(listener);
    listener(this.view);
    return () => {
      const at = this.listeners.indexOf(listener);
      if (at >= 0) this.listeners.splice(at, 1);
    };
  }

  private setView(change: Partial<FlowView>): void {
    this.view = { ...this.view, ...change };
    for (const listener of [...this.listeners]) listener(this.view);
  }

  private cameraChanged(state: CameraImportState): void {
    if (state.photos.length > this.photosSeen) this.deps.viewModel.goToPage(this.deps.project.project.pages.length - 1);
    this.photosSeen = state.photos.length;
  }

  // ---------------------------------------------------------------- guards

  /** Refuses while a PDF import runs; true when the flow may go on. */
  private async notImporting(): Promise<boolean> {
    const importing = this.deps.viewModel.state.importing;
    if (!importing) return true;
    await this.deps.notify({
      title: 'Still opening ' + importing.name + '.',
      detail: 'Its pages will appear when it finishes. Try again then.',
    });
    return false;
  }

  private async savedScript(): Promise<boolean> {
    const { document } = this.deps;
    if (document.state.path !== null) return true;
    const save = await this.deps.confirmAction({
      title: 'Save this script first?',
      detail: 'Pages belong to a script, and are saved beside it. Save the script, and the pages will follow.',
      confirmLabel: 'Save As…',
    });
    if (!save) return false;
    return (await this.deps.saveAs()) && document.state.path !== null;
  }

  private async replacingConfirmed(): Promise<boolean> {
    const n = this.deps.project.project.pages.length;
    if (n === 0) return true;
    return this.deps.confirmAction({
      title: `Replace all ${pages(n)}?`,
      detail: "Their boxes, reading order and text will be lost, and the script's pages file overwritten. This can't be undone.",
      confirmLabel: 'Replace',
      kind: 'warning',
    });
  }

  // ---------------------------------------------------------------- imports

  async openImageFolder(): Promise<void> {
    if (!(await this.notImporting()) || !(await this.savedScript()) || !(await this.replacingConfirmed())) return;
    const folder = await this.deps.files.pickDirectory({ title: FOLDER_PICK_TITLE });
    if (folder === null) return;
    let list: string[];
    try {
      list = await this.deps.files.listDirectory(folder);
    } catch (e) {
      // The folder dialog offers folders the file service will not list.
      const detail = isForbiddenPath(e) ? folder + OUTSIDE_READABLE : errorMessage(e);
      await this.deps.notify({ title: NO_PAGE_IMAGES_TITLE, detail });
      return;
    }
    if (this.deps.project.loadFolder(list) === 0) {
      await this.deps.notify({ title: NO_PAGE_IMAGES_TITLE, detail: folder + ' contains no .png or .jpg files.' });
      return;
    }
    this.deps.viewModel.goToPage(0);
    this.deps.layout.showSource();
  }

  async openPdf(): Promise<void> {
    if (!(await this.notImporting()) || !(await this.savedScript()) || !(await this.replacingConfirmed())) return;
    const pdf = await this.deps.files.pickPdfPath();
    if (pdf === null) return;
    const { document, layout, viewModel } = this.deps;
    const documentId = document.documentId;
    const folder = pageImagesDirFor(document.state.path!);
    const wasVisible = layout.state.source.visible;
    layout.showSource();
    const progress = viewModel.beginImport(fileNameOf(pdf));
    let result: string[] | null = null;
    let failure: unknown = null;
    let failed = false;
    try {
      result = await this.passwordLoop(pdf, folder, (p) => progress.report(p));
    } catch (e) {
      failure = e;
      failed = true;
    } finally {
      progress.end();
    }
    if (document.documentId !== documentId) return;
    if (result !== null && this.deps.project.loadFolder(result) > 0) {
      viewModel.goToPage(0);
      return;
    }
    if (!wasVisible) layout.hideSource();
    if (failed) await this.deps.notify({ title: "Couldn't open the PDF.", detail: errorMessage(failure) });
    else if (result !== null) await this.deps.notify({ title: 'No pages found in the PDF.', detail: pdf + ' produced no pages.' });
  }

  private async passwordLoop(path: string, folder: string, report: (p: RasterizeProgress) => void): Promise<string[] | null> {
    let password: string | undefined;
    for (;;) {
      try {
        return await this.deps.pdfRasterizer.rasterize(path, folder, password, report);
      } catch (e) {
        if (!(e instanceof PdfPasswordRequiredError)) throw e;
        const entered = await this.askPassword(e.incorrect);
        if (entered === null) return null;
        password = entered;
      }
    }
  }

  /** Shows the password prompt; the entered text, or null when cancelled. */
  askPassword(incorrect: boolean): Promise<string | null> {
    return new Promise((resolve) => {
      const request: PasswordRequest = {
        incorrect,
        resolve: (password) => {
          if (this.view.password === request) this.setView({ password: null });
          resolve(password);
        },
      };
      this.setView({ password: request });
    });
  }

  async cameraImport(): Promise<void> {
    if (!(await this.notImporting()) || !(await this.savedScript())) return;
    this.setView({ cameraDialog: true });
    await this.deps.camera.start();
  }

  /** Done, Close or Escape in the camera dialog. */
  async closeCameraDialog(): Promise<void> {
    this.setView({ cameraDialog: false });
    await this.deps.camera.stop();
  }

  retryCamera(): Promise<void> {
    return this.deps.camera.start();
  }

  // ---------------------------------------------------------------- the script

  async generateScript(): Promise<void> {
    const { project, notify } = this.deps;
    if (project.project.pages.length === 0) {
      await notify({ title: 'No image project open.', detail: 'Open an image folder first (File → Open Image Folder…).' });
      return;
    }
    if (/\S/u.test(this.deps.buffer.getText())) {
      await notify({
        title: 'This window already has a script.',
        detail: 'Laying out writes the whole script, so it only runs into an empty one. Open a new window (File → New) and open these pages there.',
      });
      return;
    }
    if (this.deps.viewModel.readingPages) {
      await notify({
        title: 'Still reading the pages.',
        detail: 'Laying out writes the script once, from what has been found so far. Lay Out Script will be ready when every page has its boxes and text.',
      });
      return;
    }
    this.deps.document.setContent(layOutScript(project.project));
  }

  insertSelectedBox(): void {
    const { viewModel, buffer } = this.deps;
    const box = viewModel.selectedTextBox;
    if (box) buffer.insertSourceBox(this.deps.project.project.origin, box.ocrText ?? null);
    else if (viewModel.selectedSfx) buffer.insertSfxLine();
  }

  // ---------------------------------------------------------------- the document

  /** A script was read from a file: its project, its older pages, its first page. */
  async scriptOpened(path: string): Promise<void> {
    const { document, project, files } = this.deps;
    const documentId = document.documentId;
    const isCurrent = () => document.documentId === documentId;
    let adopted: boolean;
    try {
      adopted = await readProjectFile(files, project, path, isCurrent);
    } catch (e) {
      await this.deps.notify({ title: READ_FAILURE_TITLE, detail: readFailureDetail(project, e) });
      return;
    }
    if (!adopted) return;
    void this.moveOlderPages(path, isCurrent);
    this.deps.viewModel.goToPage(0);
    this.deps.layout.showSource();
  }

  private async moveOlderPages(path: string, isCurrent: () => boolean): Promise<void> {
    try {
      await migrateLegacyImages({ store: this.deps.pageImages, project: this.deps.project, scriptPath: path, isCurrent });
    } catch (e) {
      const message = errorMessage(e);
      await this.deps.notify({
        title: `Couldn't move the page images for "${fileNameOf(path)}".`,
        detail:
          "They're still where they were, and the move will be tried again the next time the script opens." + (message ? ` (${message})` : ''),
      });
    }
  }

  /** The window's document changed (after the autosave was told). */
  documentChanged(): void {
    this.setView({ cameraDialog: false });
    void this.deps.camera.stop();
    this.deps.viewModel.abandonImport();
    this.deps.project.clear();
  }

  destroy(): void {
    this.stopCamera();
    this.listeners.length = 0;
    void this.deps.camera.stop();
  }
}
