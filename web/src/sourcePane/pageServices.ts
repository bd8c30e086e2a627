// The page-import services of a document window over the back end's
// commands (PDF rasterising, page copying, the phone capture server), their
// development substitutes outside the desktop shell, and the defaults that
// refuse when a window was given none.
import type { CameraEndpoint, CameraPhoto, RasterizeProgress } from '../platform/commands';
import type { PageImageStore } from '../project/projectFile';

export type { CameraEndpoint, CameraPhoto, RasterizeProgress };

/** A PDF that needs a password; `incorrect` when one was given and refused. */
export class PdfPasswordRequiredError extends Error {
  readonly incorrect: boolean;
  constructor(incorrect: boolean) {
    super(incorrect ? 'Incorrect PDF password.' : 'This PDF is password-protected.');
    this.name = 'PdfPasswordRequiredError';
    this.incorrect = incorrect;
  }
}

export interface PdfRasterizer {
  /** Renders every page into the folder; the page image paths in page order. */
  rasterize(path: string, outDir: string, password?: string, onProgress?: (progress: RasterizeProgress) => void): Promise<string[]>;
}

export interface CameraServer {
  start(options: { outDir: string; token: string; onPhoto: (photo: CameraPhoto) => void }): Promise<CameraEndpoint>;
  stop(): Promise<void>;
}

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null;

/** A rasterizer rejection as the error the import flow expects. */
export function rasterizeFailure(reason: unknown, passwordGiven: boolean): Error {
  if (isRecord(reason) && reason.code === 'password') return new PdfPasswordRequiredError(passwordGiven);
  if (reason instanceof Error) return reason;
  if (isRecord(reason) && typeof reason.message === 'string') return new Error(reason.message);
  return new Error(String(reason));
}

/** The commands the desktop adapters call; the platform's own by default. */
export interface PageCommands {
  rasterizePdf(
    path: string,
    password: string | undefined,
    outDir: string,
    scale: number,
    onProgress: (progress: RasterizeProgress) => void,
  ): Promise<string[]>;
  copyPageImages(paths: string[], outDir: string): Promise<(string | null)[]>;
  cameraStart(outDir: string, token: string): Promise<CameraEndpoint>;
  cameraStop(): Promise<unknown>;
  onCameraPhoto(handler: (photo: CameraPhoto) => void): Promise<() => void>;
  /** The program's older page folders: the cache's "pdf-pages" and the local data's "camera-imports". */
  legacyRoots(): Promise<string[]>;
}

export const PDF_SCALE = 2;

export function desktopPdfRasterizer(commands: Pick<PageCommands, 'rasterizePdf'>): PdfRasterizer {
  return {
    async rasterize(path, outDir, password, onProgress) {
      try {
        return await commands.rasterizePdf(path, password, outDir, PDF_SCALE, (p) => onProgress?.(p));
      } catch (e) {
        throw rasterizeFailure(e, password !== undefined);
      }
    },
  };
}

export function desktopPageImages(commands: Pick<PageCommands, 'copyPageImages' | 'legacyRoots'>): PageImageStore {
  return {
    legacyRoots: () => commands.legacyRoots(),
    copyInto: (paths, outDir) => commands.copyPageImages(paths, outDir),
  };
}

export function desktopCameraServer(commands: Pick<PageCommands, 'cameraStart' | 'cameraStop' | 'onCameraPhoto'>): CameraServer {
  let unlisten: (() => void) | null = null;
  const stopListening = () => {
    unlisten?.();
    unlisten = null;
  };
  return {
    async start({ outDir, token, onPhoto }) {
      stopListening();
      const stop = await commands.onCameraPhoto(onPhoto);
      unlisten = stop;
      try {
        return await commands.cameraStart(outDir, token);
      } catch (e) {
        if (unlisten === stop) stopListening();
        throw e instanceof Error ? e : new Error(String(e));
      }
    },
    async stop() {
      stopListening();
      await commands.cameraStop();
    },
  };
}

// ------------------------------------------------------------------ defaults and substitutes

export const noPdfRasterizer: PdfRasterizer = {
  rasterize: () => Promise.reject(new Error('no PDF rasterizer configured')),
};

export const noCameraServer: CameraServer = {
  start: () => Promise.reject(new Error('no camera server configured')),
  stop: async () => {},
};

interface FakeCall {
  path: string;
  outDir: string;
  password: string | undefined;
}

/** The development rasterizer: answers page lists queued in advance, one per call. */
export class FakePdfRasterizer implements PdfRasterizer {
  readonly calls: FakeCall[] = [];
  private readonly queued: string[][] = [];
  private passwordFor: { path: string | null; password: string } | null = null;
  private holding = false;
  private readonly held: (() => void)[] = [];

  queue(pages: string[]): void {
    this.queued.push(pages);
  }

  /** Every path (or only `path`) then needs this password. */
  requirePassword(password: string, path: string | null = null): void {
    this.passwordFor = { path, password };
  }

  /** Calls wait until `release`. */
  hold(): void {
    this.holding = true;
  }

  release(): void {
    this.holding = false;
    for (const go of this.held.splice(0)) go();
  }

  async rasterize(path: string, outDir: string, password?: string, onProgress?: (progress: RasterizeProgress) => void): Promise<string[]> {
    this.calls.push({ path, outDir, password });
    if (this.holding) await new Promise<void>((go) => this.held.push(go));
    const lock = this.passwordFor;
    if (lock && (lock.path === null || lock.path === path) && password !== lock.password) {
      throw new PdfPasswordRequiredError(password !== undefined);
    }
    const pages = this.queued.shift();
    if (!pages) throw new Error('FakePdfRasterizer: rasterize called but no response queued');
    onProgress?.({ done: 0, total: pages.length });
    pages.forEach((_, i) => onProgress?.({ done: i + 1, total: pages.length }));
    return pages;
  }
}
