// The journal files: one folder per document under "recovery" in the
// app-data folder, each holding "journal.json", written atomically.
import { createText } from '../platform/bridge';
import { writeFileAtomic } from '../platform/commands';
import { fs, paths, type DirEntry } from '../platform/services';
import type { TextVersion } from '../document/buffers';

/** What a journal says about its document. */
export interface JournalHead {
  docId: string;
  path: string | null;
  title: string;
  updatedAt: number;
}

/** A valid journal found on disk, with the file it was read from. */
export interface RecoveryEntry extends JournalHead {
  file: string;
}

/** A journal's contents: a text, or a version of one that is read a chunk at a time. */
export type JournalContents = string | Pick<TextVersion, 'length' | 'slice'>;

export interface RecoveryStore {
  writeJournal(entry: JournalHead, contents: JournalContents): Promise<void>;
  /**
   * Removes the store's own files of a document's folder, and the folder once
   * nothing else is in it. `folders` are the document folders as
   * `listDocumentIds` answered them, when the caller has just listed them;
   * without them the recovery folder is listed afresh.
   */
  purge(docId: string, folders?: readonly string[]): Promise<void>;
  listEntries(): Promise<RecoveryEntry[]>;
  read(entry: RecoveryEntry): Promise<string>;
  listDocumentIds(): Promise<string[]>;
  /**
   * True when the recovery folder is a plain folder, not reached through a
   * link: only then may folders without a journal be taken for the store's.
   */
  rootIsPlainFolder(): Promise<boolean>;
}

/** The file operations the store needs; the desktop services by default. */
export interface RecoveryFiles {
  appDataDir(): Promise<string>;
  exists(path: string): Promise<boolean>;
  mkdir(path: string, recursive: boolean): Promise<void>;
  remove(path: string, recursive: boolean): Promise<void>;
  readDir(path: string): Promise<DirEntry[]>;
  /**
   * A journal's text: at most `JOURNAL_READ_LIMIT` bytes of JSON, never read
   * through a link at the file or at its folder, nor from a file that has
   * another name (a hard link to a file elsewhere).
   */
  readJournal(path: string): Promise<string>;
  /** Writes the parts, joined, through the atomic write. */
  writeFileAtomic(path: string, parts: readonly string[]): Promise<unknown>;
}

export const JOURNAL_FILE = 'journal.json';

/** The journal and the temporary files its atomic write leaves after a crash. */
export function isStoreFile(name: string): boolean {
  return name === JOURNAL_FILE || /^\.journal\.json\.tmp\.\d+\.\d+$/.test(name);
}

/**
 * The largest script the window opens: the file service reads no file of
 * more bytes whole (the back end's whole-file limit, 1 GiB).
 */
export const SCRIPT_READ_LIMIT = 2 ** 30;

/**
 * The longest path a journal may carry, in bytes of UTF-8: the system's
 * longest path. A document of a longer path can be neither opened nor saved,
 * so the store never writes one.
 */
export const JOURNAL_PATH_LIMIT = 4096;

/**
 * The longest title a journal may carry, in bytes of UTF-8: a file name's
 * longest, as a title is "Untitled" or the file name of the document's path.
 */
export const JOURNAL_TITLE_LIMIT = 255;

/**
 * Room for a journal's head: its member names and `updatedAt`, a path of
 * `JOURNAL_PATH_LIMIT` bytes, and a title and `docId` of a file name's
 * longest (255 bytes each), even with every byte written as a six-character
 * escape: under 28 KiB.
 */
export const JOURNAL_HEAD_ROOM = 2 ** 16;

/**
 * The most bytes a journal is read with: the largest script plus its head.
 * The escapes of the contents are not counted beyond that (a line break or
 * a quote takes two bytes, another control character six), so that reading
 * a journal never costs more than opening the largest script does; a
 * journal past it is as good as none, like one that is not JSON.
 */
export const JOURNAL_READ_LIMIT = SCRIPT_READ_LIMIT + JOURNAL_HEAD_ROOM;

