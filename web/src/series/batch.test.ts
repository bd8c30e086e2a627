import { describe, expect, test } from 'vitest';
import type { Tree } from '@lezer/common';
import {
  annotateVolumes,
  batchSummary,
  findVolumePdf,
  rasterizeWithPasswords,
  type BatchProgress,
  type BatchResult,
  type BatchServices,
} from './batch';
import type { BatchPage, BatchProject, BatchProjectKit, BatchProjectSession } from './projectKit';
import type { DetectResponse, DocumentHolder, HealthReport, Rect } from '../platform/commands';
import { FakeFiles } from '../bible/fakeFiles';

class PasswordError extends Error {
  override name = 'PdfPasswordRequiredError';
}

/** Records every request; each page image's detection gives `boxesPerPage` text boxes. */
class FakeInference {
  readonly calls: string[] = [];
  boxesPerPage = 1;
  healthFails = false;
  onOcr: ((path: string) => void) | null = null;

  async health(): Promise<HealthReport> {
    this.calls.push('health');
    if (this.healthFails) throw new Error('connection refused');
    return { service: 'quibbet-infer', version: '1', detector: { checkpoint: 'det-7' }, ocr: {}, preprocess_variants: [] };
  }

  async detect(path: string, options: { threshold: number }): Promise<DetectResponse> {
    this.calls.push(`detect ${path} ${options.threshold}`);
    const texts = Array.from({ length: this.boxesPerPage }, (_, i) => ({ rect: [i, 0, i + 1, 1] as Rect, score: 0.9 }));
    return { width: 10, height: 10, panels: [], texts };
  }

  async ocr(path: string, rects: Rect[]): Promise<string[]> {
    this.calls.push(`ocr ${path} ${rects.length}`);
    this.onOcr?.(path);
    return rects.map((r) => `read ${path.replace(/^.*\//, '')} ${r[0]}`);
  }
}

class FakeRasterizer {
  readonly calls: string[] = [];
  /** PDF path → the password that opens it (undefined: none needed). */
  readonly locks = new Map<string, string>();
  pages = 2;
  failWith: Error | null = null;

