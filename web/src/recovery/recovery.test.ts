import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { describe, expect, it, vi } from 'vitest';
import { RecoveryController } from './controller';
import { confirmRecovery, offerRecovery, recoveryQuestion, restoreIntoWindow, runOrphanSweep, runStartupScan } from './scan';
import { createRecoveryStore, JOURNAL_CHUNK, JOURNAL_READ_LIMIT, journalText, type RecoveryFiles } from './store';
import { fs, paths, type DirEntry } from '../platform/services';
import { Text } from '@codemirror/state';
import { textVersion } from '../document/buffers';
import { flushPromises, ManualScheduler } from '../testing/manualScheduler';

/** An in-memory folder tree under "/data". */
class MemoryFiles implements RecoveryFiles {
  files = new Map<string, string>();
  dirs = new Set<string>(['/data']);
  /** Links to folders. */
  links = new Set<string>();
  /** Links to files, with what they point at. */
  fileLinks = new Map<string, string>();
  /** Folders that cannot be listed or read in (as a folder of mode 000 is for a user other than root). */
  unreadable = new Set<string>();
  /** Files whose read fails, with the reason the file service gives. */
  refusedReads = new Map<string, string>();
  failWrites = false;
  removed: string[] = [];
  async appDataDir() {
    return '/data';
  }
  async exists(p: string) {
    return this.files.has(p) || this.dirs.has(p) || this.links.has(p) || this.fileLinks.has(p);
  }
  async mkdir(p: string) {
    const parts = p.split('/');
    for (let i = 2; i <= parts.length; i++) this.dirs.add(parts.slice(0, i).join('/'));
  }
  async remove(p: string, recursive: boolean) {
    if (this.unreadable.has(p.slice(0, p.lastIndexOf('/')))) throw new Error(`cannot remove ${p}: Permission denied`);
    if (!recursive && this.dirs.has(p) && (await this.readDir(p)).length > 0) throw new Error(`cannot remove ${p}: Directory not empty`);
    this.removed.push(p);
    for (const f of [...this.files.keys()]) if (f === p || f.startsWith(p + '/')) this.files.delete(f);
    for (const d of [...this.dirs]) if (d === p || d.startsWith(p + '/')) this.dirs.delete(d);
    this.links.delete(p);
    this.fileLinks.delete(p);
  }
  async readDir(p: string): Promise<DirEntry[]> {
    if (this.unreadable.has(p)) throw new Error(`cannot list ${p}: Permission denied`);
    const names = new Map<string, DirEntry>();
    const child = (full: string) => (full.startsWith(p + '/') ? full.slice(p.length + 1).split('/')[0] : null);
    for (const d of this.dirs) {
      const n = child(d);
      if (n) names.set(n, { name: n, isDirectory: true, isFile: false, isSymlink: false });
    }
    for (const f of this.files.keys()) {
      const n = child(f);
      if (n && !names.has(n)) names.set(n, { name: n, isDirectory: false, isFile: true, isSymlink: false });
    }
    for (const l of this.links) {
      const n = child(l);
      if (n) names.set(n, { name: n, isDirectory: true, isFile: false, isSymlink: true });
    }
    for (const l of this.fileLinks.keys()) {
      const n = child(l);
      if (n) names.set(n, { name: n, isDirectory: false, isFile: false, isSymlink: true });
    }
    return [...names.values()];
  }
  /** As the file service reads with `noFollow`: never through a link at the file or its folder. */
  async readJournal(p: string) {
    const folder = p.slice(0, p.lastIndexOf('/'));
    if (this.unreadable.has(folder)) throw new Error(`cannot read ${p}: Permission denied`);
    if (this.links.has(folder)) throw new Error(`cannot read ${p}: its folder is a symbolic link, which is not followed`);
    if (this.fileLinks.has(p)) throw new Error(`cannot read ${p}: it is a symbolic link, which is not followed`);
    const refused = this.refusedReads.get(p);
    if (refused !== undefined) throw new Error(`cannot read ${p}: ${refused}`);
    const text = this.files.get(p);
    if (text === undefined) throw new Error(`no such file: ${p}`);
    return text;
  }
  async writeFileAtomic(p: string, parts: readonly string[]) {
    if (this.failWrites) throw new Error('disk full');
    this.files.set(p, parts.join(''));
  }
  journal(docId: string, path: string | null, title: string, updatedAt: number, contents: string) {
    this.dirs.add(`/data/recovery/${docId}`);
    this.dirs.add('/data/recovery');
    this.files.set(`/data/recovery/${docId}/journal.json`, journalText({ docId, path, title, updatedAt }, contents));
  }
}

/** What the recovery folder holds, folders and files, by their paths within it. */
const leftInRecovery = (files: MemoryFiles) =>
  [...files.dirs, ...files.files.keys()].filter((p) => p.startsWith('/data/recovery/')).map((p) => p.slice(15)).sort();

const bridgeSource = readFileSync(
  fileURLToPath(new URL('../../../src/platform/bridge_script.js', import.meta.url)),
  'utf8',
);

/**
 * The files above, written through the page's bridge to a fake shell that
 * gathers a large text's pieces and takes the call that names them, as the
 * shell does.
 */
