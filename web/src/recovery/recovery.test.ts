import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { describe, expect, it, vi } from 'vitest';
import { RecoveryController, type RecoveryScheduler } from './controller';
import { confirmRecovery, offerRecovery, recoveryQuestion, restoreIntoWindow, runOrphanSweep, runStartupScan } from './scan';
import { createRecoveryStore, JOURNAL_CHUNK, journalText, type RecoveryFiles } from './store';
import type { DirEntry } from '../platform/services';
import { Text } from '@codemirror/state';
import { textVersion } from '../document/buffers';

/** A clock whose timers run only when the test moves it on. */
class ManualScheduler implements RecoveryScheduler {
  time = 0;
  private timers: { at: number; run: () => void; live: boolean }[] = [];
  now() {
    return this.time;
  }
  schedule(run: () => void, ms: number) {
    const timer = { at: this.time + ms, run, live: true };
    this.timers.push(timer);
    return () => {
      timer.live = false;
    };
  }
  async advance(ms: number) {
    const end = this.time + ms;
    for (;;) {
      const next = this.timers.filter((t) => t.live && t.at <= end).sort((a, b) => a.at - b.at)[0];
      if (!next) break;
      this.time = next.at;
      next.live = false;
      next.run();
      await flushPromises();
    }
    this.time = end;
    await flushPromises();
  }
}

const flushPromises = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

/** An in-memory folder tree under "/data". */
class MemoryFiles implements RecoveryFiles {
  files = new Map<string, string>();
  dirs = new Set<string>(['/data']);
  links = new Set<string>();
  failWrites = false;
  removed: string[] = [];
  async appDataDir() {
    return '/data';
  }
  async exists(p: string) {
    return this.files.has(p) || this.dirs.has(p) || this.links.has(p);
  }
  async mkdir(p: string) {
    const parts = p.split('/');
    for (let i = 2; i <= parts.length; i++) this.dirs.add(parts.slice(0, i).join('/'));
  }
  async remove(p: string) {
    this.removed.push(p);
    for (const f of [...this.files.keys()]) if (f === p || f.startsWith(p + '/')) this.files.delete(f);
    for (const d of [...this.dirs]) if (d === p || d.startsWith(p + '/')) this.dirs.delete(d);
    this.links.delete(p);
  }
  async readDir(p: string): Promise<DirEntry[]> {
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
    return [...names.values()];
  }
  async readTextFile(p: string) {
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
    policy,
  });
  const type = (next: string) => {
    text = next;
    listeners.forEach((l) => l());
  };
  const written = () => files.files.get(`/data/recovery/${identity.docId}/journal.json`);
  return { files, store, scheduler, controller, type, identity, errors, written };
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
    expect(files.removed).toEqual([]);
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

  it('sweeps folders without a valid journal but keeps its own', async () => {
    const files = scanFiles();
    files.dirs.add('/data/recovery/crashed');
    files.files.set('/data/recovery/crashed/.journal.json.tmp.812.0', '{"docId":"cra');
    await runOrphanSweep(createRecoveryStore(files), ['mine']);
    expect(files.removed.sort()).toEqual(['/data/recovery/braces', '/data/recovery/crashed', '/data/recovery/empty']);
  });

  it.each([
    [
      'a recovery folder that is a link to a folder of other things',
      (files: MemoryFiles) => {
        files.links.add('/data/recovery');
        files.dirs.add('/data/recovery/holiday photos');
        files.files.set('/data/recovery/holiday photos/beach.jpg', 'jpeg');
      },
    ],
    [
      'a folder holding files the store never writes',
      (files: MemoryFiles) => {
        files.dirs.add('/data/recovery/notes');
        files.files.set('/data/recovery/notes/todo.txt', 'mine');
      },
    ],
    [
      'a folder beside a journal file of its own',
      (files: MemoryFiles) => {
        files.dirs.add('/data/recovery/mixed');
        files.files.set('/data/recovery/mixed/journal.json', '{}');
        files.files.set('/data/recovery/mixed/thesis.docx', 'mine');
      },
    ],
    [
      'a folder holding a folder',
      (files: MemoryFiles) => {
        files.dirs.add('/data/recovery/nest');
        files.dirs.add('/data/recovery/nest/inner');
      },
    ],
  ])('sweeps nothing that the store did not write: %s', async (_, plant) => {
    const files = new MemoryFiles();
    files.dirs.add('/data/recovery');
    plant(files);
    const store = createRecoveryStore(files);
    expect((await store.listDocumentIds()).length).toBeGreaterThan(0);
    await runOrphanSweep(store, []);
    expect(files.removed).toEqual([]);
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
    const left = (await store.listEntries()).map((e) => e.docId).sort();
    expect(left).toEqual(['old']);
  });

  it('Discard removes each changed journal and goes on', async () => {
    const files = scanFiles();
    const store = createRecoveryStore(files);
    const asked: string[] = [];
    await offerRecovery({ store, readSaved, confirm: async (e) => (asked.push(e.docId), false), restore: async () => {} });
    expect(asked).toEqual(['new', 'old']);
    expect(await store.listEntries()).toEqual([]);
  });

  it('keeps the old journal when the restored text could not be journalled', async () => {
    const files = scanFiles();
    const store = createRecoveryStore(files);
    await offerRecovery({ store, readSaved, confirm: async () => true, restore: async () => false });
    expect((await store.listEntries()).map((e) => e.docId).sort()).toEqual(['new', 'old']);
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

  it('restores into the window and confirms the new journal before the old one may go', async () => {
    const t = setup();
    t.files.journal('crashed', '/home/u/ch2.quibbet', 'ch2.quibbet', 200, 'newer work');
    const [entry] = await t.store.listEntries();
    const target = {
      openPath: async () => {
        t.identity.docId = 'doc-2';
        t.identity.path = '/home/u/ch2.quibbet';
        t.controller.documentChanged();
        t.type('on disk');
      },
      newDocument: () => {},
      replaceContent: (text: string) => t.type(text),
      flush: () => t.controller.flush(),
      currentDocId: () => t.identity.docId,
    };
    expect(await restoreIntoWindow(t.store, target, entry)).toBe(true);
    expect(JSON.parse(t.written()!).contents).toBe('newer work');
    t.files.failWrites = true;
    t.identity.docId = 'doc-3';
    t.controller.documentChanged();
    expect(await restoreIntoWindow(t.store, target, entry)).toBe(false);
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

