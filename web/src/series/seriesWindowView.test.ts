// @vitest-environment jsdom
import { afterEach, describe, expect, test, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import SeriesWindow from './SeriesWindow.svelte';
import { FakeFiles } from '../bible/fakeFiles';
import type { BatchProjectKit } from './batch';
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
