// Batch source annotation: for each script of a series that has no source
// lines yet, take its pages (sidecar or PDF), detect and read their text
// boxes, pair them with the script's text lines and add "@" lines under them.
// It only adds lines; each volume's page project is written as its sidecar.
import type { Tree } from '@lezer/common';
import { decodeScriptText, encodeScriptText } from '../document/codec';
import { fileNameOf, folderOf } from '../document/paths';
import { scriptParser } from '../language/parser';
import type { DetectResponse, DocumentHolder, HealthReport, Rect } from '../platform/commands';
import { defaultProjectKit, type BatchProjectKit } from './projectKit';

export const BATCH_THRESHOLD = 0.6;

export type BatchPhase = 'read' | 'rasterize' | 'detect' | 'ocr' | 'annotate';

export interface PageProgress {
  done: number;
  total: number;
}

export interface BatchProgress {
  volume: number;
  of: number;
  path: string;
  phase: BatchPhase;
  page?: PageProgress;
}

export type SkipReason = 'already-annotated' | 'no-pdf' | 'ambiguous-pdf' | 'encrypted-pdf';

export type VolumeOutcome =
  | { status: 'annotated'; added: number; alreadyAnnotated: number; unread: number; stale: number }
  | { status: 'no-matches'; stale: number }
  | { status: 'skipped'; reason: SkipReason }
  | { status: 'failed'; message: string }
  | { status: 'cancelled' };

export interface BatchEntry {
  path: string;
  outcome: Exclude<VolumeOutcome, { status: 'cancelled' }>;
}

export type BatchResult = BatchEntry[];

/** What the batch needs of the file service. */
export interface BatchFiles {
  readFile(path: string): Promise<string>;
  writeFile(path: string, text: string): Promise<void>;
  exists(path: string): Promise<boolean>;
  listDirectory(folder: string): Promise<string[]>;
}

export interface BatchInference {
  health(): Promise<HealthReport>;
  detect(path: string, options: { threshold: number }): Promise<DetectResponse>;
  ocr(path: string, rects: Rect[]): Promise<string[]>;
}

export interface BatchRasterizer {
  /** Fails with an error named "PdfPasswordRequiredError" when the password is missing or wrong. */
  rasterize(pdfPath: string, outDir: string, password?: string): Promise<string[]>;
}

export interface BatchServices {
  files: BatchFiles;
  inference: BatchInference;
  rasterizer: BatchRasterizer;
  /** The project model; the page project's own unless a test gives another. */
  project?: BatchProjectKit;
  /** Which window holds a script; a script an editor holds is left alone. */
  documentHolder?: (path: string) => Promise<DocumentHolder>;
}

export interface CancelSignal {
  readonly aborted: boolean;
}

export interface BatchOptions {
  pdfPasswords: readonly string[];
  signal: CancelSignal;
  onProgress: (progress: BatchProgress) => void;
}

export interface VolumeOptions {
  checkpoint: string;
  passwords: readonly string[];
  signal: CancelSignal;
  onPhase: (phase: BatchPhase, page?: PageProgress) => void;
}

const messageOf = (err: unknown): string => (err instanceof Error ? err.message : String(err));

/** True when the tree holds any source line. */
export function hasSourceLines(tree: Tree): boolean {
  let found = false;
  tree.iterate({
    enter: (node) => {
      if (found) return false;
      if (node.name === 'Source') {
        found = true;
        return false;
      }
      return undefined;
    },
  });
  return found;
}

const PDF = /\.pdf$/i;
const SCRIPT = /\.quibbet$/i;

/** The PDF beside a script: the one named like it, else the only one. */
export async function findVolumePdf(files: Pick<BatchFiles, 'listDirectory'>, scriptPath: string): Promise<string | 'no-pdf' | 'ambiguous-pdf'> {
  const pdfs = (await files.listDirectory(folderOf(scriptPath))).filter((p) => PDF.test(fileNameOf(p)));
  if (pdfs.length === 0) return 'no-pdf';
  const stem = fileNameOf(scriptPath).replace(SCRIPT, '').toLowerCase();
  const named = pdfs.find((p) => fileNameOf(p).slice(0, -'.pdf'.length).toLowerCase() === stem);
  if (named !== undefined) return named;
  return pdfs.length === 1 ? pdfs[0] : 'ambiguous-pdf';
}

const isPasswordRefusal = (err: unknown): boolean =>
  typeof err === 'object' && err !== null && (err as { name?: unknown }).name === 'PdfPasswordRequiredError';

/** Tries no password, then each given one; null when every attempt was refused for a password. */
export async function rasterizeWithPasswords(
  rasterizer: BatchRasterizer,
  pdfPath: string,
  outDir: string,
  passwords: readonly string[],
): Promise<string[] | null> {
  for (const password of [undefined, ...passwords]) {
    try {
      return await rasterizer.rasterize(pdfPath, outDir, password);
    } catch (err) {
      if (!isPasswordRefusal(err)) throw err;
    }
  }
  return null;
}

function changedMessage(path: string): string {
  return `"${fileNameOf(path)}" changed while it was being annotated and was left as it is.`;
}

/** The file's text now, or null when it is gone. */
async function currentText(files: BatchFiles, path: string): Promise<string | null> {
  if (!(await files.exists(path))) return null;
  return files.readFile(path);
}

