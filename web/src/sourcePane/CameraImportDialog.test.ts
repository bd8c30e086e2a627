// @vitest-environment jsdom
import { afterEach, expect, test, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import CameraImportDialog from './CameraImportDialog.svelte';
import type { CameraImportState } from './cameraImport';
import type { ImageSrc } from './imageSrc';

const mounted: Record<string, unknown>[] = [];
afterEach(() => {
  mounted.splice(0).forEach((c) => unmount(c));
  document.body.replaceChildren();
});

test('a received photo whose copy does not load shows the file itself, turned as the web view reads it', async () => {
  const imageSrc: ImageSrc = {
    url: (path) => 'file:' + path,
    // p1 cannot be read by the back end at all; the others can.
    info: async (path) => (path.endsWith('p1.jpg') ? null : { width: 3000, height: 4000, version: 'v1' }),
    reducedUrl: (path, reduce, version) => `reduced:${path}/${reduce}/${version}`,
  };
  const photos = [1, 2, 3].map((seq) => ({ path: `/home/t/vol1 Page Images/p${seq}.jpg`, seq }));
  const state: CameraImportState = { status: 'serving', endpoint: { url: 'http://192.0.2.1:8123/', host: '192.0.2.1', port: 8123 }, photos, error: null };
  mounted.push(mount(CameraImportDialog, { target: document.body, props: { state, imageSrc, onRetry: () => {}, onDone: () => {} } }));
  const shown = () =>
    [...document.querySelectorAll<HTMLImageElement>('[data-testid="camera-dialog"] .strip img')].map((img) => [
      img.alt,
      img.getAttribute('src'),
      img.className.includes('upright'),
      img.getAttribute('crossorigin'),
    ]);
  await vi.waitFor(() => expect(shown()).toHaveLength(3));
  const copy = (seq: number) => `reduced:/home/t/vol1 Page Images/p${seq}.jpg/8/v1`;
  const file = (seq: number) => `file:/home/t/vol1 Page Images/p${seq}.jpg`;
  expect(shown()).toEqual([
    ['Page 3', copy(3), true, 'anonymous'],
    ['Page 2', copy(2), true, 'anonymous'],
    ['Page 1', file(1), false, null],
  ]);
  // The copy of p2 fails; the file itself has nothing to fall back to and stays.
  const strip = document.querySelectorAll<HTMLImageElement>('[data-testid="camera-dialog"] .strip img');
  for (const n of [1, 2]) strip[n].dispatchEvent(new Event('error'));
  flushSync();
  expect(shown()).toEqual([
    ['Page 3', copy(3), true, 'anonymous'],
    ['Page 2', file(2), false, null],
    ['Page 1', file(1), false, null],
  ]);
});