const desktopFiles: RecoveryFiles = {
  appDataDir: () => paths.appDataDir(),
  exists: (p) => fs.exists(p),
  mkdir: (p, recursive) => fs.mkdir(p, recursive),
  remove: (p, recursive) => fs.remove(p, recursive),
  readDir: (p) => fs.readDir(p),
  readJournal: (p) => fs.readTextFile(p, { limit: JOURNAL_READ_LIMIT, noFollow: true, json: true }),
  writeFileAtomic: (p, parts) => writeFileAtomic(p, parts.length === 1 ? parts[0] : createText(parts)),
};

/**
 * A folder name that stays inside the recovery folder: one plain path
 * component. Journals name the folders that get removed, so nothing else is
 * ever joined into a path.
 */
export function isPlainComponent(name: string): boolean {
  return name !== '' && name !== '.' && name !== '..' && !/[/\\\0]/.test(name);
}

export function joinPath(folder: string, name: string): string {
  return /[/\\]$/.test(folder) ? folder + name : folder + '/' + name;
}

const utf8 = new TextEncoder();

/** True when the text takes at most `limit` bytes of UTF-8. */
function fitsInBytes(text: string, limit: number): boolean {
  // Each UTF-16 unit takes a byte at least: a longer text is never encoded.
  return text.length <= limit && utf8.encode(text).length <= limit;
}

/**
 * The journal's head when the text is a valid journal, else null. A head
 * beyond what the store itself writes (a title or path past its limit) is
 * no journal of the store's.
 */
export function parseJournal(text: string): { head: JournalHead; contents: string } | null {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (typeof value !== 'object' || value === null) return null;
  const j = value as Record<string, unknown>;
  if (typeof j.docId !== 'string' || typeof j.title !== 'string') return null;
  if (j.path !== null && typeof j.path !== 'string') return null;
  if (!fitsInBytes(j.title, JOURNAL_TITLE_LIMIT)) return null;
  if (j.path !== null && !fitsInBytes(j.path as string, JOURNAL_PATH_LIMIT)) return null;
  if (typeof j.updatedAt !== 'number' || !Number.isFinite(j.updatedAt)) return null;
  if (typeof j.contents !== 'string') return null;
  return {
    head: { docId: j.docId, path: j.path as string | null, title: j.title, updatedAt: j.updatedAt },
    contents: j.contents,
  };
}

/** The journal's text: members in a fixed order, no spaces or line breaks. */
export function journalText(entry: JournalHead, contents: string): string {
  return JSON.stringify({
    docId: entry.docId,
    path: entry.path,
    title: entry.title,
    updatedAt: entry.updatedAt,
    contents,
  });
}

/**
 * How many characters of the contents are escaped in one go. Each chunk is
 * also one piece for the bridge, sent in a task of its own: at this size
 * neither the escape nor the send holds the page for more than a few
 * milliseconds.
 */
export const JOURNAL_CHUNK = 1 << 16;

/** Answers once the page has had a turn to handle input and paint. */
export function nextTask(): Promise<void> {
  if (typeof MessageChannel === 'undefined') return new Promise((resolve) => setTimeout(resolve, 0));
  return new Promise((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      channel.port1.close();
      resolve();
    };
    channel.port2.postMessage(null);
  });
}

const isHighSurrogate = (unit: number) => unit >= 0xd800 && unit <= 0xdbff;

/**
 * The parts of `journalText`, in order: the contents are escaped a chunk at
 * a time with `between` awaited before each chunk, so a long script never
 * holds the page for long. Joined, they are exactly `journalText`.
 */
