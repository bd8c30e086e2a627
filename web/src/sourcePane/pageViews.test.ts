import { describe, expect, test } from 'vitest';
import { displayReduction, fittedPixels, pagePreview, PageViews, type Need } from './pageViews';
import type { ImageSrc, PageImageInfo } from './imageSrc';

/** A back end whose pages have the given sizes; `versions` can be changed between calls. */
function backEnd(sizes: Record<string, [number, number]>) {
  const versions: Record<string, string> = {};
  const asked: string[] = [];
  const src: ImageSrc = {
    url: (path) => 'file:' + path,
    info: async (path): Promise<PageImageInfo | null> => {
      asked.push(path);
      const size = sizes[path];
      return size ? { width: size[0], height: size[1], version: versions[path] ?? 'v1' } : null;
    },
    reducedUrl: (path, reduce, version) => `reduced:${path}/${reduce}/${version}`,
  };
  return { src, versions, asked };
}

/**
 * Images that record their address and decode at once; those at an address in `failing` do not, as `how` says:
 * their decode rejects ('error'), or it resolves with nothing to draw ('empty').
 */
function images(failing = new Set<string>(), how: 'error' | 'empty' = 'error') {
  const made: HTMLImageElement[] = [];
  const make = (): HTMLImageElement => {
    const attributes = new Map<string, string>();
    const img = {
      decoding: 'auto',
      set src(value: string) {
        attributes.set('src', value);
      },
      get src() {
        return attributes.get('src') ?? '';
      },
      getAttribute: (name: string) => attributes.get(name) ?? null,
      removeAttribute: (name: string) => void attributes.delete(name),
      decode: async () => {
        if (how === 'error' && failing.has(attributes.get('src') ?? '')) throw new Error('The source image cannot be decoded.');
      },
      get naturalWidth() {
        return attributes.has('src') && !failing.has(attributes.get('src')!) ? 100 : 0;
      },
    } as unknown as HTMLImageElement;
    made.push(img);
    return img;
  };
  return { made, make };
}

const stage: Need = { width: 280, height: 420, scale: 1 };

