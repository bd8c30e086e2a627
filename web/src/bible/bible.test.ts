import { describe, expect, test, vi } from 'vitest';
import { SeriesBible, SeriesFinder } from './bible';
import { newSeriesFile, parseSeriesFile, serializeSeriesFile } from './seriesFile';
import { FakeFiles } from './fakeFiles';

const PATH = '/S/series.quibbet-series';

function seriesText(extra: Record<string, unknown> = {}): string {
  return JSON.stringify({ version: 1, name: 'Ki', terms: [], completions: { origins: [], styles: [] }, ...extra });
}

async function openStore(files: FakeFiles, now = () => 42): Promise<SeriesBible> {
  return SeriesBible.open(files, PATH, { now });
}

describe('open and create', () => {
  test('open wraps a parse failure with the path, and passes a read failure on unchanged', async () => {
    const files = new FakeFiles({ [PATH]: '{"version": 2}' });
    await expect(openStore(files)).rejects.toThrow(new Error(`couldn't read ${PATH}: unsupported series version 2 (this quibbet reads version 1)`));
    files.unreadable.set(PATH, '/S/series.quibbet-series isn\'t UTF-8 text.');
    await expect(openStore(files)).rejects.toThrow(new Error("/S/series.quibbet-series isn't UTF-8 text."));
  });

  test('create writes a new file and refuses where one exists, leaving it untouched', async () => {
    const files = new FakeFiles();
    const store = await SeriesBible.create(files, '/S/', 'Ki');
    expect(store.seriesFilePath).toBe(PATH);
    expect(store.root).toBe('/S');
    expect(files.files.get(PATH)).toBe(serializeSeriesFile(newSeriesFile('Ki')));
    files.files.set(PATH, 'old');
    await expect(SeriesBible.create(files, '/S', 'Other')).rejects.toThrow(new Error('a series file already exists at ' + PATH));
    expect(files.files.get(PATH)).toBe('old');
  });
});

describe('queued changes', () => {
  test('terms: add, update in place, delete; unknown ids fail without writing', async () => {
    const files = new FakeFiles({ [PATH]: seriesText({ extra: 1 }) });
    const store = await openStore(files);
    const a = await store.addTerm({ source: 'ki', rendering: 'tree' });
    const b = await store.addTerm();
    expect(a).toMatchObject({ source: 'ki', reading: '', rendering: 'tree', notes: '', status: 'tentative' });
    expect(a.id).toMatch(/^term-/);
    expect(b.id).not.toBe(a.id);
    const updated = await store.updateTerm(a.id, { status: 'decided' });
    expect(updated).toEqual({ ...a, status: 'decided' });
    expect(store.series.terms.map((t) => t.id)).toEqual([a.id, b.id]);
    await store.deleteTerm(a.id);
    const writes = files.calls.filter((c) => c.startsWith('write')).length;
    await expect(store.updateTerm('nope', { source: 'x' })).rejects.toThrow(new Error('no term with id nope'));
    await expect(store.deleteTerm(a.id)).rejects.toThrow(new Error('no term with id ' + a.id));
    expect(files.calls.filter((c) => c.startsWith('write')).length).toBe(writes);
    const onDisk = files.files.get(PATH)!;
    expect(onDisk).not.toContain('extra');
    expect(parseSeriesFile(onDisk)).toEqual(store.series);
    expect(store.series.terms).toEqual([b]);
  });

  test('toggling appends a new name, removes every copy of a present one; twice restores', async () => {
    const files = new FakeFiles({ [PATH]: seriesText({ completions: { origins: ['Bo', 'Ann', 'Bo'], styles: [] } }) });
    const store = await openStore(files);
    await store.toggleCompletion('origins', 'Cy');
    expect(store.series.completions.origins).toEqual(['Bo', 'Ann', 'Bo', 'Cy']);
    await store.toggleCompletion('origins', 'Bo');
    expect(store.series.completions.origins).toEqual(['Ann', 'Cy']);
    await store.toggleCompletion('styles', 'Loud');
    await store.toggleCompletion('styles', 'Loud');
    expect(store.series.completions.styles).toEqual([]);
  });

  test('a failed write keeps memory as it was and the next change still runs on it', async () => {
    const files = new FakeFiles({ [PATH]: seriesText() });
    const store = await openStore(files);
    files.failWrites.set(PATH, 'disk full');
    const failed = store.rename('Lost');
    const next = store.toggleCompletion('origins', 'Ann');
    await expect(failed).rejects.toThrow('disk full');
    await next;
    expect(store.series.name).toBe('Ki');
    expect(parseSeriesFile(files.files.get(PATH)!)).toMatchObject({ name: 'Ki', completions: { origins: ['Ann'] } });
  });

  test('memory changes only after the write; changes run one after another on the latest series', async () => {
    const files = new FakeFiles({ [PATH]: seriesText() });
    const store = await openStore(files);
    const seen: string[] = [];
    files.beforeWrite = () => seen.push(store.series.name + '|' + store.series.completions.origins.join(','));
    await Promise.all([store.rename('A'), store.toggleCompletion('origins', 'X'), store.rename('B')]);
    expect(seen).toEqual(['Ki|', 'A|', 'A|X']);
    expect(store.series).toMatchObject({ name: 'B', completions: { origins: ['X'] } });
  });

  test('reloadSeries picks up outside changes, and a bad file keeps the current series', async () => {
    const files = new FakeFiles({ [PATH]: seriesText() });
    const store = await openStore(files);
    files.files.set(PATH, seriesText({ name: 'Outside' }));
    await store.reloadSeries();
    expect(store.series.name).toBe('Outside');
    files.files.set(PATH, 'garbage');
    await expect(store.reloadSeries()).rejects.toThrow(/^series file is not valid JSON: /);
    expect(store.series.name).toBe('Outside');
  });
});

