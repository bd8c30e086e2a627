import { describe, expect, it, vi } from 'vitest';
import { ProjectAutosave } from './autosave';
import { newProject, newPage, parseProject, serializeProject, type PageProject } from './project';
import { migrateLegacyImages, readFailureDetail, readProjectFile, resolveDots, type PageImageStore } from './projectFile';
import { ProjectSession } from './session';
import { ManualScheduler } from '../testing/manualScheduler';

/** Files in memory; writes can be held back and released by hand, or made to fail. */
class FakeFiles {
  files = new Map<string, string>();
  writes: string[] = [];
  failing = new Set<string>();
  held: (() => void)[] = [];
  hold = false;
  async readFile(path: string) {
    const text = this.files.get(path);
    if (text === undefined) throw new Error('not found: ' + path);
    if (text.startsWith('BAD-UTF8')) throw Object.assign(new Error('not UTF-8'), { name: 'NotUtf8Error' });
    return text;
  }
  async writeFile(path: string, text: string) {
    if (this.hold) await new Promise<void>((release) => this.held.push(release));
    if (this.failing.has(path)) throw new Error('read-only folder');
    this.writes.push(path);
    this.files.set(path, text);
  }
  async exists(path: string) {
    return this.files.has(path);
  }
  releaseAll() {
    const held = this.held;
    this.held = [];
    held.forEach((r) => r());
  }
}

const settle = () => new Promise((r) => setTimeout(r, 0));

function setup(path: string | null = '/v/a.quibbet') {
  const files = new FakeFiles();
  const scheduler = new ManualScheduler();
  const session = new ProjectSession({ now: () => new Date(Date.UTC(2026, 0, 2, 3, 4, 5, 678)) });
  const failures: string[] = [];
  let scriptPath = path;
  const copies: [string, string][] = [];
  const autosave = new ProjectAutosave({
    files,
    project: session,
    scheduler,
    scriptPath: () => scriptPath,
    onFailure: (e) => failures.push(e.message),
    copyFile: async (from, to) => {
      copies.push([from, to]);
      files.files.set(to, files.files.get(from)!);
    },
  });
  return { files, scheduler, session, failures, autosave, copies, setPath: (p: string | null) => (scriptPath = p) };
}

