import { describe, expect, test, vi } from 'vitest';
import {
  SeriesWindowModel,
  annotateButtonLabel,
  batchFailures,
  hitCountText,
  hitExcerpt,
  hitOtherLines,
  idleText,
  memberErrorsText,
  passwordsOf,
  progressText,
  reasonText,
  volumeCountText,
  volumeName,
  type SeriesWindowDeps,
} from './seriesWindow';
import type { BatchEntry } from './batch';
import type { BatchProjectKit } from './projectKit';
import type { SearchHit } from '../bible/corpus';
import type { NotifyOptions } from '../dialogs/dialogs';
import type { HealthReport } from '../platform/commands';
import { FakeFiles } from '../bible/fakeFiles';

const PATH = '/S/series.quibbet-series';
const SERIES = JSON.stringify({ version: 1, name: 'Ki', terms: [], completions: { origins: [], styles: [] } });

function model(entries: Record<string, string>, more: Partial<SeriesWindowDeps> = {}) {
  const files = new FakeFiles(entries);
  const notices: NotifyOptions[] = [];
  const opened: string[] = [];
  const health = vi.fn(async (): Promise<HealthReport> => {
    throw new Error('connection refused');
  });
  const deps: SeriesWindowDeps = {
    files,
    windows: { openNew: async ({ path }) => void opened.push(path) },
    notify: async (options) => void notices.push(options),
    seriesFilePath: PATH,
    inference: { health, detect: vi.fn(), ocr: vi.fn() },
    rasterizer: { rasterize: vi.fn() },
    project: {} as BatchProjectKit,
    now: () => 0,
    ...more,
  };
  return { m: new SeriesWindowModel(deps), files, notices, opened, health };
}

describe('display texts', () => {
  const entry = (outcome: BatchEntry['outcome']): BatchEntry => ({ path: '/S/Vol 1.QUIBBET', outcome });
  test.each([
    ['one uncapped hit', hitCountText('x', { hits: [{} as never], capped: false, error: null }), '1 hit'],
    ['capped', hitCountText('x', { hits: [], capped: true, error: null }), '5000+ hits'],
    ['no hits', hitCountText('x', { hits: [], capped: false, error: null }), '0 hits'],
    ['empty query', hitCountText('', { hits: [], capped: false, error: null }), ''],
    ['invalid pattern', hitCountText('[', { hits: [], capped: false, error: 'missing ]' }), 'missing ]'],
    ['volumes before the first refresh', volumeCountText(1, null), '1 volume'],
    ['one volume of one unannotated', idleText(1, 1), '1 of 1 volume has no @ source lines.'],
    ['several', idleText(0, 3), '0 of 3 volumes have no @ source lines.'],
    ['annotate one', annotateButtonLabel(1), 'Annotate 1 volume…'],
    ['annotate none', annotateButtonLabel(0), 'Annotate 0 volumes…'],
    ['member errors', memberErrorsText([{ path: '/S/a.quibbet', message: '' }, { path: 'C:\\S\\b.quibbet', message: '' }]), "2 volumes couldn't be read: a.quibbet, b.quibbet"],
    ['one member error', memberErrorsText([{ path: '/S/a.quibbet', message: '' }]), "1 volume couldn't be read: a.quibbet"],
    ['volume name without its extension in any case', volumeName('/S/Vol 1.QUIBBET'), 'Vol 1'],
    ['progress with pages', progressText({ volume: 1, of: 3, path: '/S/v.quibbet', phase: 'ocr', page: { done: 4, total: 9 } }), 'Annotating v (2/3) — ocr 5/9'],
    ['progress without pages', progressText({ volume: 0, of: 1, path: '', phase: 'read' }), 'Annotating  (1/1) — read'],
    ['failed', reasonText(entry({ status: 'failed', message: 'disk full' })), 'disk full'],
    ['no PDF', reasonText(entry({ status: 'skipped', reason: 'no-pdf' })), 'no PDF next to the script'],
    ['ambiguous', reasonText(entry({ status: 'skipped', reason: 'ambiguous-pdf' })), 'several PDFs, none name-matched'],
    ['locked', reasonText(entry({ status: 'skipped', reason: 'encrypted-pdf' })), 'locked PDF — no supplied password fit'],
  ])('%s', (_why, actual, expected) => {
    expect(actual).toBe(expected);
  });

  const long = 'x'.repeat(1000);
  test.each([
    ['a short text whole', { text: 'say hello there', from: 4, to: 9 }, { before: 'say ', match: 'hello', after: ' there' }],
    ['a long text cut each side', { text: long + 'hit' + long, from: 1000, to: 1003 }, { before: '…' + 'x'.repeat(80), match: 'hit', after: 'x'.repeat(80) + '…' }],
    ['a long match cut', { text: long, from: 0, to: 1000 }, { before: '', match: 'x'.repeat(200) + '…', after: '' }],
    ['a cut never splits a surrogate pair', { text: 'a😀' + 'x'.repeat(79) + 'hit', from: 82, to: 85 }, { before: '…😀' + 'x'.repeat(79), match: 'hit', after: '' }],
  ])('hit excerpt: %s', (_why, hit, expected) => {
    expect(hitExcerpt(hit)).toEqual(expected);
  });

  test.each([
    ['translation side: the first three source lines, shortened', 'translation', { content: 'c', sources: ['a', 'b'.repeat(300), 'c', 'd'] },
      ['@ a', '@ ' + 'b'.repeat(198) + '…', '@ c', '…']],
    ['source side: the block content, shortened', 'source', { content: 'c'.repeat(300), sources: ['a'] }, ['c'.repeat(200) + '…']],
    ['source side of a block without content: nothing', 'source', { content: '', sources: ['a'] }, []],
  ] as const)('lines under a hit: %s', (_why, side, block, expected) => {
    const hit = { volume: '/S/v.quibbet', side, text: 'a', from: 0, to: 1, block: { ...block, sources: [...block.sources] } } as unknown as SearchHit;
    expect(hitOtherLines(hit)).toEqual(expected);
  });

  test('the header counts volumes and adds the indexing time once read', () => {
    expect(volumeCountText(2, 0)).toMatch(/^2 volumes · indexed \S/);
  });

  test('batch failures leave out annotated, no-match and already-annotated volumes', () => {
    const results: BatchEntry[] = [
      entry({ status: 'skipped', reason: 'already-annotated' }),
      entry({ status: 'annotated', added: 1, alreadyAnnotated: 0, unread: 0, stale: 0 }),
      entry({ status: 'no-matches', stale: 1 }),
      entry({ status: 'skipped', reason: 'no-pdf' }),
      entry({ status: 'failed', message: 'x' }),
    ];
    expect(batchFailures(results).map(reasonText)).toEqual(['no PDF next to the script', 'x']);
  });

  test('passwords: one per line, trimmed, empty lines dropped', () => {
    expect(passwordsOf(' a \n\n b\r\n  \nc')).toEqual(['a', 'b', 'c']);
  });
});

