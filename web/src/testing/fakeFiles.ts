// A file service for tests whose operations the test can hold and release by hand.
import { decodeUtf8Strict } from '../document/codec';
import type { SessionFileService } from '../document/documentSession';

export type FileOp = 'pickOpen' | 'pickSave' | 'read' | 'write' | 'exists';

export interface HeldOp {
  op: FileOp;
  path: string;
  /** Runs the operation now and settles its promise with the result. */
  release(): void;
  /** Settles its promise with this failure instead. */
  fail(reason: unknown): void;
}

export class FakeFiles implements SessionFileService {
  /** Files on disk as raw text; a value of `Uint8Array` is read through the strict decoder. */
  readonly disk = new Map<string, string | Uint8Array>();
  readonly writes: { path: string; text: string }[] = [];
  readonly held: HeldOp[] = [];
  readonly holding = new Set<FileOp>();
  readonly failing = new Map<FileOp, unknown>();
  openAnswer: string | null = null;
  saveAnswer: string | null = null;
  folderAnswer: string | null = null;
  pdfAnswer: string | null = null;
  readonly suggestions: string[] = [];

  pickOpenPath(): Promise<string | null> {
    return this.run('pickOpen', '', () => this.openAnswer);
  }

  pickSavePath(suggestedName: string): Promise<string | null> {
    this.suggestions.push(suggestedName);
    return this.run('pickSave', suggestedName, () => this.saveAnswer);
  }

  readFile(path: string): Promise<string> {
    return this.run('read', path, () => {
      const stored = this.disk.get(path);
      if (stored === undefined) throw `no such file: ${path}`;
      return typeof stored === 'string' ? stored : decodeUtf8Strict(stored, path);
    });
  }

  writeFile(path: string, text: string): Promise<void> {
    return this.run('write', path, () => {
      this.disk.set(path, text);
      this.writes.push({ path, text });
    });
  }

  async pickDirectory(): Promise<string | null> {
    return this.folderAnswer;
  }

  async pickPdfPath(): Promise<string | null> {
    return this.pdfAnswer;
  }

  /** The files directly inside the folder, in name order. */
  async listDirectory(folder: string): Promise<string[]> {
    const base = folder.replace(/[\\/]$/, '') + '/';
    return [...this.disk.keys()].filter((p) => p.startsWith(base) && !p.slice(base.length).includes('/')).sort();
  }

  exists(path: string): Promise<boolean> {
    return this.run('exists', path, () => this.disk.has(path));
  }

  /** The one held operation of that kind (the oldest), taken off the list. */
  take(op: FileOp): HeldOp {
    const at = this.held.findIndex((h) => h.op === op);
    if (at < 0) throw new Error(`no held ${op}`);
    return this.held.splice(at, 1)[0];
  }

  private run<T>(op: FileOp, path: string, act: () => T): Promise<T> {
    const failure = this.failing.get(op);
    const perform = () => {
      if (this.failing.has(op)) throw failure;
      return act();
    };
    if (!this.holding.has(op)) return Promise.resolve().then(perform);
    return new Promise<T>((resolve, reject) => {
      this.held.push({
        op,
        path,
        release: () => {
          try {
            resolve(perform());
          } catch (e) {
            reject(e);
          }
        },
        fail: reject,
      });
    });
  }
}

/** Lets every pending promise callback run. */
export async function flush(): Promise<void> {
  for (let i = 0; i < 20; i++) await Promise.resolve();
}