describe('ProjectSession', () => {
  it('loads a folder in natural order and adds only new pages', () => {
    const session = new ProjectSession();
    expect(session.loadFolder(['/i/notes.txt'])).toBe(0);
    expect(session.isDirty).toBe(false);
    expect(session.loadFolder(['/i/p10.png', '/i/p2.PNG', '/i/notes.txt'])).toBe(2);
    expect(session.project.pages.map((p) => p.image)).toEqual(['/i/p2.PNG', '/i/p10.png']);
    expect(session.addPages(['/i/p2.PNG', '/i/p3.jpg'])).toBe(1);
    expect(session.project.pages.map((p) => p.image)).toEqual(['/i/p2.PNG', '/i/p10.png', '/i/p3.jpg']);
    expect(session.isDirty).toBe(true);
  });

  it('shares unchanged pages and fails on an unknown page', () => {
    const session = new ProjectSession();
    session.loadFolder(['/i/1.png', '/i/2.png']);
    const [first, second] = session.project.pages;
    session.setPageSize(second.id, 2000, 1500);
    expect(session.project.pages[0]).toBe(first);
    expect(session.project.pages[1].spread).toBe(true);
    session.setPageSize(second.id, 1000, 1500);
    expect(session.project.pages[1].spread).toBe(true);
    expect(() => session.addBox('page-x', 'texts', [0, 0, 1, 1])).toThrow('no such page: page-x');
  });

  it('applies detection, dropping edge strips, and stamps it', () => {
    const session = new ProjectSession({ now: () => new Date(Date.UTC(2026, 0, 2, 3, 4, 5, 678)) });
    session.loadFolder(['/i/1.png']);
    const id = session.project.pages[0].id;
    session.addBox(id, 'panels', [0, 0, 10, 10]);
    session.applyDetection(
      id,
      {
        width: 1000,
        height: 1500,
        panels: [{ rect: [0, 0, 900, 1500], score: 0.9 }, { rect: [960, 100, 1000, 1400], score: 0.8 }],
        texts: [{ rect: [100, 100, 200, 200], score: 0.7 }],
      },
      { threshold: 0.6, checkpoint: 'ck', layers: { panels: false } },
    );
    const page = session.project.pages[0];
    expect(page.detect).toEqual({ threshold: 0.6, checkpoint: 'ck', at: '2026-01-02T03:04:05.678Z' });
    expect(page.panels.map((p) => p.rect)).toEqual([[0, 0, 10, 10]]);
    expect(page.texts).toMatchObject([{ rect: [100, 100, 200, 200], score: 0.7, source: 'detected' }]);
    expect(page.order.texts).toEqual([page.texts[0].id]);
    expect([page.width, page.height, page.spread]).toEqual([1000, 1500, false]);
  });

  it('drops a reading of a box moved meanwhile', () => {
    const session = new ProjectSession();
    session.loadFolder(['/i/1.png']);
    const id = session.project.pages[0].id;
    const box = session.addBox(id, 'texts', [0, 0, 10, 10])!;
    session.setOcrText(id, box, 'a', [0, 0, 10, 10]);
    expect(session.project.pages[0].texts[0].ocrText).toBe('a');
    session.updateBox(id, 'texts', box, [1, 1, 10, 10]);
    expect(session.project.pages[0].texts[0]).not.toHaveProperty('ocrText');
    const before = session.project;
    session.setOcrText(id, box, 'b', [0, 0, 10, 10]);
    expect(session.project).toBe(before);
  });

  it('clamps labels on a sized page and refuses points that are no numbers', () => {
    const session = new ProjectSession();
    session.loadFolder(['/i/1.png']);
    const id = session.project.pages[0].id;
    const free = session.addSfx(id, 1200, -5)!;
    expect(session.project.pages[0].sfx[0]).toMatchObject({ x: 1200, y: -5 });
    session.setPageSize(id, 1000, 1500);
    const clamped = session.addSfx(id, 1200, -5)!;
    expect(session.project.pages[0].sfx[1]).toEqual({ id: clamped, x: 1000, y: 0 });
    expect(session.addSfx(id, NaN, 1)).toBeNull();
    const before = session.project;
    session.moveSfx(id, clamped, 1000, 0);
    session.moveSfx(id, 'sfx-none', 1, 1);
    expect(session.project).toBe(before);
    session.moveSfx(id, free, 5, 5);
    expect(session.project.pages[0].sfx[0]).toEqual({ id: free, x: 5, y: 5 });
  });

  it('makes no page of more boxes and labels than the sidecar reader takes', () => {
    const session = new ProjectSession();
    session.loadFolder(['/i/1.png']);
    const id = session.project.pages[0].id;
    for (let i = 0; i < 999; i++) session.addBox(id, i % 2 ? 'panels' : 'texts', [i, 0, i + 5, 5]);
    expect(session.addSfx(id, 1, 1)).not.toBeNull();
    expect(session.addBox(id, 'texts', [0, 0, 5, 5])).toBeNull();
    expect(session.addSfx(id, 2, 2)).toBeNull();
    const detection = { width: 1000, height: 1500, panels: [], texts: [{ rect: [10, 10, 50, 50] as [number, number, number, number], score: 0.9 }] };
    // Replacing the 500 texts with one leaves room; 600 texts beside the 500 panels do not.
    session.applyDetection(id, detection, { threshold: 0.6, checkpoint: 'c', layers: { texts: true, panels: false } });
    expect(session.project.pages[0].texts).toHaveLength(1);
    const before = session.project;
    const many = { ...detection, texts: Array.from({ length: 600 }, (_, i) => ({ rect: [100 + i, 100, 105 + i, 140] as [number, number, number, number], score: 0.9 })) };
    expect(() => session.applyDetection(id, many, { threshold: 0.6, checkpoint: 'c', layers: { texts: true, panels: false } })).toThrow(
      /^the page holds 1\d\d\d boxes and labels; a page may hold at most 1000$/,
    );
    expect(session.project).toBe(before);
  });

  it('returns a layer to the geometry when every box of a manual order is deleted', () => {
    const session = new ProjectSession();
    session.loadFolder(['/i/1.png']);
    const id = session.project.pages[0].id;
    session.setPageSize(id, 1000, 1500);
    const a = session.addBox(id, 'panels', [0, 0, 490, 700])!;
    const b = session.addBox(id, 'panels', [510, 0, 1000, 700])!;
    expect(session.project.pages[0].order.panels).toEqual([b, a]);
    expect(session.moveInOrder(id, 'panels', b, 1)).toBe(true);
    expect(session.project.pages[0].order.panels).toEqual([a, b]);
    const c = session.addBox(id, 'panels', [510, 800, 1000, 1500])!;
    expect(session.project.pages[0].order.panels).toEqual([a, b, c]);
    session.clearLayer(id, 'panels');
    expect(session.project.pages[0].manualOrder.panels).toBe(false);
  });

  it('builds records that read back to the same sidecar text', () => {
    const session = new ProjectSession();
    session.loadFolder(['/i/1.png']);
    const id = session.project.pages[0].id;
    session.applyDetection(id, { width: 1000, height: 1500, panels: [{ rect: [0, 0, 900, 1400], score: 0.5 }], texts: [{ rect: [10, 10, 50, 50], score: 0.25 }] }, { threshold: 0.6, checkpoint: 'ck' });
    const text = session.project.pages[0].texts[0];
    session.setOcrText(id, text.id, 'あ', text.rect);
    session.updateBox(id, 'texts', text.id, [11, 10, 50, 50]);
    session.setOcrText(id, text.id, 'い', [11, 10, 50, 50]);
    session.addSfx(id, 500, 500);
    const written = serializeProject(session.project);
    expect(serializeProject(parseProject(written))).toBe(written);
  });

  it('keeps a commit from touching the project after a clear', () => {
    const session = new ProjectSession();
    session.loadFolder(['/i/1.png']);
    const ticket = session.beginSave();
    session.clear();
    session.loadFolder(['/i/2.png']);
    ticket.commit();
    expect(session.isDirty).toBe(true);
  });
});

