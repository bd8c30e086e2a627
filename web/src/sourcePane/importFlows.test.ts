import { describe, expect, it, vi } from 'vitest';
import { encode } from 'uqr';
import { CameraImport, newSessionToken, qrCodePath, TOKEN_ALPHABET } from './cameraImport';
import { ImportFlows, type FlowView } from './importFlows';
import { FakePdfRasterizer, desktopCameraServer, desktopPdfRasterizer, PdfPasswordRequiredError, type CameraServer } from './pageServices';
import { noPageImages } from '../project/projectFile';
import { ProjectSession } from '../project/session';
import { noInferenceClient } from '../project/inference';
import { SourceViewModel } from './viewModel';
import type { CameraEndpoint, CameraPhoto } from '../platform/commands';

const settle = () => new Promise((r) => setTimeout(r, 0));

/** A camera server whose start the test answers by hand, and that hands out the photo callback. */
class HandCamera implements CameraServer {
  starts: { token: string; outDir: string; onPhoto: (p: CameraPhoto) => void; resolve: (e: CameraEndpoint) => void; reject: (e: unknown) => void }[] = [];
  stops = 0;
  start(options: { outDir: string; token: string; onPhoto: (p: CameraPhoto) => void }) {
    return new Promise<CameraEndpoint>((resolve, reject) => this.starts.push({ ...options, resolve, reject }));
  }
  async stop() {
    this.stops++;
  }
}

const endpoint: CameraEndpoint = { url: 'http://192.168.1.20:41234/K7M2Q9XA', host: '192.168.1.20', port: 41234 };

function setup(options: { path?: string | null; pages?: string[] } = {}) {
  const log: string[] = [];
  const project = new ProjectSession();
  if (options.pages) project.loadFolder(options.pages);
  const viewModel = new SourceViewModel({ session: project, inference: noInferenceClient });
  const doc = {
    documentId: 'doc-1',
    state: { path: options.path === undefined ? '/home/t/vol1.quibbet' : options.path, title: 'vol1.quibbet' },
    setContent: vi.fn(),
  };
  const layout = {
    state: { source: { visible: false } },
    showSource: () => (layout.state = { source: { visible: true } }),
    hideSource: () => (layout.state = { source: { visible: false } }),
  };
  const answers = { confirm: true, folder: '/home/t/scans' as string | null, pdf: '/home/t/vol1.pdf' as string | null, saveAs: true };
  const listing = ['/home/t/scans/p10.png', '/home/t/scans/p2.jpg', '/home/t/scans/notes.txt'];
  const files = {
    pickDirectory: async (o: { title?: string }) => (log.push('pickDirectory: ' + o.title), answers.folder),
    listDirectory: async () => listing,
    pickPdfPath: async () => (log.push('pickPdf'), answers.pdf),
    readFile: async () => '',
    writeFile: async () => {},
    exists: async () => false,
  };
  const camera = new HandCamera();
  let tokens = 0;
  const cameraImport = new CameraImport({
    server: camera,
    project,
    pageImagesDir: () => '/home/t/vol1 Page Images',
    onFirstPage: () => layout.showSource(),
    token: () => `TOKEN${++tokens}`,
  });
  const rasterizer = new FakePdfRasterizer();
  const buffer = { text: '', getText: () => buffer.text, insertSourceBox: vi.fn(), insertSfxLine: vi.fn() };
  const flows = new ImportFlows({
    viewModel,
    project,
    document: doc,
    saveAs: async () => {
      log.push('saveAs');
      if (answers.saveAs) doc.state = { ...doc.state, path: '/home/t/new.quibbet' };
      return answers.saveAs;
    },
    layout,
    files,
    buffer,
    notify: async ({ title, detail }) => void log.push(`notify: ${title} | ${detail}`),
    confirmAction: async ({ title, confirmLabel, kind }) => (log.push(`confirm: ${title} [${confirmLabel}${kind ? ', ' + kind : ''}]`), answers.confirm),
    pdfRasterizer: rasterizer,
    pageImages: noPageImages,
    camera: cameraImport,
  });
  const views: FlowView[] = [];
  flows.subscribe((v) => views.push(v));
  return { flows, log, project, viewModel, doc, layout, answers, camera, cameraImport, rasterizer, buffer, views };
}

