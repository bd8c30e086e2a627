// @vitest-environment jsdom
import { afterEach, describe, expect, test, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import SeriesWindow from './SeriesWindow.svelte';
import { FakeFiles } from '../bible/fakeFiles';
import type { BatchProjectKit } from './projectKit';
import type { HealthReport } from '../platform/commands';

const PATH = '/S/series.quibbet-series';

const mounted: Record<string, unknown>[] = [];
afterEach(() => {
  mounted.splice(0).forEach((c) => unmount(c));
  document.body.innerHTML = '';
});

const settle = async () => {
  for (let i = 0; i < 10; i++) await new Promise((r) => setTimeout(r, 0));
  flushSync();
};

function open(entries: Record<string, string>) {
  const files = new FakeFiles(entries);
  const opened: string[] = [];
  const notify = vi.fn(async () => {});
  const props = {
    files,
    windows: { openNew: async ({ path }: { path: string }) => void opened.push(path) },
    notify,
    seriesFilePath: PATH,
    inference: {
      health: async (): Promise<HealthReport> => {
        throw new Error('down');
      },
      detect: vi.fn(),
      ocr: vi.fn(),
    },
    rasterizer: { rasterize: vi.fn() },
    project: {} as BatchProjectKit,
  };
  mounted.push(mount(SeriesWindow, { target: document.body, props }));
  return { files, opened, notify };
}

const $ = <T extends Element>(selector: string): T => {
  const el = document.querySelector<T>(selector);
  if (!el) throw new Error('missing ' + selector);
  return el;
};
const field = (label: string): HTMLInputElement =>
  [...document.querySelectorAll<HTMLLabelElement>('.form label')].find((l) => l.textContent?.startsWith(label))!.querySelector('input')!;
const button = (label: string): HTMLButtonElement => {
  const found = [...document.querySelectorAll('button')].find((b) => b.textContent?.trim() === label);
  if (!found) throw new Error('no button ' + label);
  return found;
};

describe('SeriesWindow', () => {
  test('a series file that cannot be read shows the load-error view', async () => {
    open({ [PATH]: '[]' });
    await settle();
    expect($('h1').textContent).toBe("Couldn't open this series");
    expect($('[role=alert] p').textContent).toBe(`couldn't read ${PATH}: series file is not a JSON object`);
  });

  test('heading, search with marked hits, opening a volume, and ticking a roster name', async () => {
    const { files, opened } = open({
      [PATH]: JSON.stringify({ version: 1, name: '', terms: [], completions: { origins: [], styles: [] } }),
      '/S/Vol 1.quibbet': '#\n-\nAnn: <b>hello</b> there\n@ konnichiwa\n',
    });
    await settle();
    expect($('h1').textContent).toBe('series.quibbet-series');
    expect($('[data-testid=volume-count]').textContent).toMatch(/^1 volume · indexed /);

    const query = $<HTMLInputElement>('input[aria-label="Search query"]');
    query.value = 'hello';
    query.dispatchEvent(new Event('input', { bubbles: true }));
    flushSync();
    expect($('[data-testid=hit-count]').textContent).toBe('1 hit');
    const hit = $('.hit');
    expect(hit.querySelector('.where')?.textContent).toBe('Vol 1 · 1:1:1 · Ann');
    // The script's own angle brackets stay text: the hit is built of text nodes.
    expect(hit.querySelector('.text')?.textContent).toBe('<b>hello</b> there');
    expect(hit.querySelector('b')).toBeNull();
    expect(hit.querySelector('mark')?.textContent).toBe('hello');
    expect(hit.querySelector('.other')?.textContent).toBe('@ konnichiwa');
    (hit as HTMLButtonElement).click();
    expect(opened).toEqual(['/S/Vol 1.quibbet']);

    const box = $<HTMLInputElement>('.roster input[type=checkbox]');
    box.click();
    await settle();
    expect(JSON.parse(files.files.get(PATH)!).completions.origins).toEqual(['Ann']);
    expect($<HTMLInputElement>('.roster input[type=checkbox]').checked).toBe(true);
  });

  test('an invalid pattern shows its message; the retrofit idle line and confirmation', async () => {
    open({
      [PATH]: JSON.stringify({ version: 1, name: 'Ki', terms: [], completions: { origins: [], styles: [] } }),
      '/S/v.quibbet': '#\n-\nA: x\n',
    });
    await settle();
    button('.*').click();
    const query = $<HTMLInputElement>('input[aria-label="Search query"]');
    query.value = '(';
    query.dispatchEvent(new Event('input', { bubbles: true }));
    flushSync();
    expect($('.summary.error').textContent).not.toMatch(/^Invalid regular expression/);
    expect($('.retrofit p').textContent).toBe('1 of 1 volume has no @ source lines.');
    button('Annotate 1 volume…').click();
    flushSync();
    expect(button('Start')).toBeTruthy();
    button('Back').click();
    flushSync();
    expect(button('Annotate 1 volume…').disabled).toBe(false);
  });

  test.each([
    {
      why: 'a roster tick that failed to save is taken back',
      act: () => $<HTMLInputElement>('.roster input[type=checkbox]').click(),
      shown: () => $<HTMLInputElement>('.roster input[type=checkbox]').checked,
      before: false,
    },
    {
      why: 'a term field that failed to save shows the saved value again',
      act: () => {
        const source = field('Source');
        source.value = 'new';
        source.dispatchEvent(new Event('input', { bubbles: true }));
        source.dispatchEvent(new Event('change', { bubbles: true }));
      },
      shown: () => field('Source').value,
      before: 'ki',
    },
    {
      why: 'a status that failed to save shows the saved status again',
      act: () => {
        const status = document.querySelector<HTMLSelectElement>('.form select')!;
        status.value = 'decided';
        status.dispatchEvent(new Event('change', { bubbles: true }));
      },
      shown: () => document.querySelector<HTMLSelectElement>('.form select')!.value,
      before: 'tentative',
    },
  ])('after a failed action the window shows the store: $why', async ({ act, shown, before }) => {
    const term = { id: 't1', source: 'ki', reading: '', rendering: '', notes: '', status: 'tentative' };
    const { files, notify } = open({
      [PATH]: JSON.stringify({ version: 1, name: 'Ki', terms: [term], completions: { origins: [], styles: [] } }),
      '/S/v.quibbet': '#\n-\nAnn: x\n',
    });
    await settle();
    $<HTMLButtonElement>('.terms .row').click();
    flushSync();
    const saved = files.files.get(PATH);
    files.failWrites.set(PATH, 'read-only');
    act();
    await settle();
    expect(notify).toHaveBeenCalledTimes(1);
    expect(files.files.get(PATH)).toBe(saved);
    expect(shown()).toBe(before);
  });

  test('a series file that turns invalid is named in the window until it is mended', async () => {
    const { files } = open({ [PATH]: JSON.stringify({ version: 1, name: 'Ki', terms: [], completions: { origins: [], styles: [] } }) });
    await settle();
    files.files.set(PATH, '[]');
    button('Refresh').click();
    await settle();
    expect($('.series-file-error').textContent).toBe('The series file is invalid: series file is not a JSON object');
    expect($('h1').textContent).toBe('Ki');
    files.files.set(PATH, JSON.stringify({ version: 1, name: 'Ki 2', terms: [], completions: { origins: [], styles: [] } }));
    window.dispatchEvent(new Event('focus'));
    await settle();
    expect(document.querySelector('.series-file-error')).toBeNull();
    expect($('h1').textContent).toBe('Ki 2');
  });

  test('a glossary of 60,000 terms and one long block draw only a screenful, each hit a bounded excerpt', async () => {
    const terms = Array.from({ length: 60000 }, (_, i) => ({ id: `t${i}`, source: `s${i}`, reading: '', rendering: '', notes: '', status: 'tentative' }));
    const block = Array.from({ length: 20000 }, (_, i) => `line ${i} of a very long block`).join('\n');
    open({
      [PATH]: JSON.stringify({ version: 1, name: 'Ki', terms, completions: { origins: [], styles: [] } }),
      '/S/v.quibbet': `#\n-\nAnn:===\n${block}\n===\n@ ${'source '.repeat(1000)}\n`,
    });
    await settle();
    const rows = document.querySelectorAll('.terms .row');
    expect(rows.length).toBeGreaterThan(0);
    expect(rows.length).toBeLessThan(200);
    expect(rows[0].querySelector('.source')?.textContent).toBe('s0');
    const query = $<HTMLInputElement>('input[aria-label="Search query"]');
    query.value = 'a';
    query.dispatchEvent(new Event('input', { bubbles: true }));
    flushSync();
    expect($('[data-testid=hit-count]').textContent).toBe('5000+ hits');
    const hits = [...document.querySelectorAll('.hit')];
    expect(hits.length).toBeLessThan(200);
    expect(hits[0].querySelector('.where')?.textContent).toBe('v · 1:1:1 · Ann');
    for (const hit of hits) expect(hit.textContent!.length).toBeLessThan(1000);
  });

  test('terms: add, edit on commit, select and delete', async () => {
    const { files } = open({ [PATH]: JSON.stringify({ version: 1, name: 'Ki', terms: [], completions: { origins: [], styles: [] } }) });
    await settle();
    button('Add term').click();
    await settle();
    expect($('.terms .row .source').textContent).toBe('(new term)');
    const source = [...document.querySelectorAll<HTMLInputElement>('.form label')].find((l) => l.textContent?.startsWith('Source'))!.querySelector('input')!;
    source.value = 'ki';
    source.dispatchEvent(new Event('change', { bubbles: true }));
    await settle();
    expect(JSON.parse(files.files.get(PATH)!).terms[0].source).toBe('ki');
    button('Delete').click();
    await settle();
    expect(document.querySelector('.terms .row')).toBeNull();
    expect(JSON.parse(files.files.get(PATH)!).terms).toEqual([]);
  });
});
