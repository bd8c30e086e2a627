// An in-memory file service for the series tests: files by path, every call
// recorded, and hooks to fail or change files at chosen moments.
export class FakeFiles {
  readonly files = new Map<string, string>();
  readonly calls: string[] = [];
  /** Paths whose reads fail with this message. */
  readonly unreadable = new Map<string, string>();
  /** Paths whose next write fails with this message. */
  readonly failWrites = new Map<string, string>();
  /** Called before each write resolves; a test may change files here. */
  beforeWrite: ((path: string) => void) | null = null;

  constructor(entries: Record<string, string> = {}) {
    for (const [path, text] of Object.entries(entries)) this.files.set(path, text);
  }

  async readFile(path: string): Promise<string> {
    this.calls.push('read ' + path);
    await Promise.resolve();
    const failure = this.unreadable.get(path);
    if (failure !== undefined) throw new Error(failure);
    const text = this.files.get(path);
    if (text === undefined) throw new Error('No such file: ' + path);
    return text;
  }

  async writeFile(path: string, text: string): Promise<void> {
    this.calls.push('write ' + path);
    await Promise.resolve();
    this.beforeWrite?.(path);
    const failure = this.failWrites.get(path);
    if (failure !== undefined) {
      this.failWrites.delete(path);
      throw new Error(failure);
    }
    this.files.set(path, text);
  }

  async exists(path: string): Promise<boolean> {
    this.calls.push('exists ' + path);
    return this.files.has(path) || [...this.files.keys()].some((p) => p.startsWith(path + '/'));
  }

  /** Files directly in the folder, in insertion order. */
  async listDirectory(folder: string): Promise<string[]> {
    this.calls.push('list ' + folder);
    const base = folder.replace(/[/\\]$/, '') + '/';
    return [...this.files.keys()].filter((p) => p.startsWith(base) && !p.slice(base.length).includes('/'));
  }

  /** Every file below the folder, in insertion order. */
  async listFilesRecursive(folder: string): Promise<string[]> {
    this.calls.push('walk ' + folder);
    const base = folder.replace(/[/\\]$/, '') + '/';
    return [...this.files.keys()].filter((p) => p.startsWith(base));
  }
}
