// One typed function per back-end command, so no component passes a command
// name as a text. Answers and rejections are the back end's own.
import { invoke, listen, createChannel, type ShellText, type Unlisten } from './bridge';

export type DocumentHolder = 'self' | 'other' | 'none';

export type Rect = [number, number, number, number];

export interface ScoredBox {
  rect: Rect;
  score: number;
}

export interface DetectRequest {
  path: string;
  threshold?: number;
  preprocess?: 'gray' | 'gray-fixed' | 'none';
  contrast?: number;
}

export interface OcrRequest {
  path: string;
  boxes: Rect[];
  preprocess?: 'gray' | 'gray-fixed' | 'none';
  contrast?: number;
}

export interface DetectResponse {
  width: number;
  height: number;
  panels: ScoredBox[];
  texts: ScoredBox[];
}

export interface OcrResponse {
  texts: string[];
}

export interface HealthReport {
  service: string;
  version: string;
  detector: unknown;
  ocr: unknown;
  preprocess_variants: string[];
}

export interface CameraEndpoint {
  url: string;
  host: string;
  port: number;
}

export interface CameraPhoto {
  path: string;
  seq: number;
}

export interface RasterizeProgress {
  done: number;
  total: number;
}

export type RasterizeError = { code: 'password' } | { code: 'other'; message: string };

/** `contents` may be given as parts (`createText`): the file holds them joined. */
export const writeFileAtomic = (path: string, contents: string | ShellText) =>
  invoke<null>('write_file_atomic', { path, contents });
export const setMenuLabels = (labels: Record<string, string>) => invoke<null>('set_menu_labels', { labels });
export const menuRegister = (ids: string[]) => invoke<null>('menu_register', { ids });
export const claimRecoveryScan = () => invoke<boolean>('claim_recovery_scan');
export const documentRegister = (path: string | null) => invoke<null>('document_register', { path });
export const documentFocus = (path: string) => invoke<DocumentHolder>('document_focus', { path });
export const documentHolder = (path: string) => invoke<DocumentHolder>('document_holder', { path });
export const cameraStart = (outDir: string, token: string) =>
  invoke<CameraEndpoint>('camera_start', { outDir, token });
export const cameraStop = () => invoke<null>('camera_stop');
export const copyPageImages = (paths: string[], outDir: string) =>
  invoke<(string | null)[]>('copy_page_images', { paths, outDir });

/** Rejects with a `RasterizeError`. An absent password is left out of the arguments. */
export function rasterizePdf(
  path: string,
  password: string | null | undefined,
  outDir: string,
  scale: number,
  onProgress: (progress: RasterizeProgress) => void,
): Promise<string[]> {
  const args: Record<string, unknown> = { path, outDir, scale, onProgress: createChannel<RasterizeProgress>(onProgress) };
  if (password !== null && password !== undefined) args.password = password;
  return invoke<string[]>('rasterize_pdf', args);
}

export const inferHealth = () => invoke<HealthReport>('infer_health');
export const inferWarmup = () => invoke<HealthReport>('infer_warmup');
export const inferDetect = (req: DetectRequest) => invoke<DetectResponse>('infer_detect', { req });
export const inferOcr = (req: OcrRequest) => invoke<OcrResponse>('infer_ocr', { req });

/** A command call in the form of `invoke`: a name and one object of named arguments. */
export type InvokeFn = (name: string, args?: Record<string, unknown>) => Promise<unknown>;

/** The four inference commands over a given command call, so a test can answer them. */
export function inferenceCommands(call: InvokeFn) {
  return {
    inferHealth: () => call('infer_health') as Promise<HealthReport>,
    inferWarmup: () => call('infer_warmup') as Promise<HealthReport>,
    inferDetect: (req: DetectRequest) => call('infer_detect', { req }) as Promise<DetectResponse>,
    inferOcr: (req: OcrRequest) => call('infer_ocr', { req }) as Promise<OcrResponse>,
  };
}

/** "menu-action": a menu item id chosen for this window. */
export const onMenuAction = (handler: (id: string) => void): Promise<Unlisten> =>
  listen<string>('menu-action', (e) => handler(e.payload));

/** "camera-photo": a photo the phone uploaded for this window. */
export const onCameraPhoto = (handler: (photo: CameraPhoto) => void): Promise<Unlisten> =>
  listen<CameraPhoto>('camera-photo', (e) => handler(e.payload));