export async function journalParts(
  entry: JournalHead,
  contents: JournalContents,
  between: () => Promise<void> = nextTask,
): Promise<string[]> {
  const length = contents.length;
  if (length <= JOURNAL_CHUNK) return [journalText(entry, contents.slice(0, length))];
  // The text of the head ends in "contents":""}: keep it up to the opening quote.
  const parts = [journalText(entry, '').slice(0, -2)];
  for (let start = 0; start < length; ) {
    await between();
    let end = Math.min(start + JOURNAL_CHUNK, length);
    let chunk = contents.slice(start, end);
    // The halves of a surrogate pair are one character to JSON: never apart.
    if (end < length && isHighSurrogate(chunk.charCodeAt(chunk.length - 1))) {
      end -= 1;
      chunk = chunk.slice(0, -1);
    }
    parts.push(JSON.stringify(chunk).slice(1, -1));
    start = end;
  }
  parts.push('"}');
  return parts;
}

export function createRecoveryStore(
  files: RecoveryFiles = desktopFiles,
  between: () => Promise<void> = nextTask,
): RecoveryStore {
  let rootPromise: Promise<string> | null = null;
  const root = () => (rootPromise ??= files.appDataDir().then((dir) => joinPath(dir, 'recovery')));

  async function folderOf(docId: string): Promise<string> {
    if (!isPlainComponent(docId)) throw new Error(`not a recovery folder name: ${JSON.stringify(docId)}`);
    return joinPath(await root(), docId);
  }

  async function folders(): Promise<DirEntry[]> {
    const dir = await root();
    if (!(await files.exists(dir))) return [];
    const entries = await files.readDir(dir);
    // A link is never taken for a document's folder: removing through it
    // could reach anything.
    return entries.filter((e) => e.isDirectory && !e.isSymlink && isPlainComponent(e.name));
  }

  /** A journal is valid only in the folder its own id names. */
  function validIn(text: string, folderName: string) {
    const journal = parseJournal(text);
    return journal && journal.head.docId === folderName ? journal : null;
  }

  const documentIds = async () => (await folders()).map((f) => f.name);

  return {
    async writeJournal(entry, contents) {
      const folder = await folderOf(entry.docId);
      // The folder is made while the text is built; the write waits for both.
      const [, parts] = await Promise.all([files.mkdir(folder, true), journalParts(entry, contents, between)]);
      await files.writeFileAtomic(joinPath(folder, JOURNAL_FILE), parts);
    },

    // The one removal rule, for the sweep and the offer alike: the store's
    // own files go, the folder only once nothing else is left in it, and
    // nothing is ever removed through a link.
    async purge(docId, listed) {
      const folder = await folderOf(docId);
      // Only a plain folder of the recovery folder's listing: never a link.
      if (!(listed ?? (await documentIds())).includes(docId)) return;
      let othersLeft = false;
      for (const entry of await files.readDir(folder)) {
        if (entry.isFile && !entry.isSymlink && isStoreFile(entry.name)) await files.remove(joinPath(folder, entry.name), false);
        else othersLeft = true;
      }
      if (othersLeft) return;
      // Emptied: the folder goes too. The removal refuses a folder that
      // something came into since it was listed, and that folder stays.
      try {
        await files.remove(folder, false);
      } catch (error) {
        if ((await files.readDir(folder)).length === 0) throw error;
      }
    },

    async listEntries() {
      const dir = await root();
      const found: RecoveryEntry[] = [];
      for (const folder of await folders()) {
        const file = joinPath(joinPath(dir, folder.name), JOURNAL_FILE);
        let text: string;
        try {
          text = await files.readJournal(file);
        } catch {
          continue;
        }
        const journal = validIn(text, folder.name);
        if (journal) found.push({ ...journal.head, file });
      }
      return found;
    },

    async read(entry) {
      let journal = null;
      try {
        journal = validIn(await files.readJournal(entry.file), entry.docId);
      } catch {
        journal = null;
      }
      if (!journal) throw new Error('recovery artifact unreadable: ' + entry.file);
      return journal.contents;
    },

    listDocumentIds: documentIds,

    async rootIsPlainFolder() {
      const rootEntry = (await files.readDir(await files.appDataDir())).find((e) => e.name === 'recovery');
      return !!rootEntry && rootEntry.isDirectory && !rootEntry.isSymlink;
    },
  };
}
