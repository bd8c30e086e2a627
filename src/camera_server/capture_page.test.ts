// The phone capture page that the desktop serves: loaded as served, in
// jsdom, with XMLHttpRequest and object URLs replaced by fakes.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { JSDOM } from 'jsdom';
import { Camera, Images, RotateCw, X, type IconNode } from 'lucide';
import { describe, expect, test, vi } from 'vitest';

const html = readFileSync(
  fileURLToPath(new URL('./capture_page.html', import.meta.url)),
  'utf8',
);

type Reply = { status: number; text?: string } | 'network' | 'abort';

interface Upload {
  method: string;
  url: string;
  headers: Record<string, string>;
  body: unknown;
  statusWhenSent: string;
  failedTilesWhenSent: number;
}

function openPage(url = 'http://192.168.1.20:49152/c/AbC123', { previewsFail = false } = {}) {
  const uploads: Upload[] = [];
  const replies: Reply[] = [];
  const revoked: string[] = [];
  let objectUrls = 0;

  const dom = new JSDOM(html, {
    url,
    runScripts: 'dangerously',
    beforeParse(window) {
      const status = () => window.document.getElementById('status')?.textContent ?? '';
      class FakeXhr {
        status = 0;
        responseText = '';
        upload: { onprogress: ((e: { lengthComputable: boolean; loaded: number; total: number }) => void) | null } = {
          onprogress: null,
        };
        onload: (() => void) | null = null;
        onerror: (() => void) | null = null;
        onabort: (() => void) | null = null;
        private record: Upload = { method: '', url: '', headers: {}, body: null, statusWhenSent: '', failedTilesWhenSent: 0 };
        open(method: string, target: string) {
          this.record.method = method;
          this.record.url = target;
        }
        setRequestHeader(name: string, value: string) {
          this.record.headers[name] = value;
        }
        send(body: unknown) {
          this.record.body = body;
          this.record.statusWhenSent = status();
          this.record.failedTilesWhenSent = window.document.querySelectorAll('#tray .tile.failed').length;
          uploads.push(this.record);
          const reply = replies.shift() ?? { status: 200, text: '{"seq":1}' };
          setTimeout(() => {
            this.upload.onprogress?.({ lengthComputable: true, loaded: 5, total: 10 });
            if (reply === 'network') this.onerror?.();
            else if (reply === 'abort') this.onabort?.();
            else {
              this.status = reply.status;
              this.responseText = reply.text ?? '';
              this.onload?.();
            }
          }, 0);
        }
      }
      Object.assign(window, { XMLHttpRequest: FakeXhr });
      if (previewsFail) {
        // An image element that can never load its file.
        class BrokenImage {
          onload: (() => void) | null = null;
          onerror: (() => void) | null = null;
          set src(_: string) {
            setTimeout(() => this.onerror?.(), 0);
          }
        }
        Object.assign(window, { Image: BrokenImage });
      }
      window.URL.createObjectURL = () => `blob:fake/${++objectUrls}`;
      window.URL.revokeObjectURL = (u: string) => void revoked.push(u);
    },
  });
  const { window } = dom;
  const doc = window.document;
  const byId = (id: string) => doc.getElementById(id) as HTMLElement;

  function choose(inputId: 'picker' | 'camera', files: { name: string; type: string }[]) {
    const input = byId(inputId) as HTMLInputElement;
    const list = files.map((f) => new window.File(['bytes of ' + f.name], f.name, { type: f.type }));
    Object.defineProperty(input, 'files', { value: list, configurable: true });
    input.dispatchEvent(new window.Event('change'));
  }
  const photos = (...names: string[]) => names.map((name) => ({ name, type: 'image/jpeg' }));
  const tiles = () => Array.from(doc.querySelectorAll<HTMLElement>('#tray .tile'));
  const shown = (id: string) => !byId(id).hidden;
  const text = (id: string) => byId(id).textContent;

  async function send(...next: Reply[]) {
    replies.push(...next);
    const before = uploads.length;
    byId('send').click();
    await vi.waitFor(() => {
      expect(uploads.length).toBeGreaterThanOrEqual(before + next.length);
      expect((byId('send') as HTMLButtonElement).disabled).toBe(false);
    });
  }

  return { window, doc, byId, choose, photos, tiles, shown, text, send, uploads, revoked };
}

