// The batch's PDF rasterizer over the back end's `rasterize_pdf`, and the
// one of a window outside the desktop shell.
import type { RasterizeProgress } from '../platform/commands';
import type { BatchRasterizer } from './batch';

export type RasterizeCommand = (
  path: string,
  password: string | null,
  outDir: string,
  scale: number,
  onProgress: (progress: RasterizeProgress) => void,
) => Promise<string[]>;

/** Pages are rendered at two pixels per point. */
export const RASTER_SCALE = 2;

const isRecord = (value: unknown): value is Record<string, unknown> => typeof value === 'object' && value !== null;

/** A refusal for want of the right password: the batch tries the next one. */
export function passwordRequired(incorrect: boolean): Error {
  const error = new Error(incorrect ? 'Incorrect PDF password.' : 'This PDF is password-protected.');
  error.name = 'PdfPasswordRequiredError';
  return error;
}

export function commandRasterizer(command: RasterizeCommand): BatchRasterizer {
  return {
    async rasterize(pdfPath, outDir, password) {
      try {
        return await command(pdfPath, password ?? null, outDir, RASTER_SCALE, () => {});
      } catch (reason) {
        if (isRecord(reason) && reason.code === 'password') throw passwordRequired(password !== undefined);
        if (reason instanceof Error) throw reason;
        if (isRecord(reason) && typeof reason.message === 'string') throw new Error(reason.message);
        throw new Error(String(reason));
      }
    },
  };
}

export const noRasterizer: BatchRasterizer = {
  rasterize: () => Promise.reject(new Error('no PDF rasterizer configured')),
};