describe('import guards', () => {
  it('refuses every import while a PDF is opening', async () => {
    const r = setup();
    r.viewModel.beginImport('vol1.pdf');
    await r.flows.openImageFolder();
    await r.flows.openPdf();
    await r.flows.cameraImport();
    expect(r.log).toEqual(Array(3).fill('notify: Still opening vol1.pdf. | Its pages will appear when it finishes. Try again then.'));
  });

  it('asks for a saved script first; cancelling the Save As dialog ends the action', async () => {
    const r = setup({ path: null });
    r.answers.saveAs = false;
    await r.flows.openPdf();
    expect(r.log).toEqual(['confirm: Save this script first? [Save As…]', 'saveAs']);
    r.log.length = 0;
    r.answers.saveAs = true;
    await r.flows.openImageFolder();
    expect(r.log).toEqual(['confirm: Save this script first? [Save As…]', 'saveAs', 'pickDirectory: Choose a folder of page images (.png or .jpg).']);
  });

  it.each([
    [1, 'confirm: Replace all 1 page? [Replace, warning]'],
    [3, 'confirm: Replace all 3 pages? [Replace, warning]'],
  ])('with %i pages asks before replacing them; Cancel stops before the file dialog', async (n, question) => {
    const r = setup({ pages: Array.from({ length: n }, (_, i) => `/p/${i}.png`) });
    r.answers.confirm = false;
    await r.flows.openPdf();
    expect(r.log).toEqual([question]);
  });

  it('Camera Import asks no replace question', async () => {
    const r = setup({ pages: ['/p/1.png'] });
    void r.flows.cameraImport();
    await settle();
    expect(r.log).toEqual([]);
    expect(r.flows.state.cameraDialog).toBe(true);
  });
});

describe('Open Image Folder', () => {
  it('loads the images in natural order and shows the first page', async () => {
    const r = setup();
    await r.flows.openImageFolder();
    expect(r.project.project.pages.map((p) => p.image)).toEqual(['/home/t/scans/p2.jpg', '/home/t/scans/p10.png']);
    expect(r.layout.state.source.visible).toBe(true);
  });

  it.each([
    ['outside the home folder', 'forbidden path: /mnt/scans', '/mnt/scans is outside the folders Quibbet may read (your home folder and the folders in it).'],
    ['unreadable', 'Permission denied: /home/t/scans', 'Permission denied: /home/t/scans'],
  ])('a folder the file service will not list (%s) is reported, the project unchanged', async (_why, refusal, detail) => {
    const r = setup({ pages: ['/p/1.png'] });
    const before = r.project.project;
    r.answers.folder = refusal.slice(refusal.indexOf('/'));
    r.flows['deps'].files.listDirectory = () => Promise.reject(new Error(refusal));
    await r.flows.openImageFolder();
    expect(r.log.at(-1)).toBe('notify: No page images found. | ' + detail);
    expect(r.project.project).toBe(before);
  });

  it('a folder without images leaves the project unchanged', async () => {
    const r = setup({ pages: ['/p/1.png'] });
    const before = r.project.project;
    r.flows['deps'].files.listDirectory = async () => ['/home/t/scans/readme.txt'];
    await r.flows.openImageFolder();
    expect(r.log.at(-1)).toBe('notify: No page images found. | /home/t/scans contains no .png or .jpg files.');
    expect(r.project.project).toBe(before);
  });
});