describe('refreshCorpus', () => {
  test('volumes in order, member errors, decoded text and reuse of unchanged corpora', async () => {
    let clock = 100;
    const files = new FakeFiles({
      [PATH]: seriesText(),
      '/S/Vol 10.quibbet': '#\n-\nAnn: ten\n',
      // Saved with a byte-order mark and CR LF: the first page keeps its label and the block stays one line.
      '/S/Vol 2.quibbet': '\uFEFF# 7\r\n-\r\nBo: ===\r\none\r\ntwo\r\n===\r\n',
      '/S/bad.quibbet': '',
    });
    files.unreadable.set('/S/bad.quibbet', 'bad.quibbet isn\'t UTF-8 text.');
    const store = await openStore(files, () => clock);
    expect([store.volumes, store.builtAt, store.memberErrors]).toEqual([[], null, []]);
    await store.refreshCorpus();
    expect(store.volumes.map((v) => v.path)).toEqual(['/S/Vol 2.quibbet', '/S/Vol 10.quibbet']);
    expect(store.volumes[0].blocks.map((b) => [b.page, b.speaker, b.content])).toEqual([[7, 'Bo', 'one\ntwo']]);
    expect(store.memberErrors).toEqual([{ path: '/S/bad.quibbet', message: "bad.quibbet isn't UTF-8 text." }]);
    expect(store.builtAt).toBe(100);
    expect(store.roster().origins.map((o) => o.name)).toEqual(['Ann', 'Bo']);

    const [vol2, vol10] = store.volumes;
    files.files.set('/S/Vol 10.quibbet', '#\n-\nAnn: changed\n');
    files.unreadable.clear();
    clock = 200;
    await store.refreshCorpus();
    expect(store.volumes[1]).toBe(vol2);
    expect(store.volumes[2]).not.toBe(vol10);
    expect(store.volumes.map((v) => v.path)).toEqual(['/S/bad.quibbet', '/S/Vol 2.quibbet', '/S/Vol 10.quibbet']);
    expect([store.memberErrors, store.builtAt]).toEqual([[], 200]);
    expect(store.search({ text: 'changed', regex: false, caseSensitive: false }).hits).toHaveLength(1);
  });

  test('a listing failure leaves everything as it was', async () => {
    const files = new FakeFiles({ [PATH]: seriesText(), '/S/a.quibbet': '#\n' });
    const store = await openStore(files);
    await store.refreshCorpus();
    const before = [store.volumes, store.memberErrors, store.builtAt];
    files.listFilesRecursive = () => Promise.reject(new Error('gone'));
    await expect(store.refreshCorpus()).rejects.toThrow('gone');
    expect([store.volumes, store.memberErrors, store.builtAt]).toEqual(before);
  });
});

describe('SeriesFinder', () => {
  function deferred() {
    let resolve!: (v: string | null) => void;
    let reject!: (e: unknown) => void;
    const promise = new Promise<string | null>((res, rej) => {
      resolve = res;
      reject = rej;
    });
    return { promise, resolve, reject };
  }

  test('a newer discover or a document change drops an older result; a pick wins', async () => {
    const pending = [deferred(), deferred(), deferred()];
    let call = 0;
    const changed = vi.fn();
    const finder = new SeriesFinder(() => pending[call++].promise, changed);
    const first = finder.discover('/a/x.quibbet');
    const second = finder.discover('/b/x.quibbet');
    pending[1].resolve('/b/series.quibbet-series');
    await second;
    pending[0].resolve('/a/series.quibbet-series');
    await first;
    expect(finder.file).toBe('/b/series.quibbet-series');
    expect(changed).toHaveBeenCalledTimes(1);

    finder.pick('/p/series.quibbet-series');
    expect(finder.file).toBe('/p/series.quibbet-series');

    const third = finder.discover('/c/x.quibbet');
    finder.documentChanged();
    expect(finder.file).toBeNull();
    pending[2].resolve('/c/series.quibbet-series');
    await third;
    expect(finder.file).toBeNull();
    expect(changed).toHaveBeenCalledTimes(3);
  });

  test('a failed search stores none', async () => {
    const finder = new SeriesFinder(() => Promise.reject(new Error('denied')), () => {});
    await finder.discover('/a/x.quibbet');
    expect(finder.file).toBeNull();
  });
});
