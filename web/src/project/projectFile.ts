// Reading a script's sidecar into the window's session, keeping a sidecar
// that could not be read before anything is written over it, and the
// one-time move of pages out of the two older page folders.
import { fs } from '../platform/services';
import {
  absolutizeImages,
  errorMessage,
  folderOfPath,
  pageImagesDirFor,
  parseProject,
  projectPathFor,
  type ProjectFiles,
  type UnreadableSidecar,
} from './project';
import type { ProjectSession } from './session';

/** Copies a file's bytes as they are. */
export type CopyFile = (from: string, to: string) => Promise<void>;

/** The desktop copy: the bytes through the file-system service, never decoded. */
export const desktopCopyFile: CopyFile = async (from, to) => {
  await fs.writeFile(to, await fs.readFile(from));
};

const UNREADABLE_SUFFIX = '.unreadable';

async function freeKeepName(files: Pick<ProjectFiles, 'exists'>, path: string): Promise<string> {
  for (let n = 1; ; n++) {
    const name = path + UNREADABLE_SUFFIX + (n === 1 ? '' : `-${n}`);
    if (!(await files.exists(name))) return name;
  }
}

/** Keeps the unreadable sidecar's bytes beside it; fails (so nothing is written over it) when that fails. */
export async function keepUnreadableSidecar(
  files: Pick<ProjectFiles, 'exists'>,
  sidecar: UnreadableSidecar,
  copyFile: CopyFile = desktopCopyFile,
): Promise<void> {
  try {
    if (!(await files.exists(sidecar.path))) return;
    const target = (await files.exists(sidecar.keepAs)) ? await freeKeepName(files, sidecar.path) : sidecar.keepAs;
    await copyFile(sidecar.path, target);
  } catch (e) {
    throw new Error(`couldn't keep a copy of the unreadable project file ${sidecar.path}: ${errorMessage(e)}`);
  }
}

export const READ_FAILURE_TITLE = "Couldn't read the project file.";

/** A message as a sentence: with its full stop, unless it ends in one of its own. */
function sentence(message: string): string {
  const text = message.trimEnd();
  return /[.!?]["')\]]*$/.test(text) ? text : text + '.';
}

/** The detail of the read-failure notice: the error, and where the unreadable file will be kept, each a sentence. */
export function readFailureDetail(session: ProjectSession, error: unknown): string {
  const kept = session.unreadableSidecar;
  const name = kept ? kept.keepAs.slice(Math.max(kept.keepAs.lastIndexOf('/'), kept.keepAs.lastIndexOf('\\')) + 1) : '';
  return sentence(errorMessage(error)) + (kept ? ` A copy of it will be kept as "${name}" before the pages are saved again.` : '');
}

/** Reads and adopts the script's sidecar; true when one was adopted. */
export async function readProjectFile(
  files: ProjectFiles,
  session: ProjectSession,
  scriptPath: string,
  isCurrent: () => boolean,
): Promise<boolean> {
  const path = projectPathFor(scriptPath);
  if (!(await files.exists(path))) return false;
  const unreadable = async () => {
    const keepAs = await freeKeepName(files, path);
    if (isCurrent()) session.markUnreadableSidecar({ path, keepAs });
  };
  let text: string;
  try {
    text = await files.readFile(path);
  } catch (e) {
    await unreadable().catch(() => {});
    throw e;
  }
  if (!isCurrent()) return false;
  let project;
  try {
    project = parseProject(text);
  } catch (e) {
    await unreadable().catch(() => {});
    throw new Error(`couldn't read ${path}: ${errorMessage(e)}`);
  }
  session.adopt(absolutizeImages(project, folderOfPath(path)));
  return true;
}

// ------------------------------------------------------------------ older page folders

/** The page-image store of a window: the older folders, and copying into the page-images folder. */
export interface PageImageStore {
  legacyRoots(): Promise<string[]>;
  /** One new path, or null for a missing source, per image. */
  copyInto(images: string[], folder: string): Promise<(string | null)[]>;
}

/** The store outside the desktop shell: no older folders, nothing copied. */
export const noPageImages: PageImageStore = {
  legacyRoots: async () => [],
  copyInto: async (images) => images.map(() => null),
};

/**
 * The path with "." and ".." resolved, so a prefix test means what it
 * says; null when ".." would climb above its start.
 */
export function resolveDots(path: string): string | null {
  const parts = path.split(/[\\/]/);
  if (!parts.some((p) => p === '.' || p === '..')) return path;
  const separator = path.includes('/') ? '/' : '\\';
  const out: string[] = [];
  for (let i = 0; i < parts.length; i++) {
    const part = parts[i];
    if (part === '.') continue;
    if (part === '..') {
      // The root ("" before a leading separator, or a drive) stays.
      if (out.length <= 1) return null;
      out.pop();
    } else out.push(part);
  }
  return out.join(separator);
}

const trimSeparators = (folder: string): string => folder.replace(/[\\/]+$/, '');

/** Copies the pages under the older folders into the script's page-images folder and relocates them. */
export async function migrateLegacyImages(args: {
  store: PageImageStore;
  project: ProjectSession;
  scriptPath: string;
  isCurrent: () => boolean;
}): Promise<{ moved: number; missing: number }> {
  const roots = (await args.store.legacyRoots())
    .map(resolveDots)
    .filter((r): r is string => r !== null)
    .map(trimSeparators)
    .filter((r) => r !== '');
  const pages: { id: string; image: string }[] = [];
  for (const page of args.project.project.pages) {
    const image = resolveDots(page.image);
    if (image === null) continue;
    if (roots.some((root) => image.startsWith(root) && /[\\/]/.test(image.charAt(root.length)))) pages.push({ id: page.id, image });
  }
  if (pages.length === 0) return { moved: 0, missing: 0 };
  const copies = await args.store.copyInto(
    pages.map((p) => p.image),
    pageImagesDirFor(args.scriptPath),
  );
  if (!args.isCurrent()) return { moved: 0, missing: 0 };
  const relocated = new Map<string, string>();
  pages.forEach((p, i) => {
    const copy = copies[i];
    if (typeof copy === 'string') relocated.set(p.id, copy);
  });
  args.project.relocateImages(relocated);
  return { moved: relocated.size, missing: pages.length - relocated.size };
}
