// The page project of one script: its records, the sidecar file that keeps
// them beside the script, and the path rules for the files beside a script.
// Everything here is a pure function of plain data, except `writeProjectFile`.
import type { Rect } from '../platform/commands';

export type { Rect };

export const PROJECT_VERSION = 1;
export const DEFAULT_ORIGIN = 'TL';
/**
 * The most boxes and labels one page may hold. The detector finds at most
 * 300 panels and 300 texts; far beyond that a page is no page but a file
 * that would hold the window up for seconds or minutes, so it is refused.
 */
export const MAX_PAGE_ITEMS = 1000;

export const pageItemCount = (page: Pick<ProjectPage, 'panels' | 'texts' | 'sfx'>): number =>
  page.panels.length + page.texts.length + page.sfx.length;

export const tooManyItems = (count: number): string =>
  `holds ${count} boxes and labels; a page may hold at most ${MAX_PAGE_ITEMS}`;

export type BoxSource = 'detected' | 'manual';

export interface ProjectBox {
  id: string;
  rect: Rect;
  source: BoxSource;
  score?: number;
  ocrText?: string;
}

export interface SfxLabel {
  id: string;
  x: number;
  y: number;
}

export interface DetectStamp {
  threshold: number;
  checkpoint: string;
  at: string;
}

export interface StoredOrder {
  panels: string[];
  texts: string[];
}

export interface ManualOrder {
  panels: boolean;
  texts: boolean;
}

export interface ProjectPage {
  id: string;
  image: string;
  width: number;
  height: number;
  spread: boolean;
  detect?: DetectStamp;
  panels: ProjectBox[];
  texts: ProjectBox[];
  sfx: SfxLabel[];
  order: StoredOrder;
  manualOrder: ManualOrder;
}

export interface PageProject {
  version: number;
  pages: ProjectPage[];
  origin: string;
  pairingOverrides: unknown[];
}

// ------------------------------------------------------------------ ids

export type IdKind = 'page' | 'panel' | 'text' | 'sfx';

let fallbackCounter = 0;

/** A new id: the kind, "-" and a random UUID (time and counter where the web view has no UUID source). */
export function newId(kind: IdKind): string {
  const uuid = globalThis.crypto?.randomUUID?.();
  if (uuid) return `${kind}-${uuid}`;
  fallbackCounter += 1;
  return `${kind}-${Date.now().toString(36)}-${fallbackCounter}`;
}

export function newProject(): PageProject {
  return { version: PROJECT_VERSION, pages: [], origin: DEFAULT_ORIGIN, pairingOverrides: [] };
}

export function newPage(image: string): ProjectPage {
  return {
    id: newId('page'),
    image,
    width: 0,
    height: 0,
    spread: false,
    panels: [],
    texts: [],
    sfx: [],
    order: { panels: [], texts: [] },
    manualOrder: { panels: false, texts: false },
  };
}

// ------------------------------------------------------------------ paths

const SCRIPT_EXTENSION = /\.quibbet$/i;
const SEPARATOR = /[\\/]/;

function scriptStem(script: string): string {
  return script.replace(SCRIPT_EXTENSION, '');
}

/** The sidecar beside a script: "notes.quibbet" gives "notes.quibbet-project", "notes.txt" "notes.txt.quibbet-project". */
export function projectPathFor(script: string): string {
  return scriptStem(script) + '.quibbet-project';
}

/** The folder that PDF pages, phone photos and moved older pages of a script go into. */
export function pageImagesDirFor(script: string): string {
  return scriptStem(script) + ' Page Images';
}

function lastSeparator(path: string): number {
  return Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
}

/** The text before the last separator; "/" when there is none or it is the first character. */
export function folderOfPath(path: string): string {
  const at = lastSeparator(path);
  return at <= 0 ? '/' : path.slice(0, at);
}

function fileNameOfPath(path: string): string {
  return path.slice(lastSeparator(path) + 1);
}

function withoutTrailingSeparator(folder: string): string {
  return SEPARATOR.test(folder.slice(-1)) ? folder.slice(0, -1) : folder;
}