class BridgedFiles extends MemoryFiles {
  pieces = 0;
  /** Every file's text the shell wrote, in order. */
  writes: string[] = [];
  private readonly bridge: {
    invoke(name: string, args: unknown): Promise<unknown>;
    Text: new (parts: readonly string[]) => unknown;
  };

  constructor() {
    super();
    const pending = new Map<number, string[]>();
    const port = {
      postMessage: (message: string | { text: number; index: number; piece: string }) => {
        if (typeof message !== 'string') {
          const pieces = message.index === 0 ? [] : pending.get(message.text);
          if (!pieces || pieces.length !== message.index) return Promise.resolve(JSON.stringify({ err: 'malformed' }));
          pieces.push(message.piece);
          pending.set(message.text, pieces);
          this.pieces += 1;
          return Promise.resolve(JSON.stringify({ ok: null }));
        }
        const call = JSON.parse(message);
        const args = { ...call.args };
        for (const [name, ref] of Object.entries<{ id: number; pieces: number }>(call.texts ?? {})) {
          const pieces = pending.get(ref.id)!;
          pending.delete(ref.id);
          if (pieces.length !== ref.pieces) return Promise.resolve(JSON.stringify({ err: 'malformed' }));
          args[name] = pieces.join('');
        }
        if (call.name !== 'write_file_atomic') return Promise.resolve(JSON.stringify({ err: 'refused' }));
        this.files.set(args.path, args.contents);
        this.writes.push(args.contents);
        return Promise.resolve(JSON.stringify({ ok: null }));
      },
    };
    const page: Record<string, unknown> = { webkit: { messageHandlers: { quibbet: port } } };
    new Function('window', 'location', bridgeSource)(page, { protocol: 'quibbet:' });
    this.bridge = page.__quibbet as BridgedFiles['bridge'];
  }

  override async writeFileAtomic(p: string, parts: readonly string[]) {
    await this.bridge.invoke('write_file_atomic', { path: p, contents: new this.bridge.Text(parts) });
  }
}

function setup(policy?: { debounceMs?: number; maxWaitMs?: number }) {
  const files = new MemoryFiles();
  const store = createRecoveryStore(files);
  const scheduler = new ManualScheduler();
  let text = '';
  const listeners = new Set<() => void>();
  const identity = { docId: 'doc-1', path: null as string | null, title: 'Untitled' };
  const errors: unknown[] = [];
  /** The failed writes the controller told of. */
  const told: unknown[] = [];
  const controller = new RecoveryController({
    buffer: {
      onChange(l) {
        listeners.add(l);
        return () => listeners.delete(l);
      },
      getText: () => text,
    },
    store,
    scheduler,
    identity: () => ({ ...identity }),
    onError: (e) => errors.push(e),
    onWriteFailed: (e) => told.push(e),
    policy,
  });
  const type = (next: string) => {
    text = next;
    listeners.forEach((l) => l());
  };
  const written = () => files.files.get(`/data/recovery/${identity.docId}/journal.json`);
  /** Every folder and file left under the recovery folder. */
  const left = () => leftInRecovery(files);
  return { files, store, scheduler, controller, type, identity, errors, told, written, left };
}

