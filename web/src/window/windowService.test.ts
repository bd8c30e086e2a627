import { describe, expect, it, vi } from 'vitest';
import type { DocumentHolder } from '../platform/commands';
import type { WindowCreateOptions } from '../platform/services';
import { cascadePosition, nextDocumentWindowLabel, seriesWindowLabel } from './labels';
import { WindowService, type WindowPlatform } from './windowService';

describe('window labels', () => {
  it.each([
    ['', 'bible-1505'],
    ['a', 'bible-2b606'], // 5381 * 33 + 97 = 177670
  ])('seriesWindowLabel(%j) is %s', (path, label) => expect(seriesWindowLabel(path)).toBe(label));

  it('wraps the djb2 hash at 32 bits and counts UTF-16 code units', () => {
    // Reference: the same recurrence in exact integers, reduced modulo 2^32.
    const reference = (text: string) => {
      let h = 5381n;
      for (let i = 0; i < text.length; i++) h = (h * 33n + BigInt(text.charCodeAt(i))) % 2n ** 32n;
      return 'bible-' + h.toString(16);
    };
    for (const path of ['C:\\Manga\\Series\\series.quibbet-series', '/home/翻訳/😀/series.quibbet-series', 'x'.repeat(500)]) {
      expect(seriesWindowLabel(path)).toBe(reference(path));
    }
    expect(seriesWindowLabel('/A/s')).not.toBe(seriesWindowLabel('/a/s'));
    expect(seriesWindowLabel('/a/s')).not.toBe(seriesWindowLabel('\\a\\s'));
  });

  it('numbers document window labels from 0 with the time', () => {
    const first = nextDocumentWindowLabel(() => 1700000000000);
    const second = nextDocumentWindowLabel(() => 1700000000000);
    const n = Number(/^quibbet-1700000000000-(\d+)$/.exec(first)?.[1]);
    expect(second).toBe(`quibbet-1700000000000-${n + 1}`);
  });

  it.each([
    [{ x: 100, y: 50 }, 1, { x: 130, y: 80 }],
    [{ x: 200, y: 100 }, 2, { x: 130, y: 80 }],
    [{ x: 0, y: 0 }, 1.5, { x: 30, y: 30 }],
  ])('cascades from %j at scale %d to %j', (outer, scale, expected) => {
    expect(cascadePosition(outer, scale)).toEqual(expected);
  });
});

function fakePlatform(overrides: Partial<WindowPlatform> = {}) {
  const created: WindowCreateOptions[] = [];
  const focused: string[] = [];
  const platform: WindowPlatform = {
    create: vi.fn(async (options: WindowCreateOptions) => {
      created.push(options);
    }),
    exists: vi.fn(async (label: string) => created.some((w) => w.label === label)),
    focus: vi.fn(async (label: string) => {
      focused.push(label);
    }),
    scaleFactor: async () => 2,
    outerPosition: async () => ({ x: 400, y: 200 }),
    documentRegister: vi.fn(async () => null),
    documentFocus: vi.fn(async (): Promise<DocumentHolder> => 'none'),
    documentHolder: vi.fn(async (): Promise<DocumentHolder> => 'none'),
    now: () => 1234,
    ...overrides,
  };
  return { platform, created, focused };
}

describe('WindowService.openNew', () => {
  it('opens an empty document window, cascaded, with file drop off', async () => {
    const { platform, created } = fakePlatform();
    await new WindowService(platform).openNew();
    expect(created).toHaveLength(1);
    expect(created[0]).toMatchObject({
      url: 'index.html',
      title: 'Quibbet',
      width: 1024,
      height: 768,
      x: 230,
      y: 130,
      dragDropEnabled: false,
    });
    expect(created[0].label).toMatch(/^quibbet-1234-\d+$/);
  });

  it('opens a path percent-encoded after asking the registry', async () => {
    const { platform, created } = fakePlatform();
    await new WindowService(platform).openNew({ path: '/home/t/vol 1&2?.quibbet' });
    expect(platform.documentFocus).toHaveBeenCalledWith('/home/t/vol 1&2?.quibbet');
    expect(created[0].url).toBe('index.html?path=%2Fhome%2Ft%2Fvol%201%262%3F.quibbet');
  });

  it.each<DocumentHolder>(['self', 'other'])('opens nothing when the registry answers %s', async (holder) => {
    const { platform, created } = fakePlatform({ documentFocus: vi.fn(async () => holder) });
    await new WindowService(platform).openNew({ path: '/a.quibbet' });
    expect(created).toHaveLength(0);
  });

  it('opens one series window per series file and only focuses it the second time', async () => {
    const { platform, created, focused } = fakePlatform();
    const service = new WindowService(platform);
    await service.openNew({ series: '' });
    await service.openNew({ series: '' });
    expect(created).toHaveLength(1);
    expect(created[0]).toMatchObject({
      label: 'bible-1505',
      url: 'index.html?series=',
      title: 'Series Bible',
      width: 900,
      height: 768,
      dragDropEnabled: false,
    });
    expect(focused).toEqual(['bible-1505']);
  });

  it.each<[string, Partial<WindowPlatform>]>([
    ['the position cannot be read', { outerPosition: () => Promise.reject('no window') }],
    ['the scale factor cannot be read', { scaleFactor: () => Promise.reject('no window') }],
  ])('lets the desktop place the window when %s', async (_why, overrides) => {
    const { platform, created } = fakePlatform(overrides);
    await new WindowService(platform).openNew();
    expect(created[0]).not.toHaveProperty('x');
    expect(created[0]).not.toHaveProperty('y');
  });

  it("fails with the framework's error text when the window cannot be made", async () => {
    const { platform } = fakePlatform({ create: () => Promise.reject('label "x" is taken') });
    await expect(new WindowService(platform).openNew()).rejects.toThrow(new Error('label "x" is taken'));
  });
});
