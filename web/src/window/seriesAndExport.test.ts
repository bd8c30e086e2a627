// @vitest-environment jsdom
// The document window's series and export actions over fake desktop services.
import '../testing/dom';
import { afterEach, describe, expect, test, vi } from 'vitest';
import { mount, unmount } from 'svelte';
import JSZip from 'jszip';
import EditorWindow from './EditorWindow.svelte';
import { FakeFiles } from '../testing/fakeFiles';
import { EditorBuffer } from '../document/buffers';
import { MemoryStorage, PrefsStore, translatorCreditPref } from '../prefs/prefs';
import { parseSeriesFile } from '../bible/seriesFile';
import type { EditorActions, EditorWindowServices } from './editorWindow';

/** The fake file service with the folder dialog's requests and the desktop's export operations. */
class DesktopFakeFiles extends FakeFiles {
  exportAnswer: string | null = null;
  writeFailure: Error | null = null;
  readonly folderRequests: unknown[] = [];
  readonly exportNames: string[] = [];
  readonly binaryWrites: { path: string; bytes: Uint8Array }[] = [];

  override async pickDirectory(options?: unknown): Promise<string | null> {
    this.folderRequests.push(options);
    return this.folderAnswer;
  }
  async pickExportPath(name: string): Promise<string | null> {
    this.exportNames.push(name);
    return this.exportAnswer;
  }
  async writeBinaryFile(path: string, bytes: Uint8Array): Promise<void> {
    if (this.writeFailure) throw this.writeFailure;
    this.binaryWrites.push({ path, bytes });
  }
}

const SCRIPT = '# Page 1\n- 1\n\tOsric: Hello there.\n';
const SERIES = {
  version: 1,
  name: 'Saga',
  terms: [],
  completions: { origins: ['Osric', 'Wren'], styles: ['Big'] },
};

const mounted: Record<string, unknown>[] = [];
afterEach(() => {
  mounted.splice(0).forEach((c) => unmount(c));
  document.body.replaceChildren();
  vi.restoreAllMocks();
});

async function openWindow(options: { path?: string | null; seriesAt?: string; prefs?: PrefsStore } = {}) {
  const files = new DesktopFakeFiles();
  const path = options.path === undefined ? '/home/t/Saga/Vol 1/ch/vol1.quibbet' : options.path;
  if (path) files.disk.set(path, SCRIPT);
  if (options.seriesAt) files.disk.set(options.seriesAt, JSON.stringify(SERIES));
  const opened: unknown[] = [];
  const windows: EditorWindowServices = {
    openNew: async (request) => void opened.push(request),
    registerDocument: async () => {},
    focusDocument: async () => 'none',
    documentHolder: async () => 'none',
  };
  const notify = vi.fn(async (_message: { title: string; detail?: string }) => {});
  let actions: EditorActions | undefined;
  mounted.push(
    mount(EditorWindow, {
      target: document.body,
      props: {
        files,
        windows,
        confirm: async () => 'cancel' as const,
        confirmAction: async () => false,
        notify,
        warn: async () => {},
        prefs: options.prefs,
        initialPath: path,
        bindActions: (a: EditorActions) => (actions = a),
      },
    }),
  );
  if (path) await vi.waitFor(() => expect(document.body.querySelector('.cm-content')?.textContent).toContain('Hello there.'));
  return { files, opened, notify, actions: actions! };
}