describe('RecoveryController timing', () => {
  it('writes 1.5 s after the last change of a burst', async () => {
    const t = setup();
    t.type('a');
    await t.scheduler.advance(1000);
    t.type('ab');
    await t.scheduler.advance(1499);
    expect(t.written()).toBeUndefined();
    await t.scheduler.advance(1);
    expect(JSON.parse(t.written()!)).toEqual({ docId: 'doc-1', path: null, title: 'Untitled', updatedAt: 2500, contents: 'ab' });
  });

  it('writes at most 10 s after the first change while typing never pauses', async () => {
    const t = setup();
    const writes: number[] = [];
    const write = t.store.writeJournal.bind(t.store);
    t.store.writeJournal = async (entry, contents) => {
      writes.push(entry.updatedAt);
      return write(entry, contents);
    };
    for (let ms = 0; ms < 25000; ms += 1000) {
      t.type('x'.repeat(ms / 1000 + 1));
      await t.scheduler.advance(1000);
    }
    // First at 10 s, then 10 s after the first change that followed it.
    expect(writes).toEqual([10000, 20000]);
    await t.scheduler.advance(1500);
    expect(writes).toEqual([10000, 20000, 25500]);
  });

  it('writes nothing when a burst ends on the text last journalled', async () => {
    const t = setup();
    t.type('a');
    await t.scheduler.advance(1500);
    const spy = vi.spyOn(t.files, 'writeFileAtomic');
    t.type('ab');
    t.type('a');
    await t.scheduler.advance(1500);
    expect(spy).not.toHaveBeenCalled();
  });

  it('flush writes at once, even an empty untitled document, and only once for the same text', async () => {
    const t = setup();
    await t.controller.flush();
    expect(JSON.parse(t.written()!).contents).toBe('');
    const spy = vi.spyOn(t.files, 'writeFileAtomic');
    await t.controller.flush();
    expect(spy).not.toHaveBeenCalled();
  });

  it('retire removes the journal and never writes again', async () => {
    const t = setup();
    t.type('a');
    await t.controller.flush();
    await t.controller.retire();
    expect(t.written()).toBeUndefined();
    t.type('ab');
    await t.scheduler.advance(20000);
    await t.controller.flush();
    expect(t.written()).toBeUndefined();
  });

  it('a document change drops the old journal and pending changes; the next change writes the new one', async () => {
    const t = setup();
    t.type('old');
    await t.controller.flush();
    t.type('old+');
    t.identity.docId = 'doc-2';
    t.controller.documentChanged();
    await t.scheduler.advance(20000);
    expect(t.files.files.has('/data/recovery/doc-1/journal.json')).toBe(false);
    expect(t.written()).toBeUndefined();
    t.type('old+');
    await t.scheduler.advance(1500);
    expect(JSON.parse(t.written()!).contents).toBe('old+');
  });

  it('a failed write is reported and the queue goes on', async () => {
    const t = setup();
    t.files.failWrites = true;
    t.type('a');
    await t.controller.flush();
    expect(t.errors).toHaveLength(1);
    t.files.failWrites = false;
    await t.controller.flush();
    expect(JSON.parse(t.written()!).contents).toBe('a');
  });

  it('tells of a failed write once, and again only after a write succeeded in between; typing still schedules writes', async () => {
    const t = setup();
    const attempts = vi.spyOn(t.store, 'writeJournal');
    const makeFolder = t.files.mkdir.bind(t.files);
    let folderFails = false;
    t.files.mkdir = async (p) => {
      if (folderFails) throw new Error(`cannot make ${p}: Not a directory`);
      return makeFolder(p);
    };
    // Each step types, lets the burst's write run, and sees how many failures were told in all.
    const steps: [text: string, failure: 'folder' | 'file' | null, told: number][] = [
      ['a', 'folder', 1],
      ['ab', 'file', 1],
      ['abc', null, 1],
      ['abcd', 'file', 2],
      ['abcde', 'folder', 2],
    ];
    for (const [text, failure, told] of steps) {
      folderFails = failure === 'folder';
      t.files.failWrites = failure === 'file';
      t.type(text);
      await t.scheduler.advance(1500);
      await t.controller.whenIdle();
      expect({ text, told: t.told.length }).toEqual({ text, told });
    }
    expect(attempts).toHaveBeenCalledTimes(steps.length);
    expect(t.errors).toHaveLength(4);
    expect(t.told).toEqual([t.errors[0], t.errors[2]]);
    expect(t.told).toEqual([new Error('cannot make /data/recovery/doc-1: Not a directory'), new Error('disk full')]);
    expect(JSON.parse(t.written()!).contents).toBe('abc');
  });

  it('tells nothing of a failed removal', async () => {
    const t = setup();
    t.type('a');
    await t.controller.flush();
    t.files.unreadable.add('/data/recovery/doc-1');
    t.identity.docId = 'doc-2';
    t.controller.documentChanged();
    await t.controller.whenIdle();
    expect(t.errors).toHaveLength(1);
    expect(t.told).toEqual([]);
  });

  it.each(['retire', 'destroy'] as const)('tells nothing of a write that fails once the window is gone (%s)', async (end) => {
    const t = setup();
    let fail: (() => void) | undefined;
    t.files.writeFileAtomic = () => new Promise((_, reject) => (fail = () => reject(new Error('disk full'))));
    t.type('a');
    const writing = t.controller.flush();
    while (!fail) await flushPromises();
    t.controller[end]();
    fail();
    await writing;
    await t.controller.whenIdle();
    expect(t.errors).toEqual([new Error('disk full')]);
    expect(t.told).toEqual([]);
  });

  it.each([
    ['joined on the page', () => new MemoryFiles()],
    ['sent to the shell in pieces', () => new BridgedFiles()],
  ])('the journal written after a burst of edits equals the document, %s', async (_, makeFiles) => {
    const files = makeFiles();
    const scheduler = new ManualScheduler();
    const listeners = new Set<() => void>();
    // An editor's document longer than a chunk, changed in place as typing changes it.
    let doc = Text.of(Array.from({ length: 9000 }, (_, i) => `\t\tLine ${i}: "quoted" \\ text 漢字 😀`));
    const controller = new RecoveryController({
      buffer: {
        onChange: (l) => (listeners.add(l), () => listeners.delete(l)),
        getText: () => {
          throw new Error('the whole text is never built');
        },
        version: () => textVersion(doc),
      },
      store: createRecoveryStore(files, async () => {}),
      scheduler,
      identity: () => ({ docId: 'd', path: null, title: 'Untitled' }),
      onError: (e) => {
        throw e;
      },
    });
    let seed = 3;
    const rnd = () => ((seed = (seed * 1664525 + 1013904223) >>> 0) / 0x100000000);
    const written = async () => {
      await controller.whenIdle();
      return JSON.parse(files.files.get('/data/recovery/d/journal.json')!).contents;
    };
    for (let burst = 0; burst < 3; burst++) {
      for (let i = 0; i < 40; i++) {
        const from = Math.floor(rnd() * doc.length);
        const to = rnd() < 0.3 ? Math.min(doc.length, from + Math.floor(rnd() * 50)) : from;
        doc = doc.replace(from, to, Text.of(rnd() < 0.1 ? ['', ''] : [['x', '😀', '"', '\\'][Math.floor(rnd() * 4)]]));
        listeners.forEach((l) => l());
        await scheduler.advance(100);
      }
      await scheduler.advance(1500);
      expect((await written()) === doc.toString()).toBe(true);
      // A burst that keeps the length: one character typed over another.
      const at = Math.floor(rnd() * (doc.length - 1));
      doc = doc.replace(at, at + 1, Text.of([doc.sliceString(at, at + 1) === 'q' ? 'r' : 'q']));
      listeners.forEach((l) => l());
      await scheduler.advance(1500);
      expect((await written()) === doc.toString()).toBe(true);
    }
    expect(doc.length).toBeGreaterThan(JOURNAL_CHUNK);
    if (files instanceof BridgedFiles) expect(files.pieces).toBeGreaterThan(1);
  });

  it('a write asked for while one is still being sent follows it whole: the file is never a mix', async () => {
    const files = new BridgedFiles();
    const scheduler = new ManualScheduler();
    const listeners = new Set<() => void>();
    const line = (n: number) => `\t\tLine ${n}: text 漢字 😀`;
    let doc = Text.of(Array.from({ length: 12000 }, (_, i) => line(i)));
    const versions = [doc.toString()];
    const controller = new RecoveryController({
      buffer: { onChange: (l) => (listeners.add(l), () => listeners.delete(l)), getText: () => doc.toString() },
      store: createRecoveryStore(files),
      scheduler,
      identity: () => ({ docId: 'd', path: null, title: 'Untitled' }),
      onError: (e) => {
        throw e;
      },
    });
    const first = controller.flush();
    // The first text is on its way, a piece at a time, when the document changes.
    while (files.pieces < 2) await new Promise((resolve) => setTimeout(resolve, 0));
    doc = doc.replace(0, 0, Text.of(['edited ']));
    versions.push(doc.toString());
    listeners.forEach((l) => l());
    const second = controller.flush();
    await Promise.all([first, second]);
    const contents = files.writes.map((text) => JSON.parse(text).contents);
    expect(contents.map((c) => versions.indexOf(c))).toEqual([0, 1]);
    expect(JSON.parse(files.files.get('/data/recovery/d/journal.json')!).contents === versions[1]).toBe(true);
  });

  it('destroy stops watching and leaves the journal', async () => {
    const t = setup();
    t.type('a');
    await t.controller.flush();
    t.controller.destroy();
    t.type('ab');
    await t.scheduler.advance(20000);
    expect(JSON.parse(t.written()!).contents).toBe('a');
  });
});