describe('capture page', () => {
  test('review heading, send text, Discard all and the count follow the pending photos', () => {
    const page = openPage();
    expect(page.doc.title).toBe('Quibbet — Camera Import');
    expect(page.doc.documentElement.lang).toBe('en');
    expect(page.doc.characterSet).toBe('UTF-8');
    const meta = (name: string) => page.doc.querySelector(`meta[name="${name}"]`)?.getAttribute('content');
    expect(meta('viewport')).toBe('width=device-width, initial-scale=1, viewport-fit=cover');
    expect(meta('color-scheme')).toBe('dark');
    expect(meta('theme-color')).toBe('#141418');
    expect(page.shown('review')).toBe(false);
    expect(page.shown('send')).toBe(false);
    expect(page.text('count')).toBe('nothing sent yet');

    page.choose('camera', page.photos('a.jpg'));
    expect(page.shown('review')).toBe(true);
    expect(page.text('review-heading')).toBe('Review');
    expect(page.text('send')).toBe('Send this page');
    expect(page.shown('discard-all')).toBe(false);
    expect(page.byId('tray').classList.contains('single')).toBe(true);

    page.choose('picker', [...page.photos('b.jpg'), { name: 'notes.txt', type: 'text/plain' }, { name: 'c.png', type: 'image/png' }]);
    expect(page.tiles()).toHaveLength(3);
    expect(page.text('review-heading')).toBe('Review · 3');
    expect(page.text('send')).toBe('Send 3 pages');
    expect(page.shown('discard-all')).toBe(true);
    expect(page.byId('tray').classList.contains('single')).toBe(false);
    expect(page.text('status')).toBe('');

    page.tiles()[0].querySelector<HTMLButtonElement>('.discard')!.click();
    expect(page.text('send')).toBe('Send 2 pages');
    page.byId('discard-all').click();
    expect(page.tiles()).toHaveLength(0);
    expect(page.shown('review')).toBe(false);
    expect(page.shown('send')).toBe(false);
    expect(page.revoked).toHaveLength(3);
  });

  test('photos post to the page path + "/photo" with their type, bytes and turn', async () => {
    const page = openPage('http://10.0.0.5:5555/c/AbC123//');
    page.choose('camera', page.photos('a.jpg'));
    page.choose('camera', [{ name: 'b.png', type: 'image/png' }]);
    const [a] = page.tiles();
    for (let i = 0; i < 5; i++) a.querySelector<HTMLButtonElement>('.rotate')!.click(); // back round to 90
    page.choose('camera', page.photos('c.jpg')); // starts at the last chosen turn

    await page.send({ status: 200 }, { status: 200 }, { status: 200 });
    expect(page.uploads.map((u) => [u.method, u.url, u.headers['Content-Type'], u.headers['X-Quibbet-Rotate']])).toEqual([
      ['POST', '/c/AbC123/photo', 'image/jpeg', '90'],
      ['POST', '/c/AbC123/photo', 'image/png', '0'],
      ['POST', '/c/AbC123/photo', 'image/jpeg', '90'],
    ]);
    expect((page.uploads[1].body as File).name).toBe('b.png');
  });

  test('a failure in the middle of a send keeps that photo for the retry', async () => {
    const page = openPage();
    page.choose('picker', page.photos('a.jpg', 'b.jpg', 'c.jpg'));
    await page.send({ status: 200 }, { status: 413, text: 'that image is too large' }, { status: 200 });

    expect(page.uploads.map((u) => u.statusWhenSent)).toEqual(['Sending 1…', 'Sending 2…', 'Sending 2…']);
    expect(page.text('status')).toBe('that image is too large. Tap Send to retry.');
    expect(page.byId('status').classList.contains('error')).toBe(true);
    expect(page.tiles()).toHaveLength(1);
    expect(page.tiles()[0].classList.contains('failed')).toBe(true);
    expect(page.text('count')).toBe('2 sent');
    expect(page.shown('sent')).toBe(true);
    expect(page.doc.querySelectorAll('#sent-strip img')).toHaveLength(2);
    expect(page.text('send')).toBe('Send this page');

    await page.send({ status: 200 });
    expect((page.uploads[3].body as File).name).toBe('b.jpg');
    expect(page.uploads[3].failedTilesWhenSent).toBe(1);
    expect(page.text('status')).toBe('3 pages sent.');
    expect(page.byId('status').classList.contains('success')).toBe(true);
    expect(page.text('count')).toBe('3 sent');
    expect(page.shown('review')).toBe(false);
  });

  test.each([
    [{ status: 200 } as Reply, 'Page sent.'],
    [{ status: 500 } as Reply, 'server said 500. Tap Send to retry.'],
    ['network' as Reply, 'lost the connection to Quibbet. Tap Send to retry.'],
    ['abort' as Reply, 'upload cancelled. Tap Send to retry.'],
  ])('status after a send of one photo answered %j', async (reply, status) => {
    const page = openPage();
    page.choose('camera', page.photos('a.jpg'));
    await page.send(reply);
    expect(page.text('status')).toBe(status);
  });

  test('only a turned photo whose preview fails says so', async () => {
    const page = openPage(undefined, { previewsFail: true });
    page.choose('camera', page.photos('a.jpg'));
    await new Promise((resolve) => setTimeout(resolve, 10));
    expect(page.text('status')).toBe('');

    page.tiles()[0].querySelector<HTMLButtonElement>('.rotate')!.click();
    await vi.waitFor(() => expect(page.text('status')).toBe("Couldn't show that turned — it will still import turned."));
    expect(page.byId('status').classList.contains('error')).toBe(true);
  });

  test('the four icons are the Lucide shapes, drawn inline', () => {
    const page = openPage();
    const expected: Record<string, IconNode> = { images: Images, camera: Camera, 'rotate-cw': RotateCw, x: X };
    const svgs = [
      ...page.doc.querySelectorAll('svg[data-icon]'),
      ...(page.byId('tile-template') as HTMLTemplateElement).content.querySelectorAll('svg[data-icon]'),
    ];
    expect(svgs.map((s) => s.getAttribute('data-icon')).sort()).toEqual(['camera', 'images', 'rotate-cw', 'x']);
    for (const svg of svgs) {
      expect(svg.getAttribute('viewBox')).toBe('0 0 24 24');
      expect(svg.getAttribute('aria-hidden')).toBe('true');
      const shapes = [...svg.children].map((el) => [el.tagName, Object.fromEntries([...el.attributes].map((a) => [a.name, a.value]))]);
      expect(shapes).toEqual(expected[svg.getAttribute('data-icon')!].map(([tag, attrs]) => [tag, attrs]));
    }
  });
});