describe('Open PDF', () => {
  it('reports progress, then replaces the pages', async () => {
    const r = setup();
    r.rasterizer.queue(['/x/page-0001.png', '/x/page-0002.png']);
    r.rasterizer.hold();
    const run = r.flows.openPdf();
    await settle();
    expect(r.viewModel.state.importing).toEqual({ name: 'vol1.pdf', done: 0, total: null });
    expect(r.rasterizer.calls[0]).toEqual({ path: '/home/t/vol1.pdf', outDir: '/home/t/vol1 Page Images', password: undefined });
    r.rasterizer.release();
    await run;
    expect(r.viewModel.state.importing).toBeUndefined();
    expect(r.project.project.pages).toHaveLength(2);
    expect(r.layout.state.source.visible).toBe(true);
  });

  it('asks for the password again after a wrong one, as often as needed', async () => {
    const r = setup();
    r.rasterizer.requirePassword('hunter2');
    r.rasterizer.queue(['/x/page-0001.png']);
    const run = r.flows.openPdf();
    await settle();
    expect(r.flows.state.password?.incorrect).toBe(false);
    r.flows.state.password!.resolve('wrong');
    await settle();
    expect(r.flows.state.password?.incorrect).toBe(true);
    r.flows.state.password!.resolve('hunter2');
    await run;
    expect(r.flows.state.password).toBeNull();
    expect(r.rasterizer.calls.map((c) => c.password)).toEqual([undefined, 'wrong', 'hunter2']);
    expect(r.project.project.pages).toHaveLength(1);
    expect(r.log).toEqual(['pickPdf']);
  });

  it('a cancelled password prompt ends silently and hides the pane again', async () => {
    const r = setup();
    r.rasterizer.requirePassword('x');
    const run = r.flows.openPdf();
    await settle();
    expect(r.layout.state.source.visible).toBe(true);
    r.flows.state.password!.resolve(null);
    await run;
    expect(r.log).toEqual(['pickPdf']);
    expect(r.layout.state.source.visible).toBe(false);
    expect(r.viewModel.state.importing).toBeUndefined();
  });

  it('failures and empty PDFs give their notices', async () => {
    const r = setup();
    await r.flows.openPdf();
    expect(r.log.at(-1)).toBe("notify: Couldn't open the PDF. | FakePdfRasterizer: rasterize called but no response queued");
    r.rasterizer.queue([]);
    await r.flows.openPdf();
    expect(r.log.at(-1)).toBe('notify: No pages found in the PDF. | /home/t/vol1.pdf produced no pages.');
  });

  it('drops the result without a word when the document changed meanwhile', async () => {
    const r = setup();
    r.rasterizer.queue(['/x/page-0001.png']);
    r.rasterizer.hold();
    const run = r.flows.openPdf();
    await settle();
    r.doc.documentId = 'doc-2';
    r.flows.documentChanged();
    expect(r.viewModel.state.importing).toBeUndefined();
    r.rasterizer.release();
    await run;
    expect(r.project.project.pages).toHaveLength(0);
    expect(r.log).toEqual(['pickPdf']);
  });
});

describe('Camera Import', () => {
  it('adds photos, opens the pane on the first and turns to the newest', async () => {
    const r = setup({ pages: ['/p/1.png'] });
    r.log.length = 0;
    const run = r.flows.cameraImport();
    await settle();
    const start = r.camera.starts[0];
    expect(start).toMatchObject({ token: 'TOKEN1', outDir: '/home/t/vol1 Page Images' });
    expect(r.cameraImport.state.status).toBe('starting');
    start.resolve(endpoint);
    await run;
    expect(r.cameraImport.state).toMatchObject({ status: 'serving', endpoint });
    start.onPhoto({ path: '/home/t/vol1 Page Images/page-0001.jpg', seq: 1 });
    expect(r.layout.state.source.visible).toBe(true);
    expect(r.viewModel.state.pageIndex).toBe(1);
    start.onPhoto({ path: '/home/t/vol1 Page Images/page-0002.jpg', seq: 2 });
    expect(r.viewModel.state.pageIndex).toBe(2);
    expect(r.cameraImport.state.photos.map((p) => p.seq)).toEqual([1, 2]);
  });

  it('drops photos and answers of an earlier start', async () => {
    const r = setup();
    const run = r.flows.cameraImport();
    await settle();
    const first = r.camera.starts[0];
    await r.flows.closeCameraDialog();
    expect(r.flows.state.cameraDialog).toBe(false);
    expect(r.camera.stops).toBe(1);
    first.resolve(endpoint);
    await run;
    first.onPhoto({ path: '/late.jpg', seq: 9 });
    expect(r.cameraImport.state).toEqual({ status: 'idle', endpoint: null, photos: [], error: null });
    expect(r.project.project.pages).toHaveLength(0);
  });

  it('a failed start shows its text, and Try again makes a new token', async () => {
    const r = setup();
    const run = r.flows.cameraImport();
    await settle();
    r.camera.starts[0].reject(new Error('no LAN address found'));
    await run;
    expect(r.cameraImport.state).toMatchObject({ status: 'error', error: 'no LAN address found' });
    void r.flows.retryCamera();
    await settle();
    expect(r.camera.starts[1].token).toBe('TOKEN2');
    void r.cameraImport.start();
    expect(r.camera.starts).toHaveLength(2);
    r.camera.starts[1].reject({});
    await settle();
    expect(r.cameraImport.state.error).toBe("The capture server couldn't start.");
  });

  it('tokens are 8 characters of the alphabet without 0, 1, I and O', () => {
    expect(TOKEN_ALPHABET).toHaveLength(32);
    for (let i = 0; i < 200; i++) expect(newSessionToken()).toMatch(/^[2-9A-HJ-NP-Z]{8}$/);
  });

  it('the desktop camera adapter listens before it starts and stops listening on failure', async () => {
    const events: string[] = [];
    const server = desktopCameraServer({
      onCameraPhoto: async () => (events.push('listen'), () => events.push('unlisten')),
      cameraStart: async () => {
        events.push('start');
        throw 'port in use';
      },
      cameraStop: async () => events.push('stop'),
    });
    await expect(server.start({ outDir: '/o', token: 'T', onPhoto: () => {} })).rejects.toThrow('port in use');
    await server.stop();
    expect(events).toEqual(['listen', 'start', 'unlisten', 'stop']);
  });
});