describe('RecoveryStore', () => {
  it.each([
    ['an empty object', '{}'],
    ['null', 'null'],
    ['a non-finite time', '{"docId":"a","path":null,"title":"t","updatedAt":"1","contents":""}'],
    ['a numeric path', '{"docId":"a","path":3,"title":"t","updatedAt":1,"contents":""}'],
    ['missing contents', '{"docId":"a","path":null,"title":"t","updatedAt":1}'],
    ['an id that is not its folder', '{"docId":"b","path":null,"title":"t","updatedAt":1,"contents":""}'],
    ['an id that climbs out', '{"docId":"../a","path":null,"title":"t","updatedAt":1,"contents":""}'],
    ['not JSON', '{"docId":'],
  ])('ignores a journal holding %s', async (_, text) => {
    const files = new MemoryFiles();
    files.dirs.add('/data/recovery');
    files.dirs.add('/data/recovery/a');
    files.files.set('/data/recovery/a/journal.json', text);
    expect(await createRecoveryStore(files).listEntries()).toEqual([]);
  });

  it('writes the journal text exactly, a chunk at a time however long the contents', async () => {
    const C = JOURNAL_CHUNK;
    const escapes = '"\\/\b\f\n\r\t\0\u001f\u007f\u2028\u2029\ufeff漢😀';
    const fill = (n: number) => escapes.repeat(Math.ceil(n / escapes.length)).slice(0, n);
    const rows: [string, string][] = [
      ['short', escapes],
      ['one chunk exactly', fill(C)],
      ['a pair across the chunk boundary', 'x'.repeat(C - 1) + '😀' + fill(100)],
      ['a lone high half before the boundary', 'x'.repeat(C - 1) + '\ud800a'],
      ['a lone low half after the boundary', 'x'.repeat(C) + '\udc00' + fill(10)],
      ['a lone high half at the very end', fill(2 * C) + '\ud83d'],
      ['several chunks of everything', fill(3 * C + 7)],
    ];
    // The same, from an editor's document read a chunk at a time.
    const forms = rows.flatMap(([name, contents]) => [
      [name, contents, contents] as const,
      [name + ', from a document', contents, textVersion(Text.of(contents.split('\n')))] as const,
    ]);
    for (const [name, contents, given] of forms) {
      const files = new MemoryFiles();
      let turns = 0;
      const store = createRecoveryStore(files, async () => {
        turns += 1;
      });
      await store.writeJournal({ docId: 'a', path: '/p/"q".quibbet', title: 't', updatedAt: 5 }, given);
      const head = '{"docId":"a","path":"/p/\\"q\\".quibbet","title":"t","updatedAt":5,"contents":';
      const expected = head + JSON.stringify(contents) + '}';
      expect(files.files.get('/data/recovery/a/journal.json') === expected, name).toBe(true);
      // The page gets a turn before each chunk of a long text.
      expect(turns, name).toBe(contents.length > C ? Math.ceil(contents.length / C) : 0);
    }
  });

  it('lists nothing without a recovery folder, and reads journals again from disk', async () => {
    const files = new MemoryFiles();
    const store = createRecoveryStore(files);
    expect(await store.listEntries()).toEqual([]);
    expect(await store.listDocumentIds()).toEqual([]);
    files.journal('a', '/home/u/ch1.quibbet', 'ch1.quibbet', 5, 'text');
    const [entry] = await store.listEntries();
    expect(entry).toEqual({ docId: 'a', path: '/home/u/ch1.quibbet', title: 'ch1.quibbet', updatedAt: 5, file: '/data/recovery/a/journal.json' });
    expect(await store.read(entry)).toBe('text');
    files.files.set(entry.file, '{}');
    await expect(store.read(entry)).rejects.toThrow('recovery artifact unreadable: /data/recovery/a/journal.json');
  });

  it('removes only plain folder names, and never through a link', async () => {
    const files = new MemoryFiles();
    const store = createRecoveryStore(files);
    await expect(store.purge('..')).rejects.toThrow();
    await expect(store.purge('a/../../x')).rejects.toThrow();
    files.links.add('/data/recovery/linked');
    files.dirs.add('/data/recovery');
    expect(await store.listDocumentIds()).toEqual([]);
    await store.purge('linked');
    expect(files.removed).toEqual([]);
  });

  it('keeps a file that comes into the folder while it is purged, and the folder with it', async () => {
    const files = new MemoryFiles();
    files.journal('a', null, 'Untitled', 1, '');
    const remove = files.remove.bind(files);
    files.remove = async (p, recursive) => {
      await remove(p, recursive);
      if (p.endsWith('/journal.json')) files.files.set('/data/recovery/a/notes.txt', 'mine');
    };
    await createRecoveryStore(files).purge('a');
    expect(leftInRecovery(files)).toEqual(['a', 'a/notes.txt']);
  });

  it.each([
    ['larger than the bound', 'the file is larger than 1073807360 bytes'],
    ['not JSON at all (a file of NUL bytes)', 'not JSON text'],
    ['a link', 'it is a symbolic link, which is not followed'],
    ['in a folder that is a link', 'its folder is a symbolic link, which is not followed'],
  ])('a journal that is %s is none, and the others are still offered', async (_, reason) => {
    const files = new MemoryFiles();
    files.journal('good', null, 'Untitled', 1, 'kept work');
    files.journal('bad', null, 'Untitled', 2, 'elsewhere');
    if (reason.startsWith('its folder')) {
      files.dirs.delete('/data/recovery/bad');
      files.files.delete('/data/recovery/bad/journal.json');
      files.links.add('/data/recovery/bad');
    } else if (reason.startsWith('it is')) {
      files.files.delete('/data/recovery/bad/journal.json');
      files.fileLinks.set('/data/recovery/bad/journal.json', '/home/u/.ssh/notes');
    } else {
      files.refusedReads.set('/data/recovery/bad/journal.json', reason);
    }
    const store = createRecoveryStore(files);
    expect((await store.listEntries()).map((e) => e.docId)).toEqual(['good']);
    const asked: string[] = [];
    await offerRecovery({ store, readSaved: async () => '', confirm: async (e) => (asked.push(e.docId), false), restore: async () => {} });
    expect(asked).toEqual(['good']);
  });

  it('takes a head only as long as the store writes one: a longer title or path makes no journal', async () => {
    const folder = '/home/u/';
    const pathOf = (bytes: number) => folder + 'p'.repeat(bytes - folder.length);
    const rows: [string, { path: string | null; title: string }, boolean][] = [
      ['a title of a file name\'s longest', { path: pathOf(300), title: 't'.repeat(255) }, true],
      ['a title a byte longer', { path: pathOf(300), title: 't'.repeat(256) }, false],
      ['a title of 85 three-byte characters', { path: null, title: '漢'.repeat(85) }, true],
      ['a title of 86, fewer characters than the limit but more bytes', { path: null, title: '漢'.repeat(86) }, false],
      ['a path of the system\'s longest', { path: pathOf(4096), title: 'p' }, true],
      ['a path a byte longer', { path: pathOf(4097), title: 'p' }, false],
      ['a path of two-byte characters past the limit', { path: folder + 'é'.repeat(2045), title: 'p' }, false],
      ['a title of a mebibyte', { path: pathOf(300), title: 't'.repeat(2 ** 20) }, false],
      ['a path of a mebibyte', { path: pathOf(2 ** 20), title: 'p' }, false],
    ];
    for (const [why, head, valid] of rows) {
      const files = new MemoryFiles();
      files.journal('good', null, 'Untitled', 1, 'kept work');
      const store = createRecoveryStore(files);
      await store.writeJournal({ docId: 'big', ...head, updatedAt: 2 }, 'work');
      const asked: string[] = [];
      await offerRecovery({ store, readSaved: async () => '', confirm: async (e) => (asked.push(e.docId), false), restore: async () => {} });
      expect(asked, why).toEqual(valid ? ['big', 'good'] : ['good']);
    }
  });

  it('the desktop store reads journals within the bound, as JSON, and never through a link', async () => {
    const read = vi.spyOn(fs, 'readTextFile').mockResolvedValue('{}');
    vi.spyOn(fs, 'exists').mockResolvedValue(true);
    vi.spyOn(fs, 'readDir').mockResolvedValue([{ name: 'a', isDirectory: true, isFile: false, isSymlink: false }]);
    vi.spyOn(paths, 'appDataDir').mockResolvedValue('/data');
    try {
      await createRecoveryStore().listEntries();
      expect(read).toHaveBeenCalledWith('/data/recovery/a/journal.json', { limit: JOURNAL_READ_LIMIT, noFollow: true, json: true });
      // The largest script the window opens, and the journal's head beside it.
      expect(JOURNAL_READ_LIMIT).toBe(2 ** 30 + 2 ** 16);
    } finally {
      vi.restoreAllMocks();
    }
  });
});