describe('series actions of a document window', { timeout: 30_000 }, () => {
  test('the nearest series file above the script primes the completions and opens with Open Series Bible', async () => {
    const prime = vi.spyOn(EditorBuffer.prototype, 'primeCompletions');
    const { files, opened, notify, actions } = await openWindow({ seriesAt: '/home/t/Saga/series.quibbet-series' });
    files.disk.set('/home/t/Saga/Vol 1/series.quibbet-series', JSON.stringify({ ...SERIES, completions: { origins: ['Near'], styles: [] } }));
    // Found again after a save, so the nearer file now wins.
    await actions.onSave();
    await vi.waitFor(async () => {
      await actions.onOpenSeriesBible();
      expect(opened.at(-1)).toEqual({ series: '/home/t/Saga/Vol 1/series.quibbet-series' });
    });
    await actions.onPrimeCompletions();
    expect(prime).toHaveBeenLastCalledWith({ origins: ['Near'], styles: [] });
    expect(files.folderRequests).toEqual([]);
    expect(notify).not.toHaveBeenCalled();
  });

  test('without a series file: Prime Completions says so, Open Series Bible creates one in the picked folder', async () => {
    const prime = vi.spyOn(EditorBuffer.prototype, 'primeCompletions');
    const { files, opened, notify, actions } = await openWindow();
    await actions.onPrimeCompletions();
    expect(notify).toHaveBeenCalledWith({
      title: 'No series found.',
      detail: 'This script has no series file above it. Use File → Open Series Bible… to create one.',
    });
    expect(prime).not.toHaveBeenCalled();

    await actions.onOpenSeriesBible();
    expect(files.folderRequests).toEqual([
      {
        title: 'Choose the folder that holds this series’ volumes — a series file will be created there if none exists.',
        defaultPath: '/home/t/Saga/Vol 1/ch',
      },
    ]);
    expect(opened).toEqual([]);

    files.folderAnswer = '/home/t/Saga';
    await actions.onOpenSeriesBible();
    const created = parseSeriesFile(files.disk.get('/home/t/Saga/series.quibbet-series') as string);
    expect(created).toEqual({ version: 1, name: 'Saga', terms: [], completions: { origins: [], styles: [] } });
    expect(opened).toEqual([{ series: '/home/t/Saga/series.quibbet-series' }]);
    // The picked file is remembered: no second dialog.
    await actions.onOpenSeriesBible();
    expect(files.folderRequests).toHaveLength(2);
    expect(opened).toHaveLength(2);
  });

  test('an existing series file in the picked folder is opened, not rewritten; an unreadable one is reported', async () => {
    const { files, opened, notify, actions } = await openWindow({ path: null });
    files.disk.set('/home/t/Other/series.quibbet-series', '{"version": 2}');
    files.folderAnswer = '/home/t/Other';
    await actions.onOpenSeriesBible();
    expect(files.folderRequests).toEqual([{ title: expect.any(String) }]);
    expect(files.writes).toEqual([]);
    expect(opened).toEqual([{ series: '/home/t/Other/series.quibbet-series' }]);
    await actions.onPrimeCompletions();
    expect(notify).toHaveBeenCalledWith({
      title: "Couldn't read the series file.",
      detail: 'unsupported series version 2 (this quibbet reads version 1)',
    });
  });
});

describe('DOCX export of a document window', { timeout: 30_000 }, () => {
  const documentXml = async (bytes: Uint8Array) => (await JSZip.loadAsync(bytes)).file('word/document.xml')!.async('string');

  test('writes the current text under the chosen name with the credit from the preferences', async () => {
    const prefs = new PrefsStore(new MemoryStorage());
    prefs.set(translatorCreditPref, 'Ana Reyes');
    const { files, notify, actions } = await openWindow({ prefs });
    files.exportAnswer = '/home/t/out/vol1.docx';
    await actions.onExportDocx('viz');
    expect(files.exportNames).toEqual(['vol1.docx']);
    expect(files.binaryWrites.map((w) => w.path)).toEqual(['/home/t/out/vol1.docx']);
    const xml = await documentXml(files.binaryWrites[0].bytes);
    expect(xml).toContain('Translated by Ana Reyes');
    expect(xml).toContain('Hello there.');
    expect(notify).not.toHaveBeenCalled();
  });

  test('a dismissed dialog or an unknown format writes nothing; a failed write is reported with the layout', async () => {
    const { files, notify, actions } = await openWindow();
    await actions.onExportDocx('kodansha');
    await actions.onExportDocx('nope');
    expect(files.exportNames).toEqual(['vol1.docx']);
    expect(files.binaryWrites).toEqual([]);

    files.exportAnswer = '/home/t/out/vol1.docx';
    files.writeFailure = new Error('cannot write /home/t/out/vol1.docx: No space left on device (os error 28)');
    await actions.onExportDocx('yen-press');
    expect(notify).toHaveBeenCalledWith({
      title: "Couldn't export the Yen Press document.",
      detail: 'cannot write /home/t/out/vol1.docx: No space left on device (os error 28)',
    });
  });
});