/** Annotates one script; failures are thrown. */
export async function annotateVolume(services: BatchServices, scriptPath: string, options: VolumeOptions): Promise<VolumeOutcome> {
  const { files, inference, rasterizer } = services;
  const kit = services.project ?? defaultProjectKit;
  const { signal, onPhase } = options;

  if (services.documentHolder) {
    const holder = await services.documentHolder(scriptPath);
    if (holder !== 'none') {
      throw new Error(`"${fileNameOf(scriptPath)}" is open in an editor window. Close it there and run the batch again.`);
    }
  }

  onPhase('read');
  const rawScript = await files.readFile(scriptPath);
  const decoded = decodeScriptText(rawScript);
  const tree = scriptParser.parse(decoded.text);
  if (hasSourceLines(tree)) return { status: 'skipped', reason: 'already-annotated' };

  const session = kit.newSession();
  const sidecarPath = kit.projectPathFor(scriptPath);
  const sidecarFolder = folderOf(sidecarPath);
  // What the sidecar held when it was read (null: there was none), to notice another writer.
  let rawSidecar: string | null = null;
  if (await files.exists(sidecarPath)) {
    rawSidecar = await files.readFile(sidecarPath);
    session.adopt(kit.absolutizeImages(kit.parseProject(rawSidecar), sidecarFolder));
  } else {
    const pdf = await findVolumePdf(files, scriptPath);
    if (pdf === 'no-pdf' || pdf === 'ambiguous-pdf') return { status: 'skipped', reason: pdf };
    onPhase('rasterize');
    const images = await rasterizeWithPasswords(rasterizer, pdf, kit.pageImagesDirFor(scriptPath), options.passwords);
    if (images === null) return { status: 'skipped', reason: 'encrypted-pdf' };
    session.loadFolder(images);
    const pages = session.project.pages;
    for (let i = 0; i < pages.length; i++) {
      if (signal.aborted) return { status: 'cancelled' };
      onPhase('detect', { done: i, total: pages.length });
      const page = pages[i];
      const detection = await inference.detect(page.image, { threshold: BATCH_THRESHOLD });
      session.applyDetection(page.id, detection, { threshold: BATCH_THRESHOLD, checkpoint: options.checkpoint });
    }
  }

  const total = session.project.pages.length;
  for (let i = 0; i < total; i++) {
    if (signal.aborted) return { status: 'cancelled' };
    const page = session.project.pages[i];
    const unread = page.texts.filter((box) => box.ocrText === undefined);
    if (unread.length === 0) continue;
    onPhase('ocr', { done: i, total });
    const rects = unread.map((box) => [...box.rect] as Rect);
    const texts = await inference.ocr(page.image, rects);
    unread.forEach((box, k) => {
      if (k < texts.length) session.setOcrText(page.id, box.id, texts[k], rects[k]);
    });
  }

  onPhase('annotate');
  const project = session.project;
  const counts = kit.annotations(tree, project);

  // Minutes may have passed since the reads: a save from an editor, a sync
  // client or the pane's autosave must not be overwritten.
  if ((await currentText(files, sidecarPath)) !== rawSidecar) throw new Error(changedMessage(sidecarPath));
  await files.writeFile(sidecarPath, kit.serializeProject(kit.relativizeImages(project, sidecarFolder)));

  if (counts.annotations.length === 0) return { status: 'no-matches', stale: counts.stale };
  const annotated = kit.insertSourceAnnotations(decoded.text, counts.annotations);
  if (annotated === null) return { status: 'no-matches', stale: counts.stale };
  if ((await currentText(files, scriptPath)) !== rawScript) throw new Error(changedMessage(scriptPath));
  await files.writeFile(scriptPath, encodeScriptText(annotated, decoded.format));
  return {
    status: 'annotated',
    added: counts.annotations.length,
    alreadyAnnotated: counts.alreadyAnnotated,
    unread: counts.unread,
    stale: counts.stale,
  };
}

function checkpointOf(health: HealthReport): string {
  const detector = health.detector;
  if (typeof detector === 'object' && detector !== null) {
    const checkpoint = (detector as { checkpoint?: unknown }).checkpoint;
    if (typeof checkpoint === 'string') return checkpoint;
  }
  return 'unknown';
}

/** Annotates the scripts one after another; fails as a whole only when the health check fails. */
export async function annotateVolumes(services: BatchServices, scriptPaths: readonly string[], options: BatchOptions): Promise<BatchResult> {
  const checkpoint = checkpointOf(await services.inference.health());
  const result: BatchResult = [];
  for (let index = 0; index < scriptPaths.length; index++) {
    if (options.signal.aborted) break;
    const path = scriptPaths[index];
    let outcome: VolumeOutcome;
    try {
      outcome = await annotateVolume(services, path, {
        checkpoint,
        passwords: options.pdfPasswords,
        signal: options.signal,
        onPhase: (phase, page) => {
          const progress: BatchProgress = { volume: index, of: scriptPaths.length, path, phase };
          if (page) progress.page = page;
          options.onProgress(progress);
        },
      });
    } catch (err) {
      outcome = { status: 'failed', message: messageOf(err) };
    }
    if (outcome.status === 'cancelled') break;
    result.push({ path, outcome });
  }
  return result;
}

const plural = (n: number, one: string, many: string): string => `${n} ${n === 1 ? one : many}`;

export function batchSummary(result: BatchResult): string {
  let annotated = 0;
  let lines = 0;
  let skipped = 0;
  let noMatches = 0;
  let failed = 0;
  for (const { outcome } of result) {
    if (outcome.status === 'annotated') {
      annotated++;
      lines += outcome.added;
    } else if (outcome.status === 'skipped') skipped++;
    else if (outcome.status === 'no-matches') noMatches++;
    else if (outcome.status === 'failed') failed++;
  }
  let summary = `Annotated ${plural(annotated, 'volume', 'volumes')} (${plural(lines, 'source line', 'source lines')})`;
  if (noMatches > 0) summary += `; ${noMatches} had no matching sections`;
  if (skipped > 0) summary += `; ${skipped} skipped`;
  if (failed > 0) summary += `; ${failed} failed`;
  return summary + '.';
}