const onePage = (session: ProjectSession) => session.loadFolder(['/v/a Page Images/page-0001.png']);

describe('ProjectAutosave', () => {
  it('writes once, a second after the last of several changes', async () => {
    const { files, scheduler, session } = setup();
    onePage(session);
    await scheduler.advance(900);
    session.setPageSize(session.project.pages[0].id, 10, 20);
    await scheduler.advance(900);
    expect(files.writes).toEqual([]);
    await scheduler.advance(100);
    await settle();
    expect(files.writes).toEqual(['/v/a.quibbet-project']);
    expect(parseProject(files.files.get('/v/a.quibbet-project')!).pages[0].image).toBe('a Page Images/page-0001.png');
    expect(session.isDirty).toBe(false);
  });

  it('writes nothing without pages or without a script path', async () => {
    const { files, session, autosave, setPath } = setup(null);
    onePage(session);
    await autosave.flush();
    expect(files.writes).toEqual([]);
    setPath('/v/a.quibbet');
    session.clear();
    await autosave.flush('/v/b.quibbet');
    expect(files.writes).toEqual([]);
  });

  it('follows a save under a new name, then writes nothing for the same name', async () => {
    const { files, session, autosave } = setup();
    onePage(session);
    await autosave.flush();
    await autosave.flush('/v/b.quibbet');
    await autosave.flush('/v/b.quibbet');
    expect(files.writes).toEqual(['/v/a.quibbet-project', '/v/b.quibbet-project']);
  });

  it('runs writes one at a time in the order asked', async () => {
    const { files, session, autosave } = setup();
    files.hold = true;
    onePage(session);
    const first = autosave.flush('/v/1.quibbet');
    const second = autosave.flush('/v/2.quibbet');
    await settle();
    expect(files.held).toHaveLength(1);
    files.releaseAll();
    await settle();
    files.releaseAll();
    await Promise.all([first, second]);
    expect(files.writes).toEqual(['/v/1.quibbet-project', '/v/2.quibbet-project']);
  });

  it('reports a run of failures once, decided when each write fails, and again after a success', async () => {
    const { files, session, autosave, failures, scheduler } = setup();
    files.failing.add('/v/a.quibbet-project');
    files.hold = true;
    onePage(session);
    autosave.hurry();
    session.setPageSize(session.project.pages[0].id, 5, 5);
    autosave.hurry();
    await settle();
    files.releaseAll();
    await settle();
    files.releaseAll();
    await settle();
    expect(failures).toEqual(["couldn't write the project file /v/a.quibbet-project: read-only folder"]);
    expect(autosave.stuck).toBe(true);
    files.hold = false;
    files.failing.clear();
    autosave.hurry();
    await settle();
    expect(autosave.stuck).toBe(false);
    files.failing.add('/v/a.quibbet-project');
    session.setPageSize(session.project.pages[0].id, 6, 6);
    await scheduler.advance(1000);
    await settle();
    expect(failures).toHaveLength(2);
  });

  it('fails a flush without reporting it', async () => {
    const { files, session, autosave, failures } = setup();
    const stuck = vi.fn();
    autosave.onChange(stuck);
    files.failing.add('/v/a.quibbet-project');
    onePage(session);
    await expect(autosave.flush()).rejects.toThrow('read-only folder');
    expect(failures).toEqual([]);
    expect(stuck).toHaveBeenCalledWith(true);
  });

  it('writes a changed project beside the previous script when the document changes', async () => {
    const { files, session, autosave, setPath } = setup();
    onePage(session);
    setPath('/w/b.quibbet');
    autosave.documentChanged('/v/a.quibbet');
    session.clear();
    await settle();
    expect(files.writes).toEqual(['/v/a.quibbet-project']);
    expect(parseProject(files.files.get('/v/a.quibbet-project')!).pages).toHaveLength(1);
    expect(session.isDirty).toBe(false);
  });

  it('leaves stuck alone when a late write of the previous document fails', async () => {
    const { files, session, autosave, failures, setPath } = setup();
    files.hold = true;
    files.failing.add('/v/a.quibbet-project');
    onePage(session);
    const late = autosave.flush();
    setPath('/w/b.quibbet');
    autosave.documentChanged(null);
    session.clear();
    await settle();
    files.releaseAll();
    await expect(late).rejects.toThrow();
    expect(autosave.stuck).toBe(false);
    expect(failures).toEqual([]);
  });

  it('stops after destroy', async () => {
    const { session, autosave, scheduler } = setup();
    autosave.destroy();
    onePage(session);
    expect(scheduler.pending).toBe(0);
  });
});