describe('SeriesWindowModel', () => {
  test.each([
    ['a parse failure shows its message', { [PATH]: '{"version": 3}' }, `couldn't read ${PATH}: unsupported series version 3 (this quibbet reads version 1)`],
    ['a missing file shows the read failure', {}, 'No such file: ' + PATH],
  ])('open: %s', async (_why, entries, message) => {
    const { m, files } = model(entries);
    await m.open();
    expect([m.state.view, m.state.loadError]).toEqual(['error', message]);
    expect(files.calls.filter((c) => c.startsWith('walk'))).toEqual([]);
  });

  test('open reads the volumes; unannotated ones are those without any "@" line', async () => {
    const { m } = model({ [PATH]: SERIES, '/S/v1.quibbet': '#\n-\nA: x\n', '/S/v2.quibbet': '#\n-\n! n\n@ stray\n' });
    await m.open();
    expect(m.state.view).toBe('main');
    expect(m.state.builtAt).toBe(0);
    expect(m.unannotated.map((v) => v.path)).toEqual(['/S/v1.quibbet']);
  });

  test('a failed action notifies under its title and still shows the store as it is', async () => {
    const { m, files, notices } = model({ [PATH]: SERIES });
    await m.open();
    files.failWrites.set(PATH, 'read-only');
    await m.toggleCompletion('origins', 'Ann');
    expect(notices).toEqual([{ title: "Couldn't save the completion roster.", detail: 'read-only' }]);
    await m.toggleCompletion('origins', 'Ann');
    expect(m.state.series?.completions.origins).toEqual(['Ann']);
  });

  test('a refresh failure shown once is not shown again on the focus its dialog gives back, until the file changes', async () => {
    const { m, files, notices } = model({ [PATH]: SERIES, '/S/v.quibbet': '#\n-\nA: x\n' });
    await m.open();
    const broken = (text: string) => files.files.set(PATH, text);
    const steps: [string, () => void, 'focus' | 'user', number, boolean][] = [
      ['the file turns invalid: shown', () => broken('{'), 'focus', 1, true],
      ['the focus its dialog gives back: not shown', () => {}, 'focus', 1, true],
      ['and again: not shown', () => {}, 'focus', 1, true],
      ['the file turns invalid otherwise, two focus refreshes at once: shown once', () => broken('{ '), 'focus', 2, true],
      ['the Refresh button: shown', () => {}, 'user', 3, true],
      ['its dialog gives the focus back: not shown', () => {}, 'focus', 3, true],
      ['the file changes, still invalid: shown', () => broken('[]'), 'focus', 4, true],
      ['the file is mended: nothing shown, the line goes', () => broken(SERIES), 'focus', 4, false],
      ['invalid as before once more: shown', () => broken('[]'), 'focus', 5, true],
    ];
    for (const [why, change, cause, shown, invalid] of steps) {
      change();
      // A focus may come twice at once; the second must not show what the first did.
      await Promise.all(cause === 'focus' ? [m.refresh(cause), m.refresh(cause)] : [m.refresh(cause)]);
      expect([why, notices.length, m.state.seriesFileError !== null]).toEqual([why, shown, invalid]);
    }
    expect(notices.every((n) => n.title === "Couldn't refresh the series.")).toBe(true);
    expect(m.state.seriesFileError).toBe('series file is not a JSON object');
    // The window stays usable on the series as last read.
    m.setSearch({ text: 'x' });
    expect(m.searchResult.hits).toHaveLength(1);
  });

  test('terms: add selects the new term, a field is saved, delete clears the selection first', async () => {
    const { m, files } = model({ [PATH]: SERIES });
    await m.open();
    await m.addTerm();
    const id = m.state.selectedTermId!;
    expect(m.selectedTerm?.source).toBe('');
    await m.updateTerm('rendering', 'tree');
    await m.updateTerm('status', 'decided');
    expect(m.selectedTerm).toMatchObject({ rendering: 'tree', status: 'decided' });
    const deleting = m.deleteTerm();
    expect(m.state.selectedTermId).toBeNull();
    await deleting;
    expect(m.state.series?.terms).toEqual([]);
    expect(files.files.get(PATH)).not.toContain(id);
  });

  test('show occurrences: source, else rendering, else nothing; match case is kept', async () => {
    const { m } = model({ [PATH]: SERIES });
    await m.open();
    m.setSearch({ text: 'old', regex: true, caseSensitive: true, side: 'source', speaker: 'Ann' });
    const term = { id: 't', source: '', reading: '', rendering: '', notes: '', status: 'tentative' as const };
    m.showOccurrences(term);
    expect(m.state.search.text).toBe('old');
    m.showOccurrences({ ...term, rendering: 'tree' });
    expect(m.state.search).toEqual({ text: 'tree', regex: false, caseSensitive: true, side: 'both', speaker: '' });
    m.showOccurrences({ ...term, source: 'ki', rendering: 'tree' });
    expect(m.state.search.text).toBe('ki');
  });

  test('the search follows the query and the corpus, and is reused while neither changes', async () => {
    const { m } = model({ [PATH]: SERIES, '/S/v.quibbet': '#\n-\nAnn: hello\nBo: hello\n' });
    await m.open();
    m.setSearch({ text: 'hello' });
    const first = m.searchResult;
    expect(first.hits).toHaveLength(2);
    expect(m.searchResult).toBe(first);
    m.setSearch({ speaker: 'Bo' });
    expect(m.searchResult.hits.map((h) => h.block.speaker)).toEqual(['Bo']);
    expect(m.roster.origins.map((o) => o.name)).toEqual(['Ann', 'Bo']);
  });

  test('a volume opens through the window service; a failure goes to the console only', async () => {
    const { m, opened } = model({ [PATH]: SERIES });
    m.openVolume('/S/v.quibbet');
    expect(opened).toEqual(['/S/v.quibbet']);
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const failing = model({ [PATH]: SERIES }, { windows: { openNew: () => Promise.reject(new Error('no')) } });
    failing.m.openVolume('/S/v.quibbet');
    await new Promise((r) => setTimeout(r, 0));
    expect(error).toHaveBeenCalledWith('Failed to open volume:', expect.any(Error));
    error.mockRestore();
  });

  test('a batch whose health check fails shows its dialog, clears the progress and refreshes', async () => {
    const { m, notices, files } = model({ [PATH]: SERIES, '/S/v.quibbet': '#\n-\nA: x\n' });
    await m.open();
    m.showBatchConfirmation();
    m.setPasswords('secret\n');
    expect(m.state.batch.confirming).toBe(true);
    const walks = files.calls.filter((c) => c.startsWith('walk')).length;
    await m.startBatch();
    expect(notices).toEqual([{ title: "Couldn't run the batch — is the inference service running?", detail: 'connection refused' }]);
    expect(m.state.batch).toMatchObject({ confirming: false, progress: null, results: null, running: false, passwords: 'secret\n' });
    expect(files.calls.filter((c) => c.startsWith('walk')).length).toBe(walks + 1);
    expect(JSON.stringify(files.files.get(PATH))).not.toContain('secret');
  });
});