describe('the start-up scan', () => {
  function scanFiles() {
    const files = new MemoryFiles();
    files.journal('old', null, 'Untitled', 100, 'older work');
    files.journal('new', '/home/u/ch2.quibbet', 'ch2.quibbet', 200, 'newer work');
    files.journal('blank', null, 'Untitled', 300, ' \n\t\u3000\n');
    files.journal('saved', '/home/u/ch3.quibbet', 'ch3.quibbet', 400, 'as saved');
    files.dirs.add('/data/recovery/empty');
    files.dirs.add('/data/recovery/mine');
    files.dirs.add('/data/recovery/braces');
    files.files.set('/data/recovery/braces/journal.json', '{}');
    return files;
  }
  const readSaved = async (path: string) => {
    if (path === '/home/u/ch3.quibbet') return 'as saved';
    throw new Error('missing');
  };
  /** The folders under the recovery folder, and the files in them. */
  it('sweeps folders without a valid journal but keeps its own', async () => {
    const files = scanFiles();
    files.dirs.add('/data/recovery/crashed');
    files.files.set('/data/recovery/crashed/.journal.json.tmp.812.0', '{"docId":"cra');
    await runOrphanSweep(createRecoveryStore(files), ['mine']);
    expect(leftInRecovery(files)).toEqual([
      'blank', 'blank/journal.json', 'mine', 'new', 'new/journal.json', 'old', 'old/journal.json', 'saved', 'saved/journal.json',
    ]);
  });

  // The one removal rule: the store's own files go, the folder only when nothing else is left in it.
  it.each([
    [
      'the journal of an unchanged document beside the user\'s file',
      (files: MemoryFiles) => {
        files.journal('mixed', null, 'Untitled', 1, '  ');
        files.files.set('/data/recovery/mixed/thesis.docx', 'mine');
        files.files.set('/data/recovery/mixed/.journal.json.tmp.5.1', '{"doc');
      },
      ['mixed', 'mixed/thesis.docx'],
    ],
    [
      'the journal of a discarded document beside the user\'s folder',
      (files: MemoryFiles) => {
        files.journal('mixed', null, 'Untitled', 1, 'discarded');
        files.dirs.add('/data/recovery/mixed/photos');
      },
      ['mixed', 'mixed/photos'],
    ],
    [
      'an invalid journal beside the user\'s file',
      (files: MemoryFiles) => {
        files.dirs.add('/data/recovery/mixed');
        files.files.set('/data/recovery/mixed/journal.json', '{}');
        files.files.set('/data/recovery/mixed/thesis.docx', 'mine');
      },
      ['mixed', 'mixed/thesis.docx'],
    ],
    [
      'a folder of the user\'s files only',
      (files: MemoryFiles) => {
        files.dirs.add('/data/recovery/notes');
        files.files.set('/data/recovery/notes/todo.txt', 'mine');
        files.files.set('/data/recovery/notes/journal.json.bak', 'mine');
      },
      ['notes', 'notes/journal.json.bak', 'notes/todo.txt'],
    ],
    [
      'a journal file that is a link',
      (files: MemoryFiles) => {
        files.dirs.add('/data/recovery/linked');
        files.fileLinks.set('/data/recovery/linked/journal.json', '/home/u/notes.json');
      },
      ['linked'],
    ],
    [
      'only the store\'s own files',
      (files: MemoryFiles) => {
        files.journal('own', null, 'Untitled', 1, '');
        files.files.set('/data/recovery/own/.journal.json.tmp.5.1', '{"doc');
      },
      [],
    ],
  ])('the sweep and the offer remove only the store\'s own files: %s', async (_, plant, expected) => {
    const files = new MemoryFiles();
    files.dirs.add('/data/recovery');
    plant(files);
    const store = createRecoveryStore(files);
    await runStartupScan({ claim: async () => true, keepId: 'mine', store, readSaved, confirm: async () => false, restore: async () => {} });
    expect(leftInRecovery(files)).toEqual(expected);
  });

  it('sweeps nothing in a recovery folder that is a link to a folder of other things', async () => {
    const files = new MemoryFiles();
    files.links.add('/data/recovery');
    files.dirs.add('/data/recovery/holiday photos');
    files.files.set('/data/recovery/holiday photos/beach.jpg', 'jpeg');
    files.dirs.add('/data/recovery/empty');
    const store = createRecoveryStore(files);
    expect((await store.listDocumentIds()).length).toBe(2);
    await runOrphanSweep(store, []);
    expect(files.removed).toEqual([]);
  });

  it('a folder that cannot be swept is logged and the others are still swept', async () => {
    const files = scanFiles();
    for (const name of ['a-locked', 'z-locked']) {
      files.dirs.add(`/data/recovery/${name}`);
      files.files.set(`/data/recovery/${name}/journal.json`, '{}');
      files.unreadable.add(`/data/recovery/${name}`);
    }
    const logged: [string, string][] = [];
    await runStartupScan({
      claim: async () => true,
      keepId: 'mine',
      store: createRecoveryStore(files),
      readSaved,
      confirm: async () => false,
      restore: async () => {},
      log: (message, error) => logged.push([message, (error as Error).message]),
    });
    expect(logged).toEqual([
      ['Recovery sweep failed:', 'cannot list /data/recovery/a-locked: Permission denied'],
      ['Recovery sweep failed:', 'cannot list /data/recovery/z-locked: Permission denied'],
    ]);
    // Swept around them, and the offer ran after.
    expect(leftInRecovery(files)).toEqual(['a-locked', 'a-locked/journal.json', 'mine', 'z-locked', 'z-locked/journal.json']);
  });

  it('offers changed journals newest first; Restore ends the offer, unchanged ones go silently', async () => {
    const files = scanFiles();
    const store = createRecoveryStore(files);
    const asked: string[] = [];
    const restored: string[] = [];
    await offerRecovery({
      store,
      readSaved,
      confirm: async (e) => (asked.push(e.docId), true),
      restore: async (e) => void restored.push(e.docId),
    });
    expect(asked).toEqual(['new']);
    expect(restored).toEqual(['new']);
    // The restored journal is the window's to remove, once it journalled the text anew.
    const left = (await store.listEntries()).map((e) => e.docId).sort();
    expect(left).toEqual(['new', 'old']);
  });

  it('reads each journal once to list it for both steps, and once more only when its turn comes', async () => {
    const files = scanFiles();
    const reads = new Map<string, number>();
    const readJournal = files.readJournal.bind(files);
    files.readJournal = async (p) => {
      const folder = p.split('/')[3];
      reads.set(folder, (reads.get(folder) ?? 0) + 1);
      return readJournal(p);
    };
    const restored: [string, string][] = [];
    await runStartupScan({
      claim: async () => true,
      keepId: 'mine',
      store: createRecoveryStore(files),
      readSaved,
      confirm: async () => true,
      restore: async (e, contents) => void restored.push([e.docId, contents]),
    });
    // Newest first: two unchanged journals go, the third is restored with the
    // text its turn read, and the oldest is not reached; the folders without
    // a valid journal are tried once, and swept.
    expect(restored).toEqual([['new', 'newer work']]);
    expect(Object.fromEntries(reads)).toEqual({ saved: 2, blank: 2, new: 2, old: 1, braces: 1, empty: 1, mine: 1 });
    expect(leftInRecovery(files)).toEqual(['mine', 'new', 'new/journal.json', 'old', 'old/journal.json']);
  });

  it('Discard removes each changed journal and goes on', async () => {
    const files = scanFiles();
    const store = createRecoveryStore(files);
    const asked: string[] = [];
    await offerRecovery({ store, readSaved, confirm: async (e) => (asked.push(e.docId), false), restore: async () => {} });
    expect(asked).toEqual(['new', 'old']);
    expect(await store.listEntries()).toEqual([]);
  });

  it('asks nothing while the window holds unsaved work', async () => {
    const files = scanFiles();
    const store = createRecoveryStore(files);
    const confirm = vi.fn(async () => true);
    await offerRecovery({ store, readSaved, confirm, restore: async () => {}, holdsUnsavedWork: () => true });
    expect(confirm).not.toHaveBeenCalled();
    expect((await store.listEntries()).map((e) => e.docId).sort()).toEqual(['new', 'old']);
  });

  it('runs only for the window that wins the claim, and logs a failed offer', async () => {
    const files = scanFiles();
    const store = createRecoveryStore(files);
    const confirm = vi.fn(async () => false);
    await runStartupScan({ claim: async () => false, keepId: 'mine', store, readSaved, confirm, restore: async () => {} });
    expect(confirm).not.toHaveBeenCalled();
    const logged: string[] = [];
    store.read = async () => {
      throw new Error('recovery artifact unreadable: x');
    };
    await runStartupScan({
      claim: async () => true,
      keepId: 'mine',
      store,
      readSaved,
      confirm,
      restore: async () => {},
      log: (m) => logged.push(m),
    });
    expect(logged).toEqual(['Crash recovery failed:']);
  });
});