describe('reading the sidecar', () => {
  const stored = (): PageProject => ({ ...newProject(), pages: [{ ...newPage('a Page Images/page-0001.png'), width: 1000, height: 1500 }] });

  it('adopts a sidecar with its images made whole, not dirty', async () => {
    const { files, session } = setup();
    files.files.set('/v/a.quibbet-project', serializeProject(stored()));
    expect(await readProjectFile(files, session, '/v/a.quibbet', () => true)).toBe(true);
    expect(session.project.pages[0].image).toBe('/v/a Page Images/page-0001.png');
    expect(session.isDirty).toBe(false);
  });

  it('answers false without a sidecar or when the document changed while reading', async () => {
    const { files, session } = setup();
    expect(await readProjectFile(files, session, '/v/a.quibbet', () => true)).toBe(false);
    files.files.set('/v/a.quibbet-project', serializeProject(stored()));
    expect(await readProjectFile(files, session, '/v/a.quibbet', () => false)).toBe(false);
    expect(session.isEmpty).toBe(true);
  });

  it.each([
    ['a newer version', '{"version": 2, "pages": []}', "couldn't read /v/a.quibbet-project: unsupported project version 2 (this quibbet reads version 1)"],
    ['bytes that are not UTF-8', 'BAD-UTF8', 'not UTF-8'],
    [
      'a page of more boxes than a page may hold',
      JSON.stringify({ version: 1, pages: [{ id: 'page-1', image: 'p.png', texts: Array.from({ length: 1001 }, (_, i) => ({ id: `t${i}`, rect: [0, 0, 1, 1] })) }] }),
      "couldn't read /v/a.quibbet-project: page 0 holds 1001 boxes and labels; a page may hold at most 1000",
    ],
  ])('keeps %s beside it before the first write over it', async (_name, content, message) => {
    const { files, session, autosave, copies } = setup();
    files.files.set('/v/a.quibbet-project', content);
    files.files.set('/v/a.quibbet-project.unreadable', 'older copy');
    const error = await readProjectFile(files, session, '/v/a.quibbet', () => true).catch((e: Error) => e);
    expect((error as Error).message).toBe(message);
    expect(readFailureDetail(session, error)).toBe(message + '. A copy of it will be kept as "a.quibbet-project.unreadable-2" before the pages are saved again.');
    onePage(session);
    await autosave.flush();
    await autosave.flush('/v/b.quibbet');
    session.setPageSize(session.project.pages[0].id, 1, 1);
    await autosave.flush();
    expect(copies).toEqual([['/v/a.quibbet-project', '/v/a.quibbet-project.unreadable-2']]);
    expect(files.files.get('/v/a.quibbet-project.unreadable-2')).toBe(content);
  });

  it.each([
    ['a message without a full stop gets one', 'not UTF-8', 'not UTF-8.'],
    ['a message in brackets gets one after them', 'version 2 (this reads 1)', 'version 2 (this reads 1).'],
    ['a message with its own stop keeps it', 'the disk is full.  ', 'the disk is full.'],
    ['a quoted question keeps its mark', 'is it "page 1?"', 'is it "page 1?"'],
  ])('the read failure reads as a sentence without a copy to keep: %s', (_name, message, detail) => {
    expect(readFailureDetail(new ProjectSession(), new Error(message))).toBe(detail);
  });

  it('keeps the bytes once for queued writes, also for a write queued before a document change', async () => {
    const { files, session, autosave, copies, setPath } = setup();
    files.files.set('/v/a.quibbet-project', '{');
    await readProjectFile(files, session, '/v/a.quibbet', () => true).catch(() => {});
    files.hold = true;
    onePage(session);
    const first = autosave.flush();
    session.setPageSize(session.project.pages[0].id, 1, 1);
    setPath('/w/b.quibbet');
    autosave.documentChanged('/v/a.quibbet');
    session.clear();
    for (let i = 0; i < 4; i++) {
      await settle();
      files.releaseAll();
    }
    await first;
    await settle();
    expect(copies).toEqual([['/v/a.quibbet-project', '/v/a.quibbet-project.unreadable']]);
    expect(files.files.get('/v/a.quibbet-project.unreadable')).toBe('{');
    expect(files.writes).toEqual(['/v/a.quibbet-project', '/v/a.quibbet-project']);
  });

  it('writes nothing over an unreadable sidecar whose copy failed', async () => {
    const { files, session, autosave } = setup();
    files.files.set('/v/a.quibbet-project', '{');
    await readProjectFile(files, session, '/v/a.quibbet', () => true).catch(() => {});
    onePage(session);
    const failing = new ProjectAutosave({
      files,
      project: session,
      scheduler: new ManualScheduler(),
      scriptPath: () => '/v/a.quibbet',
      onFailure: () => {},
      copyFile: async () => {
        throw new Error('disk full');
      },
    });
    autosave.destroy();
    await expect(failing.flush()).rejects.toThrow("couldn't keep a copy of the unreadable project file /v/a.quibbet-project: disk full");
    expect(files.files.get('/v/a.quibbet-project')).toBe('{');
  });
});