/** Absolute by the platform's rules: a leading separator, or a drive letter and a colon. */
export function isAbsolutePath(path: string): boolean {
  return /^[\\/]/.test(path) || /^[A-Za-z]:/.test(path);
}

const PAGE_IMAGE = /\.(png|jpe?g)$/i;
const fileNameCollator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });

/** The .png, .jpg and .jpeg paths, in natural file-name order (page2 before page10). */
export function filterPageImages(paths: readonly string[]): string[] {
  return paths
    .filter((p) => PAGE_IMAGE.test(p))
    .map((path) => ({ path, name: fileNameOfPath(path) }))
    .sort((a, b) => fileNameCollator.compare(a.name, b.name))
    .map((e) => e.path);
}

/** The script page number of each project page: a spread takes two numbers. */
export function pageNumbers(project: PageProject): number[] {
  const numbers: number[] = [];
  let next = 1;
  for (const page of project.pages) {
    numbers.push(next);
    next += page.spread ? 2 : 1;
  }
  return numbers;
}

function mapImages(project: PageProject, map: (image: string) => string): PageProject {
  return { ...project, pages: project.pages.map((page) => ({ ...page, image: map(page.image) })) };
}

/** Images inside the folder become relative to it; others stay as they are. */
export function relativizeImages(project: PageProject, folder: string): PageProject {
  const base = withoutTrailingSeparator(folder);
  return mapImages(project, (image) =>
    image.startsWith(base) && SEPARATOR.test(image.charAt(base.length)) ? image.slice(base.length + 1) : image,
  );
}

/** Relative images are joined to the folder; absolute ones are kept. */
export function absolutizeImages(project: PageProject, folder: string): PageProject {
  const base = withoutTrailingSeparator(folder);
  return mapImages(project, (image) => (isAbsolutePath(image) ? image : base + '/' + image));
}

// ------------------------------------------------------------------ sidecar text

/** The sidecar text: two-space JSON, members in record order, one final line feed. */
export function serializeProject(project: PageProject): string {
  return JSON.stringify(project, null, 2) + '\n';
}

type Json = Record<string, unknown>;

const isObject = (v: unknown): v is Json => typeof v === 'object' && v !== null;
const isFiniteNumber = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

class ProjectParseError extends Error {}

function fail(message: string): never {
  throw new ProjectParseError(message);
}

function parseRect(v: unknown): Rect | null {
  if (!Array.isArray(v) || v.length !== 4 || !v.every(isFiniteNumber)) return null;
  return [v[0], v[1], v[2], v[3]];
}

function parseBoxes(page: Json, key: 'panels' | 'texts', index: number): ProjectBox[] {
  const value = page[key];
  if (value === undefined) return [];
  if (!Array.isArray(value)) fail(`page ${index} ${key} is not an array`);
  return value.map((element: unknown, i) => {
    const e = isObject(element) ? element : {};
    const rect = parseRect(e.rect);
    if (typeof e.id !== 'string' || rect === null) fail(`page ${index} ${key}[${i}] is malformed`);
    const box: ProjectBox = { id: e.id, rect, source: e.source === 'manual' ? 'manual' : 'detected' };
    if (typeof e.score === 'number') box.score = e.score;
    if (typeof e.ocrText === 'string') box.ocrText = e.ocrText;
    return box;
  });
}

function parseLabels(page: Json, index: number): SfxLabel[] {
  const value = page.sfx;
  if (value === undefined) return [];
  if (!Array.isArray(value)) fail(`page ${index} sfx is not an array`);
  return value.map((element: unknown, i) => {
    const e = isObject(element) ? element : {};
    if (typeof e.id !== 'string' || !isFiniteNumber(e.x) || !isFiniteNumber(e.y)) fail(`page ${index} sfx[${i}] is malformed`);
    return { id: e.id, x: e.x, y: e.y };
  });
}

const textsOf = (v: unknown): string[] => (Array.isArray(v) ? v.filter((e): e is string => typeof e === 'string') : []);

function checkPageHead(value: unknown, index: number): asserts value is Json & { id: string; image: string } {
  if (!isObject(value)) fail(`page ${index} is not an object`);
  if (typeof value.id !== 'string' || typeof value.image !== 'string') fail(`page ${index} is missing id/image`);
}