describe('a restore', () => {
  /**
   * A window that restores the journal "crashed" of a large text: opening
   * its script gives the window a new id; the journal writes wait for
   * `release` while `holdWrites` is set.
   */
  function restoring() {
    const t = setup();
    t.files.journal('crashed', '/home/u/ch2.quibbet', 'ch2.quibbet', 200, 'restored work');
    const held: (() => void)[] = [];
    let holdWrites = false;
    const write = t.store.writeJournal.bind(t.store);
    t.store.writeJournal = async (entry, contents) => {
      if (holdWrites) await new Promise<void>((resolve) => held.push(resolve));
      return write(entry, contents);
    };
    const target = {
      openPath: async () => {
        t.identity.docId = 'doc-2';
        t.identity.path = '/home/u/ch2.quibbet';
        t.controller.documentChanged();
        t.type('on disk');
        t.controller.loaded();
      },
      newDocument: () => {},
      replaceContent: (text: string) => t.type(text),
      adopt: (docId: string) => void t.controller.adopt(docId),
    };
    const restore = async () => {
      const [entry] = await t.store.listEntries();
      await restoreIntoWindow(target, entry, await t.store.read(entry));
    };
    const crashed = () => t.files.files.has('/data/recovery/crashed/journal.json');
    const settle = async () => {
      await flushPromises();
      await t.controller.whenIdle();
    };
    /** Lets the held writes go on; with `keepHolding`, the next ones are held again. */
    const release = (keepHolding = false) => {
      holdWrites = keepHolding;
      held.splice(0).forEach((go) => go());
    };
    const writeHeld = async () => {
      while (held.length === 0) await flushPromises();
    };
    return { ...t, restore, crashed, settle, hold: () => (holdWrites = true), release, writeHeld };
  }

  it('the restored journal goes once the text is journalled anew, whatever is typed meanwhile', async () => {
    const r = restoring();
    r.hold();
    await r.restore();
    // The new journal is on its way; typing meanwhile.
    r.type('restored work, and more');
    await flushPromises();
    expect(r.crashed()).toBe(true);
    r.release();
    await r.settle();
    expect(r.crashed()).toBe(false);
    expect(JSON.parse(r.written()!).contents).toMatch(/^restored work/);
    await r.scheduler.advance(1500);
    expect(JSON.parse(r.written()!).contents).toBe('restored work, and more');
  });

  it('closing with "Don\'t Save" before the new journal is written leaves no journal at all', async () => {
    const r = restoring();
    r.hold();
    await r.restore();
    r.type('restored work, then discarded');
    const closed = r.controller.retire();
    r.release();
    await closed;
    await r.settle();
    expect(r.left()).toEqual([]);
  });

  it('taking up another document removes the restored journal with the window\'s own', async () => {
    const r = restoring();
    r.files.failWrites = true;
    await r.restore();
    await r.settle();
    expect(r.crashed()).toBe(true);
    r.identity.docId = 'doc-3';
    r.controller.documentChanged();
    await r.settle();
    expect(r.left()).toEqual([]);
  });

  it('keeps the restored journal while the new one cannot be written, and lets it go with the first that is', async () => {
    const r = restoring();
    r.files.failWrites = true;
    await r.restore();
    await r.settle();
    expect(r.errors).toHaveLength(1);
    expect(r.crashed()).toBe(true);
    r.files.failWrites = false;
    r.type('restored work!');
    await r.scheduler.advance(1500);
    await r.settle();
    expect(r.crashed()).toBe(false);
    expect(JSON.parse(r.written()!).contents).toBe('restored work!');
  });

  it('a write of the text from before the restore does not let the restored journal go', async () => {
    const r = restoring();
    // The window journals its earlier text, and the restore comes while that write is on its way.
    r.hold();
    r.type('before');
    void r.controller.flush();
    await r.writeHeld();
    await r.restore();
    r.release(true);
    // The earlier text is written; the restored one's write is now on its way.
    await r.writeHeld();
    expect(r.crashed()).toBe(true);
    r.release();
    await r.settle();
    expect(r.crashed()).toBe(false);
    expect(JSON.parse(r.written()!).contents).toBe('restored work');
  });
});

describe('the recovery question', () => {
  it.each([
    [null, 'Untitled', 'Restore unsaved changes to an untitled document?'],
    ['/home/u/ch1.quibbet', 'ch1.quibbet', 'Restore unsaved changes to \u201cch1.quibbet\u201d?'],
  ])('path %s', async (path, title, message) => {
    const entry = { docId: 'a', path, title, updatedAt: 1, file: 'f' };
    expect(recoveryQuestion(entry)).toEqual({
      kind: 'warning',
      title: 'Quibbet quit unexpectedly',
      message,
      buttons: ['Restore', 'Discard'],
    });
    expect(await confirmRecovery(async () => 'Restore')(entry)).toBe(true);
    expect(await confirmRecovery(async () => null)(entry)).toBe(false);
    expect(await confirmRecovery(async () => 'Discard')(entry)).toBe(false);
  });
});