describe('migrateLegacyImages', () => {
  const store = (copy: (images: string[]) => (string | null)[]): PageImageStore & { asked: string[][] } => {
    const asked: string[][] = [];
    return {
      asked,
      legacyRoots: async () => ['/home/u/.cache/app/pdf-pages/', '/home/u/.local/share/app/camera-imports'],
      copyInto: async (images, folder) => {
        asked.push([...images, folder]);
        return copy(images);
      },
    };
  };

  it('copies pages under the older folders and relocates them', async () => {
    const session = new ProjectSession();
    session.loadFolder([
      '/home/u/.cache/app/pdf-pages/x/p1.png',
      '/home/u/.cache/app/pdf-pages-other/p2.png',
      '/home/u/.local/share/app/camera-imports/p3.jpg',
      '/home/u/.cache/app/pdf-pages/../../../../../etc/p4.png',
      '/home/u/.cache/app/pdf-pages/../secret/p5.png',
    ]);
    const s = store((images) => images.map((image, i) => (i === 0 ? '/v/a Page Images/page-0001.png' : null)));
    expect(await migrateLegacyImages({ store: s, project: session, scriptPath: '/v/a.quibbet', isCurrent: () => true })).toEqual({ moved: 1, missing: 1 });
    expect(s.asked).toEqual([['/home/u/.cache/app/pdf-pages/x/p1.png', '/home/u/.local/share/app/camera-imports/p3.jpg', '/v/a Page Images']]);
    expect(session.project.pages.map((p) => p.image)).toContain('/v/a Page Images/page-0001.png');
  });

  it('changes nothing when the document changed meanwhile', async () => {
    const session = new ProjectSession();
    session.loadFolder(['/home/u/.cache/app/pdf-pages/p1.png']);
    const before = session.project;
    const s = store((images) => images.map(() => '/v/x.png'));
    expect(await migrateLegacyImages({ store: s, project: session, scriptPath: '/v/a.quibbet', isCurrent: () => false })).toEqual({ moved: 0, missing: 0 });
    expect(session.project).toBe(before);
  });

  it.each([
    ['/a/./b/../c.png', '/a/c.png'],
    ['/a/../../c.png', null],
    ['C:\\a\\..\\b.png', 'C:\\b.png'],
    ['/a/b.png', '/a/b.png'],
  ])('resolves %s', (path, expected) => {
    expect(resolveDots(path)).toBe(expected);
  });
});