  async rasterize(pdf: string, outDir: string, password?: string): Promise<string[]> {
    this.calls.push(`${pdf} -> ${outDir} ${password ?? '(none)'}`);
    if (this.failWith) throw this.failWith;
    const lock = this.locks.get(pdf);
    if (lock !== undefined && lock !== password) throw new PasswordError('This PDF is password-protected.');
    const stem = pdf.replace(/^.*\//, '').replace(/\.pdf$/i, '');
    return Array.from({ length: this.pages }, (_, i) => `${outDir}/${stem}-${i + 1}.png`);
  }
}

/**
 * A small stand-in for the page project: boxes are paired with
 * the script's text lines in order over the whole script, all or nothing.
 */
function fakeKit(): BatchProjectKit {
  const session = (): BatchProjectSession => {
    let project: BatchProject = { pages: [] };
    let ids = 0;
    const page = (id: string): BatchPage => {
      const found = project.pages.find((p) => p.id === id);
      if (!found) throw new Error('no such page: ' + id);
      return found;
    };
    return {
      get project() {
        return project;
      },
      adopt: (p) => {
        project = p;
      },
      loadFolder: (paths) => {
        project = { pages: paths.map((image) => ({ id: `page-${++ids}`, image, texts: [] })) };
        return paths.length;
      },
      applyDetection: (pageId, detection) => {
        page(pageId).texts = detection.texts.map((t) => ({ id: `text-${++ids}`, rect: t.rect }));
      },
      setOcrText: (pageId, boxId, text, rect) => {
        const box = page(pageId).texts.find((b) => b.id === boxId);
        if (box && box.rect.every((v, i) => v === rect[i])) box.ocrText = text;
      },
    };
  };
  const textStarts = (tree: Tree): number[] => {
    const starts: number[] = [];
    tree.iterate({ enter: (n) => void (n.name === 'Text' && starts.push(n.from)) });
    return starts;
  };
  return {
    newSession: session,
    parseProject: (text) => JSON.parse(text.replace(/^\uFEFF/, '')) as BatchProject,
    absolutizeImages: (p, folder) => ({ pages: p.pages.map((pg) => ({ ...pg, image: pg.image.startsWith('/') ? pg.image : `${folder}/${pg.image}` })) }),
    relativizeImages: (p, folder) => ({ pages: p.pages.map((pg) => ({ ...pg, image: pg.image.replace(folder + '/', '') })) }),
    serializeProject: (p) => JSON.stringify(p, null, 2) + '\n',
    projectPathFor: (script) => script.replace(/\.quibbet$/i, '') + '.quibbet-project',
    pageImagesDirFor: (script) => script.replace(/\.quibbet$/i, '') + ' Page Images',
    annotations: (tree, project) => {
      const starts = textStarts(tree);
      const boxes = project.pages.flatMap((p) => p.texts);
      if (boxes.length !== starts.length) return { annotations: [], alreadyAnnotated: 0, unread: 0, stale: boxes.length };
      const annotations = boxes.flatMap((b, i) => (b.ocrText === undefined ? [] : [{ at: starts[i], source: b.ocrText }]));
      return { annotations, alreadyAnnotated: 0, unread: boxes.length - annotations.length, stale: 0 };
    },
    insertSourceAnnotations: (text, annotations) => {
      if (annotations.length === 0) return null;
      let out = text;
      for (const a of [...annotations].reverse()) {
        const end = out.indexOf('\n', a.at);
        const at = end < 0 ? out.length : end;
        out = out.slice(0, at) + '\n@ ' + a.source + out.slice(at);
      }
      return out;
    },
  };
}

interface Rig {
  files: FakeFiles;
  inference: FakeInference;
  rasterizer: FakeRasterizer;
  services: BatchServices;
  progress: BatchProgress[];
  run(paths: string[], passwords?: string[], signal?: { aborted: boolean }): Promise<BatchResult>;
}

function rig(entries: Record<string, string>, holder?: (path: string) => Promise<DocumentHolder>): Rig {
  const files = new FakeFiles(entries);
  const inference = new FakeInference();
  const rasterizer = new FakeRasterizer();
  const services: BatchServices = { files, inference, rasterizer, project: fakeKit(), documentHolder: holder };
  const progress: BatchProgress[] = [];
  return {
    files,
    inference,
    rasterizer,
    services,
    progress,
    run: (paths, passwords = [], signal = { aborted: false }) =>
      annotateVolumes(services, paths, { pdfPasswords: passwords, signal, onProgress: (p) => progress.push(p) }),
  };
}

const TWO_LINES = '# 1\n-\nA: one\n# 2\n-\nB: two\n';

describe('annotateVolumes', () => {
  test('a PDF volume: rasterized, detected at 0.6 page by page, read, sidecar then script written', async () => {
    const r = rig({ '/S/v1/Vol 1.quibbet': TWO_LINES, '/S/v1/Vol 1.pdf': '%PDF' });
    const result = await r.run(['/S/v1/Vol 1.quibbet']);
    expect(result).toEqual([{ path: '/S/v1/Vol 1.quibbet', outcome: { status: 'annotated', added: 2, alreadyAnnotated: 0, unread: 0, stale: 0 } }]);
    expect(r.rasterizer.calls).toEqual(['/S/v1/Vol 1.pdf -> /S/v1/Vol 1 Page Images (none)']);
    expect(r.inference.calls).toEqual([
      'health',
      'detect /S/v1/Vol 1 Page Images/Vol 1-1.png 0.6',
      'detect /S/v1/Vol 1 Page Images/Vol 1-2.png 0.6',
      'ocr /S/v1/Vol 1 Page Images/Vol 1-1.png 1',
      'ocr /S/v1/Vol 1 Page Images/Vol 1-2.png 1',
    ]);
    expect(r.files.files.get('/S/v1/Vol 1.quibbet')).toBe('# 1\n-\nA: one\n@ read Vol 1-1.png 0\n# 2\n-\nB: two\n@ read Vol 1-2.png 0\n');
    const sidecar = JSON.parse(r.files.files.get('/S/v1/Vol 1.quibbet-project')!) as BatchProject;
    expect(sidecar.pages.map((p) => p.image)).toEqual(['Vol 1 Page Images/Vol 1-1.png', 'Vol 1 Page Images/Vol 1-2.png']);
    const writes = r.files.calls.filter((c) => c.startsWith('write'));
    expect(writes).toEqual(['write /S/v1/Vol 1.quibbet-project', 'write /S/v1/Vol 1.quibbet']);
    expect(r.progress.map((p) => [p.volume, p.of, p.phase, p.page ? `${p.page.done}/${p.page.total}` : ''])).toEqual([
      [0, 1, 'read', ''],
      [0, 1, 'rasterize', ''],
      [0, 1, 'detect', '0/2'],
      [0, 1, 'detect', '1/2'],
      [0, 1, 'ocr', '0/2'],
      [0, 1, 'ocr', '1/2'],
      [0, 1, 'annotate', ''],
    ]);
  });

  test('an annotated script is skipped without looking for its sidecar or PDF', async () => {
    const r = rig({ '/S/a.quibbet': '#\n-\n! note\n@ stray\n', '/S/a.pdf': '' });
    expect(await r.run(['/S/a.quibbet'])).toEqual([{ path: '/S/a.quibbet', outcome: { status: 'skipped', reason: 'already-annotated' } }]);
    expect(r.files.calls).toEqual(['read /S/a.quibbet']);
    expect(r.rasterizer.calls).toEqual([]);
  });

  test('a sidecar means no PDF and no detection; only unread boxes are read', async () => {
    const project: BatchProject = {
      pages: [
        {
          id: 'p1',
          image: 'x Page Images/page-0001.png',
          texts: [
            { id: 't1', rect: [0, 0, 1, 1], ocrText: 'kept' },
            { id: 't2', rect: [5, 0, 6, 1] },
          ],
        },
      ],
    };
    const r = rig({ '/S/x.quibbet': '#\n-\nA: a\nB: b\n', '/S/x.quibbet-project': '\uFEFF' + JSON.stringify(project) });
    const [entry] = await r.run(['/S/x.quibbet']);
    expect(entry.outcome).toMatchObject({ status: 'annotated', added: 2 });
    expect(r.inference.calls).toEqual(['health', 'ocr /S/x Page Images/page-0001.png 1']);
    expect(r.rasterizer.calls).toEqual([]);
    expect(r.files.files.get('/S/x.quibbet')).toBe('#\n-\nA: a\n@ kept\nB: b\n@ read page-0001.png 5\n');
  });

  test('no matching sections: the sidecar is written all the same, the script is not', async () => {
    const r = rig({ '/S/v.quibbet': '#\n-\nA: only one line\n', '/S/v.pdf': '' });
    const [entry] = await r.run(['/S/v.quibbet']);
    expect(entry.outcome).toEqual({ status: 'no-matches', stale: 2 });
    expect(r.files.calls.filter((c) => c.startsWith('write'))).toEqual(['write /S/v.quibbet-project']);
  });

  test('skips and failures go on with the next volume', async () => {
    const r = rig({
      '/S/1/a.quibbet': TWO_LINES,
      '/S/2/b.quibbet': TWO_LINES,
      '/S/2/x.pdf': '',
      '/S/2/y.pdf': '',
      '/S/3/c.quibbet': TWO_LINES,
      '/S/3/c.pdf': '',
      '/S/4/d.quibbet': TWO_LINES,
      '/S/4/d.quibbet-project': '{"pages": [',
    });
    r.rasterizer.locks.set('/S/3/c.pdf', 'secret');
    const result = await r.run(['/S/1/a.quibbet', '/S/2/b.quibbet', '/S/3/c.quibbet', '/S/4/d.quibbet'], ['wrong']);
    expect(result.map((e) => e.outcome)).toEqual([
      { status: 'skipped', reason: 'no-pdf' },
      { status: 'skipped', reason: 'ambiguous-pdf' },
      { status: 'skipped', reason: 'encrypted-pdf' },
      { status: 'failed', message: expect.stringMatching(/JSON/) },
    ]);
    expect(r.files.calls.filter((c) => c.startsWith('write'))).toEqual([]);
  });

  test('a locked PDF opens with the second password: three attempts in order', async () => {
    const r = rig({ '/S/v.quibbet': TWO_LINES, '/S/v.pdf': '' });
    r.rasterizer.locks.set('/S/v.pdf', 'two');
    const [entry] = await r.run(['/S/v.quibbet'], ['one', 'two', 'three']);
    expect(entry.outcome.status).toBe('annotated');
    expect(r.rasterizer.calls.map((c) => c.split(' ').pop())).toEqual(['(none)', 'one', 'two']);
  });

  test('a rasterizer failure that is no password refusal fails the volume at once', async () => {
    const r = rig({ '/S/v.quibbet': TWO_LINES, '/S/v.pdf': '' });
    r.rasterizer.failWith = new Error('damaged PDF');
    const [entry] = await r.run(['/S/v.quibbet'], ['one']);
    expect(entry.outcome).toEqual({ status: 'failed', message: 'damaged PDF' });
    expect(r.rasterizer.calls).toHaveLength(1);
  });

  test('a failed health check fails the batch before anything is read', async () => {
    const r = rig({ '/S/v.quibbet': TWO_LINES, '/S/v.pdf': '' });
    r.inference.healthFails = true;
    await expect(r.run(['/S/v.quibbet'])).rejects.toThrow('connection refused');
    expect(r.files.calls).toEqual([]);
  });

  test('cancelling during the third volume\'s OCR keeps volumes one and two, and writes nothing of the third', async () => {
    const r = rig({
      '/S/1/v.quibbet': TWO_LINES,
      '/S/1/v.pdf': '',
      '/S/2/v.quibbet': TWO_LINES,
      '/S/2/v.pdf': '',
      '/S/3/v.quibbet': TWO_LINES,
      '/S/3/v.pdf': '',
      '/S/4/v.quibbet': TWO_LINES,
      '/S/4/v.pdf': '',
    });
    const signal = { aborted: false };
    r.inference.onOcr = (path) => {
      if (path.startsWith('/S/3/')) signal.aborted = true;
    };
    const result = await r.run(['/S/1/v.quibbet', '/S/2/v.quibbet', '/S/3/v.quibbet', '/S/4/v.quibbet'], [], signal);
    expect(result.map((e) => [e.path, e.outcome.status])).toEqual([
      ['/S/1/v.quibbet', 'annotated'],
      ['/S/2/v.quibbet', 'annotated'],
    ]);
    expect(r.files.files.get('/S/3/v.quibbet')).toBe(TWO_LINES);
    expect(r.files.files.has('/S/3/v.quibbet-project')).toBe(false);
    expect(r.inference.calls.filter((c) => c.includes('/S/3/')).length).toBe(3);
    expect(r.inference.calls.some((c) => c.includes('/S/4/'))).toBe(false);
  });

  test('a byte-order mark and CR LF breaks are kept', async () => {
    const r = rig({ '/S/v.quibbet': '\uFEFF# 1\r\n-\r\nA: one\r\n# 2\r\n-\r\nB: two', '/S/v.pdf': '' });
    await r.run(['/S/v.quibbet']);
    expect(r.files.files.get('/S/v.quibbet')).toBe('\uFEFF# 1\r\n-\r\nA: one\r\n@ read v-1.png 0\r\n# 2\r\n-\r\nB: two\r\n@ read v-2.png 0');
  });

  test.each([
    ['the script is saved elsewhere during OCR', '/S/v.quibbet', 'A: edited elsewhere\n', '"v.quibbet" changed while it was being annotated and was left as it is.', ['write /S/v.quibbet-project']],
    ['the sidecar appears during OCR', '/S/v.quibbet-project', '{"pages": []}', '"v.quibbet-project" changed while it was being annotated and was left as it is.', []],
  ])('another writer wins: %s', async (_why, path, text, message, writes) => {
    const r = rig({ '/S/v.quibbet': TWO_LINES, '/S/v.pdf': '' });
    r.inference.onOcr = () => r.files.files.set(path, text);
    const [entry] = await r.run(['/S/v.quibbet']);
    expect(entry.outcome).toEqual({ status: 'failed', message });
    expect(r.files.files.get(path)).toBe(text);
    expect(r.files.calls.filter((c) => c.startsWith('write'))).toEqual(writes);
  });

  test('a sidecar rewritten by an autosave during OCR is left as it is', async () => {
    const sidecar = JSON.stringify({ pages: [{ id: 'p', image: '/img.png', texts: [{ id: 't', rect: [0, 0, 1, 1] }] }] });
    const r = rig({ '/S/v.quibbet': '#\n-\nA: a\n', '/S/v.quibbet-project': sidecar });
    r.inference.onOcr = () => r.files.files.set('/S/v.quibbet-project', sidecar + ' ');
    const [entry] = await r.run(['/S/v.quibbet']);
    expect(entry.outcome.status).toBe('failed');
    expect(r.files.files.get('/S/v.quibbet-project')).toBe(sidecar + ' ');
    expect(r.files.files.get('/S/v.quibbet')).toBe('#\n-\nA: a\n');
  });

  test('a script an editor window holds is failed before it is read', async () => {
    const r = rig({ '/S/v.quibbet': TWO_LINES, '/S/v.pdf': '' }, async (path) => (path === '/S/v.quibbet' ? 'other' : 'none'));
    const [entry] = await r.run(['/S/v.quibbet']);
    expect(entry.outcome).toEqual({ status: 'failed', message: '"v.quibbet" is open in an editor window. Close it there and run the batch again.' });
    expect(r.files.calls).toEqual([]);
  });
});

describe('findVolumePdf', () => {
  test.each([
    ['the PDF named like the script, case aside', ['/S/Vol 1.pdf', '/S/Vol 2.pdf'], '/S/Vol 2.pdf'],
    ['a single PDF of another name', ['/S/extra.pdf'], '/S/extra.pdf'],
    ['an upper-case extension', ['/S/EXTRA.PDF'], '/S/EXTRA.PDF'],
    ['several, none named like it', ['/S/a.pdf', '/S/b.pdf'], 'ambiguous-pdf'],
    ['none', ['/S/notes.txt'], 'no-pdf'],
  ])('%s', async (_why, present, expected) => {
    const files = new FakeFiles(Object.fromEntries(['/S/vol 2.quibbet', ...present].map((p) => [p, ''])));
    expect(await findVolumePdf(files, '/S/vol 2.quibbet')).toBe(expected);
  });
});

describe('rasterizeWithPasswords', () => {
  test('null when no password fits, after trying each once', async () => {
    const rasterizer = new FakeRasterizer();
    rasterizer.locks.set('/a.pdf', 'x');
    expect(await rasterizeWithPasswords(rasterizer, '/a.pdf', '/out', ['p', 'q'])).toBeNull();
    expect(rasterizer.calls).toHaveLength(3);
  });
});

describe('batchSummary', () => {
  const annotated = (added: number) => ({ path: 'p', outcome: { status: 'annotated' as const, added, alreadyAnnotated: 0, unread: 0, stale: 0 } });
  test.each([
    ['nothing at all', [], 'Annotated 0 volumes (0 source lines).'],
    ['two annotated, one skipped', [annotated(30), annotated(1), { path: 'p', outcome: { status: 'skipped', reason: 'no-pdf' } }], 'Annotated 2 volumes (31 source lines); 1 skipped.'],
    ['one volume, one line', [annotated(1)], 'Annotated 1 volume (1 source line).'],
    [
      'every kind in its place',
      [
        { path: 'p', outcome: { status: 'failed', message: 'x' } },
        { path: 'p', outcome: { status: 'no-matches', stale: 3 } },
        { path: 'p', outcome: { status: 'skipped', reason: 'already-annotated' } },
        { path: 'p', outcome: { status: 'no-matches', stale: 0 } },
      ],
      'Annotated 0 volumes (0 source lines); 2 had no matching sections; 1 skipped; 1 failed.',
    ],
  ] as [string, BatchResult, string][])('%s', (_why, result, summary) => {
    expect(batchSummary(result)).toBe(summary);
  });
});

describe('with the page project\'s own model', () => {
  test('a sidecar page is read, paired, annotated and written back relative', async () => {
    const sidecar = {
      version: 1,
      pages: [
        {
          id: 'page-1',
          image: 'v Page Images/page-0001.png',
          width: 100,
          height: 200,
          spread: false,
          panels: [],
          texts: [
            { id: 'text-1', rect: [60, 10, 90, 40], source: 'detected' },
            { id: 'text-2', rect: [10, 10, 40, 40], source: 'detected', ocrText: 'second' },
          ],
          sfx: [],
          order: { panels: [], texts: [] },
          manualOrder: { panels: false, texts: false },
        },
      ],
    };
    const files = new FakeFiles({ '/S/v.quibbet': '# 1\n\t-\n\t\tA: first\n\t\tB: second\n', '/S/v.quibbet-project': JSON.stringify(sidecar) });
    const inference = new FakeInference();
    const result = await annotateVolumes({ files, inference, rasterizer: new FakeRasterizer() }, ['/S/v.quibbet'], {
      pdfPasswords: [],
      signal: { aborted: false },
      onProgress: () => {},
    });
    expect(result[0].outcome).toEqual({ status: 'annotated', added: 2, alreadyAnnotated: 0, unread: 0, stale: 0 });
    expect(inference.calls).toEqual(['health', 'ocr /S/v Page Images/page-0001.png 1']);
    expect(files.files.get('/S/v.quibbet')).toBe('# 1\n\t-\n\t\tA: first\n\t\t@ read page-0001.png 60\n\t\tB: second\n\t\t@ second\n');
    const written = JSON.parse(files.files.get('/S/v.quibbet-project')!);
    expect(written.pages[0].image).toBe('v Page Images/page-0001.png');
    expect(written.pages[0].texts.map((t: { ocrText?: string }) => t.ocrText)).toEqual(['read page-0001.png 60', 'second']);
  });
});