describe('display size', () => {
  test('the largest reduction that still fills the stage at the screen scale', () => {
    const cases: [string, [number, number], Need, number][] = [
      ['a scan on a small stage', [4000, 6000], stage, 8],
      ['the same on a screen of scale 2', [4000, 6000], { ...stage, scale: 2 }, 4],
      ['the loupe on that screen (twice again)', [4000, 6000], { ...stage, scale: 4 }, 2],
      ['a stage wider than the page is tall', [4000, 6000], { width: 2000, height: 420, scale: 1 }, 8],
      ['a page just twice the stage', [560, 840], stage, 2],
      ['a page smaller than twice the stage', [500, 750], stage, 1],
      ['a wide spread in a narrow pane', [8000, 6000], stage, 8],
      ['a wide spread at scale 3', [8000, 6000], { ...stage, scale: 3 }, 8],
      ['a wide spread at scale 4', [8000, 6000], { ...stage, scale: 4 }, 4],
    ];
    for (const [what, [w, h], need, reduce] of cases) {
      const fitted = fittedPixels(w, h, need);
      expect(displayReduction(w, h, fitted.width, fitted.height), what).toBe(reduce);
    }
  });

  test('a page is asked at its reduction and version, or as the file itself', async () => {
    const { src } = backEnd({ '/p/scan.jpg': [4000, 6000], '/p/small.png': [400, 600] });
    const views = new PageViews(src, 8, images().make);
    const scan = await views.load('/p/scan.jpg', stage);
    expect(scan).toMatchObject({ path: '/p/scan.jpg', url: 'reduced:/p/scan.jpg/8/v1', width: 4000, height: 6000 });
    expect(scan.element?.getAttribute('src')).toBe(scan.url);
    // A page at its own size is still the back end's (turned as at every other size).
    const small = await views.load('/p/small.png', stage);
    expect(small).toMatchObject({ url: 'reduced:/p/small.png/1/v1', width: 400 });
    // The back end's copies are drawn as they are, at every size: the web
    // view turns none of them again by its own reading of their EXIF.
    for (const copy of [scan, small])
      expect([copy.upright, copy.element?.className, copy.element?.crossOrigin]).toEqual([true, 'upright', 'anonymous']);
    // Only what the back end cannot read is the file itself, turned as the web view reads it.
    const unreadable = await views.load('/p/unreadable.jpg', stage);
    expect([unreadable.url, unreadable.upright, unreadable.element?.className]).toEqual(['file:/p/unreadable.jpg', false, undefined]);
  });

  test('a preview is the back end copy at the reduction its side needs, else the file itself', async () => {
    const { src } = backEnd({ '/p/scan.jpg': [4000, 6000], '/p/small.png': [100, 150] });
    expect(await pagePreview(src, '/p/scan.jpg', 80)).toEqual({ url: 'reduced:/p/scan.jpg/8/v1', upright: true });
    expect(await pagePreview(src, '/p/small.png', 80)).toEqual({ url: 'reduced:/p/small.png/1/v1', upright: true });
    expect(await pagePreview(src, '/p/unreadable.jpg', 80)).toEqual({ url: 'file:/p/unreadable.jpg', upright: false });
    const failing: ImageSrc = { ...src, info: () => Promise.reject(new Error('down')) };
    expect(await pagePreview(failing, '/p/scan.jpg', 80)).toEqual({ url: 'file:/p/scan.jpg', upright: false });
    expect(await pagePreview({ url: src.url }, '/p/scan.jpg', 80)).toEqual({ url: 'file:/p/scan.jpg', upright: false });
  });

  test('a changed file gives a new address at every size, the loupe too', async () => {
    const { src, versions } = backEnd({ '/p/scan.jpg': [4000, 6000], '/p/small.png': [400, 600] });
    const views = new PageViews(src, 8, images().make);
    const loupe = { ...stage, scale: 2 };
    // [page, where it is shown, its address before the change, after]
    const cases: [string, Need, string, string][] = [
      ['/p/scan.jpg', stage, 'reduced:/p/scan.jpg/8/v1', 'reduced:/p/scan.jpg/8/v2'],
      ['/p/scan.jpg', loupe, 'reduced:/p/scan.jpg/4/v1', 'reduced:/p/scan.jpg/4/v2'],
      ['/p/small.png', stage, 'reduced:/p/small.png/1/v1', 'reduced:/p/small.png/1/v2'],
      ['/p/small.png', loupe, 'reduced:/p/small.png/1/v1', 'reduced:/p/small.png/1/v2'],
    ];
    for (const [path, need, before] of cases) expect((await views.load(path, need)).url, path).toBe(before);
    for (const path of ['/p/scan.jpg', '/p/small.png']) versions[path] = 'v2';
    // What is ready is the picture as it was, until the version is asked anew.
    expect(views.ready('/p/small.png', stage)?.url).toBe('reduced:/p/small.png/1/v1');
    for (const [path, need, , after] of cases) {
      const image = await views.load(path, need);
      expect(image.url, path).toBe(after);
      expect(image.element?.getAttribute('src'), path).toBe(after);
    }
  });

  test('pages fetched ahead show at once; only a few stay decoded', async () => {
    const sizes: Record<string, [number, number]> = {};
    for (let n = 1; n <= 20; n++) sizes[`/p/${n}.jpg`] = [4000, 6000];
    const { src } = backEnd(sizes);
    const { made, make } = images();
    const views = new PageViews(src, 4, make);
    expect(views.ready('/p/2.jpg', stage)).toBeNull();
    views.prefetch(['/p/2.jpg'], stage);
    await new Promise((resolve) => setTimeout(resolve));
    expect(views.ready('/p/2.jpg', stage)?.url).toBe('reduced:/p/2.jpg/8/v1');
    for (let n = 1; n <= 20; n++) await views.load(`/p/${n}.jpg`, stage);
    expect(made.filter((img) => img.getAttribute('src') !== null).map((img) => img.getAttribute('src'))).toEqual(
      [17, 18, 19, 20].map((n) => `reduced:/p/${n}.jpg/8/v1`),
    );
    expect(views.ready('/p/1.jpg', stage)).toBeNull();
  });

  describe('a copy that fails', () => {
    const loupe = { ...stage, scale: 2 };
    const fileItself = { path: '/p/cut.png', url: 'file:/p/cut.png', width: 0, height: 0, upright: false, element: undefined };
    // [how the copy fails, how it is first asked]
    const cases: ['error' | 'empty', 'load' | 'prefetch'][] = [
      ['error', 'load'],
      ['empty', 'load'],
      ['error', 'prefetch'],
      ['empty', 'prefetch'],
    ];

    test.each(cases)('(%s, asked by %s) is never handed out: the file itself is, at once, and its element is let go', async (how, asked) => {
      const { src } = backEnd({ '/p/cut.png': [4000, 6000] });
      const failing = new Set(['reduced:/p/cut.png/8/v1', 'reduced:/p/cut.png/4/v1']);
      const { made, make } = images(failing, how);
      const views = new PageViews(src, 8, make);
      if (asked === 'load') {
        expect(await views.load('/p/cut.png', stage)).toEqual(fileItself);
      } else {
        views.prefetch(['/p/cut.png'], stage);
        await new Promise((resolve) => setTimeout(resolve));
      }
      // Shown again, at once: the file itself, not the element that failed.
      expect(views.ready('/p/cut.png', stage)).toEqual(fileItself);
      expect(await views.load('/p/cut.png', stage)).toEqual(fileItself);
      // Nor does the loupe's sharper copy show broken once it has failed too.
      expect(await views.load('/p/cut.png', loupe)).toEqual(fileItself);
      expect(views.ready('/p/cut.png', loupe)).toEqual(fileItself);
      // Each copy was asked once, and its element let go of its address.
      expect(made.map((img) => img.getAttribute('src'))).toEqual([null, null]);
    });

    test('is not kept: once it has made way for other pages, or the file changed, the copy is asked again', async () => {
      const { src, versions } = backEnd({ '/p/cut.png': [4000, 6000], '/p/2.jpg': [4000, 6000], '/p/3.jpg': [4000, 6000] });
      const failing = new Set(['reduced:/p/cut.png/8/v1', 'reduced:/p/cut.png/8/v2']);
      const { made, make } = images(failing);
      const views = new PageViews(src, 2, make);
      expect((await views.load('/p/cut.png', stage)).url).toBe('file:/p/cut.png');
      for (const path of ['/p/2.jpg', '/p/3.jpg']) await views.load(path, stage);
      expect(views.ready('/p/cut.png', stage)).toBeNull();
      // The failure passed (memory ran short, say): the copy is shown now.
      failing.delete('reduced:/p/cut.png/8/v1');
      const again = await views.load('/p/cut.png', stage);
      expect([again.url, again.element?.naturalWidth]).toEqual(['reduced:/p/cut.png/8/v1', 100]);
      expect(views.ready('/p/cut.png', stage)?.element).toBe(again.element);
      // A changed file's copy is asked anew, and falls back at once when it fails.
      versions['/p/cut.png'] = 'v2';
      const asked = made.length;
      expect(await views.load('/p/cut.png', stage)).toEqual(fileItself);
      expect(made.slice(asked).map((img) => img.getAttribute('src'))).toEqual([null]);
      expect(views.ready('/p/cut.png', stage)?.url).toBe('file:/p/cut.png');
    });
  });
});
