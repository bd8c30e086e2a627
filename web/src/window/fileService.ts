// Dialogs and files for the windows: the desktop's native dialogs and file
// system, and the back end's atomic write for every script.
import { writeFileAtomic } from '../platform/commands';
import { fs, openDialog, saveDialog, type DialogFilter, type DirEntry, type OpenDialogOptions, type SaveDialogOptions } from '../platform/services';
import { decodeUtf8Strict } from '../document/codec';
import { joinPath } from '../document/paths';

export const scriptFilter: DialogFilter = { name: 'Quibbet Script', extensions: ['quibbet', 'txt'] };
export const pdfFilter: DialogFilter = { name: 'PDF', extensions: ['pdf'] };
export const wordFilter: DialogFilter = { name: 'Word Document', extensions: ['docx'] };

/** The save filter for a script: ".txt" first when the suggested name is a ".txt" file. */
export function scriptSaveFilter(suggestedName: string): DialogFilter {
  return suggestedName.toLowerCase().endsWith('.txt')
    ? { name: 'Quibbet Script', extensions: ['txt', 'quibbet'] }
    : { name: 'Quibbet Script', extensions: ['quibbet'] };
}

/** What the file service needs of the desktop; tests hand in fakes. */
export interface FilePlatform {
  openDialog(options: OpenDialogOptions): Promise<string | null>;
  saveDialog(options: SaveDialogOptions): Promise<string | null>;
  readFile(path: string): Promise<Uint8Array>;
  writeBinaryFile(path: string, bytes: Uint8Array): Promise<void>;
  writeFileAtomic(path: string, contents: string): Promise<unknown>;
  readDir(path: string): Promise<DirEntry[]>;
  exists(path: string): Promise<boolean>;
}

export const desktopPlatform: FilePlatform = {
  openDialog,
  saveDialog,
  readFile: (path) => fs.readFile(path),
  writeBinaryFile: (path, bytes) => fs.writeFile(path, bytes),
  writeFileAtomic,
  readDir: (path) => fs.readDir(path),
  exists: (path) => fs.exists(path),
};

/**
 * The platform with the read of one file already under way: a window that
 * opens a script at start asks for it as its page starts, and its first read
 * of that path takes this one (a failure shows there, as its own).
 */
export function readingAhead(platform: FilePlatform, path: string): FilePlatform {
  let early: Promise<Uint8Array> | null = platform.readFile(path);
  early.catch(() => {});
  return {
    ...platform,
    readFile(p) {
      if (early === null || p !== path) return platform.readFile(p);
      const taken = early;
      early = null;
      return taken;
    },
  };
}

export interface PickDirectoryOptions {
  title?: string;
  defaultPath?: string;
}

// Every operation is asynchronous also in how it fails: outside the desktop
// shell, or when the bridge refuses, the caller gets a rejected promise.
export class FileService {
  constructor(private readonly platform: FilePlatform = desktopPlatform) {}

  /** The open dialog for one script; the path, or null when cancelled. */
  async pickOpenPath(): Promise<string | null> {
    return this.platform.openDialog({ filters: [scriptFilter] });
  }

  // A script keeps either of its extensions whichever the shown filter lists.
  async pickSavePath(suggestedName: string): Promise<string | null> {
    return this.platform.saveDialog({
      defaultPath: suggestedName,
      filters: [scriptSaveFilter(suggestedName)],
      extensions: [...scriptFilter.extensions],
    });
  }

  async pickExportPath(suggestedName: string): Promise<string | null> {
    return this.platform.saveDialog({ defaultPath: suggestedName, filters: [wordFilter], extensions: [...wordFilter.extensions] });
  }

  async pickDirectory(options: PickDirectoryOptions = {}): Promise<string | null> {
    const request: OpenDialogOptions = { directory: true };
    if (options.title !== undefined) request.title = options.title;
    if (options.defaultPath !== undefined) request.defaultPath = options.defaultPath;
    return this.platform.openDialog(request);
  }

  async pickPdfPath(): Promise<string | null> {
    return this.platform.openDialog({ filters: [pdfFilter] });
  }

  /** The file as text, byte-order mark kept; fails with `NotUtf8Error` for anything but UTF-8. */
  async readFile(path: string): Promise<string> {
    return decodeUtf8Strict(await this.platform.readFile(path), path);
  }

  /** Replaces the file atomically with the text. */
  async writeFile(path: string, text: string): Promise<void> {
    await this.platform.writeFileAtomic(path, text);
  }

  async writeBinaryFile(path: string, bytes: Uint8Array): Promise<void> {
    return this.platform.writeBinaryFile(path, bytes);
  }

  /** The folder's entries that are not folders, as paths. */
  async listDirectory(folder: string): Promise<string[]> {
    const entries = await this.platform.readDir(folder);
    return entries.filter((entry) => !entry.isDirectory).map((entry) => joinPath(folder, entry.name));
  }

  /** Every file below the folder, depth first; symbolic links are neither followed nor listed. */
  async listFilesRecursive(folder: string): Promise<string[]> {
    const found: string[] = [];
    const walk = async (dir: string): Promise<void> => {
      for (const entry of await this.platform.readDir(dir)) {
        if (entry.isSymlink) continue;
        const path = joinPath(dir, entry.name);
        if (entry.isDirectory) await walk(path);
        else if (entry.isFile) found.push(path);
      }
    };
    await walk(folder);
    return found;
  }

  async exists(path: string): Promise<boolean> {
    return this.platform.exists(path);
  }
}