function parseStamp(d: unknown): DetectStamp | undefined {
  if (!isObject(d) || typeof d.threshold !== 'number') return undefined;
  return {
    threshold: d.threshold,
    checkpoint: typeof d.checkpoint === 'string' ? d.checkpoint : '',
    at: typeof d.at === 'string' ? d.at : '',
  };
}

/** A page whose head was checked and whose box and label lists were read. */
function parsePage(value: Json & { id: string; image: string }, lists: Pick<ProjectPage, 'panels' | 'texts' | 'sfx'>): ProjectPage {
  const detect = parseStamp(value.detect);
  const order = isObject(value.order) ? value.order : {};
  const manual = isObject(value.manualOrder) ? value.manualOrder : {};
  return {
    id: value.id,
    image: value.image,
    width: isFiniteNumber(value.width) ? value.width : 0,
    height: isFiniteNumber(value.height) ? value.height : 0,
    spread: value.spread === true,
    ...(detect ? { detect } : {}),
    panels: lists.panels,
    texts: lists.texts,
    sfx: lists.sfx,
    order: { panels: textsOf(order.panels), texts: textsOf(order.texts) },
    manualOrder: { panels: manual.panels === true, texts: manual.texts === true },
  };
}

/** Reads a sidecar text; fails at the first fault with a message that names it. */
export function parseProject(text: string): PageProject {
  const body = text.charCodeAt(0) === 0xfeff ? text.slice(1) : text;
  let root: unknown;
  try {
    root = JSON.parse(body);
  } catch (e) {
    throw new ProjectParseError('project file is not valid JSON: ' + (e instanceof Error ? e.message : String(e)));
  }
  if (!isObject(root)) fail('project file is not a JSON object');
  if (root.version !== PROJECT_VERSION) {
    fail(`unsupported project version ${String(JSON.stringify(root.version))} (this quibbet reads version ${PROJECT_VERSION})`);
  }
  if (!Array.isArray(root.pages)) fail('project file has no pages array');
  // Each check runs over every page before the next one, so the earliest
  // failing check is the one reported.
  const raw: unknown[] = root.pages;
  raw.forEach(checkPageHead);
  const heads = raw as (Json & { id: string; image: string })[];
  const boxes = heads.map((page, index) => ({
    panels: parseBoxes(page, 'panels', index),
    texts: parseBoxes(page, 'texts', index),
  }));
  const labels = heads.map((page, index) => parseLabels(page, index));
  const pages = heads.map((page, index) => parsePage(page, { ...boxes[index], sfx: labels[index] }));
  pages.forEach((page, index) => {
    const count = pageItemCount(page);
    if (count > MAX_PAGE_ITEMS) fail(`page ${index} ${tooManyItems(count)}`);
  });
  return {
    version: PROJECT_VERSION,
    pages,
    origin: typeof root.origin === 'string' && root.origin !== '' ? root.origin : DEFAULT_ORIGIN,
    pairingOverrides: [],
  };
}

// ------------------------------------------------------------------ writing

/** What the sidecar reader and writers need of the window's file service. */
export interface ProjectFiles {
  /** Strict UTF-8 text; fails with the read's error or a not-UTF-8 error. */
  readFile(path: string): Promise<string>;
  /** Replaces the file atomically. */
  writeFile(path: string, text: string): Promise<void>;
  exists(path: string): Promise<boolean>;
}

/** A sidecar whose read failed, and the name its bytes are kept under before it is first written over. */
export interface UnreadableSidecar {
  path: string;
  keepAs: string;
}

export function errorMessage(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === 'string') return error;
  return String(JSON.stringify(error));
}

/** Writes the sidecar beside the script; a project without pages is never written. */
export async function writeProjectFile(
  files: Pick<ProjectFiles, 'writeFile'>,
  project: PageProject,
  scriptPath: string,
): Promise<void> {
  if (project.pages.length === 0) return;
  const path = projectPathFor(scriptPath);
  const text = serializeProject(relativizeImages(project, folderOfPath(path)));
  try {
    await files.writeFile(path, text);
  } catch (e) {
    throw new Error(`couldn't write the project file ${path}: ${errorMessage(e)}`);
  }
}