describe('PDF rasterizer adapter', () => {
  it.each([
    [{ code: 'password' }, undefined, PdfPasswordRequiredError, 'This PDF is password-protected.'],
    [{ code: 'password' }, 'x', PdfPasswordRequiredError, 'Incorrect PDF password.'],
    [{ code: 'other', message: 'not a PDF file' }, undefined, Error, 'not a PDF file'],
    ['plain text', undefined, Error, 'plain text'],
  ] as const)('turns the rejection %j into its error', async (reason, password, kind, message) => {
    const rasterizer = desktopPdfRasterizer({ rasterizePdf: () => Promise.reject(reason) });
    const failure = await rasterizer.rasterize('/a.pdf', '/o', password).catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(kind);
    expect((failure as Error).message).toBe(message);
  });
});

describe('Lay Out Script and box insertion', () => {
  it('refuses without pages, into a script with text, and while pages are read', async () => {
    const r = setup();
    await r.flows.generateScript();
    r.project.loadFolder(['/p/1.png']);
    r.buffer.text = '  \n\t\nx';
    await r.flows.generateScript();
    r.buffer.text = ' \n\t\n';
    await r.flows.generateScript();
    expect(r.log.map((l) => l.split(' | ')[0])).toEqual([
      'notify: No image project open.',
      'notify: This window already has a script.',
      'notify: Still reading the pages.',
    ]);
    expect(r.doc.setContent).not.toHaveBeenCalled();
  });

  it('lays out a blank script once the pages are read', async () => {
    const r = setup();
    r.project.loadFolder(['/p/1.png']);
    const page = r.project.project.pages[0];
    r.project.applyDetection(page.id, { width: 100, height: 150, panels: [], texts: [] }, { threshold: 0.6, checkpoint: 'c' });
    r.buffer.text = '\n  \n';
    await r.flows.generateScript();
    expect(r.doc.setContent.mock.calls).toEqual([['# Page 1\n']]);
  });

  it('Enter inserts a source line for a text box, an SFX line for a label, nothing for a panel', () => {
    const r = setup();
    r.project.loadFolder(['/p/1.png']);
    const id = r.project.project.pages[0].id;
    const text = r.project.addBox(id, 'texts', [0, 0, 10, 10])!;
    r.project.setOcrText(id, text, 'こんにちは', [0, 0, 10, 10]);
    const panel = r.project.addBox(id, 'panels', [0, 0, 50, 50])!;
    const label = r.project.addSfx(id, 5, 5)!;
    r.viewModel.select(text);
    r.flows.insertSelectedBox();
    r.viewModel.setActiveLayer('sfx');
    r.viewModel.select(label);
    r.flows.insertSelectedBox();
    r.viewModel.setActiveLayer('panels');
    r.viewModel.select(panel);
    r.flows.insertSelectedBox();
    expect(r.buffer.insertSourceBox.mock.calls).toEqual([['TL', 'こんにちは']]);
    expect(r.buffer.insertSfxLine).toHaveBeenCalledTimes(1);
  });
});

describe('qrCodePath', () => {
  it('draws each run of dark modules as a unit-high rectangle, border included in the size', () => {
    const url = endpoint.url;
    const { size, path } = qrCodePath(url);
    const symbol = encode(url, { ecc: 'M', border: 0 });
    expect(size).toBe(symbol.size + 4);
    const runs = [...path.matchAll(/M(\d+) (\d+)h(\d+)v1h-(\d+)z/g)];
    expect(runs.map((m) => m[0]).join('')).toBe(path);
    const dark = new Set<string>();
    for (const [, x, y, n, back] of runs) {
      expect(back).toBe(n);
      for (let i = 0; i < Number(n); i++) dark.add(`${Number(x) + i},${y}`);
    }
    symbol.data.forEach((row, y) => row.forEach((on, x) => expect(dark.has(`${x + 2},${y + 2}`)).toBe(on)));
    expect(path.startsWith('M2 2h7v1h-7z')).toBe(true);
  });
});
