// @vitest-environment jsdom
import '../testing/dom';
import { afterEach, describe, expect, test, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import { EditorView } from '@codemirror/view';
import EditorWindow from '../window/EditorWindow.svelte';
import BoxOverlay from './BoxOverlay.svelte';
// Loaded here first, so the window's load of it on demand is quick.
import './SourcePane.svelte';
import { FakeFiles } from '../testing/fakeFiles';
import type { EditorActions, EditorWindowServices } from '../window/editorWindow';
import type { DetectResponse, HealthReport, InferenceClient } from '../project/inference';
import { ProjectSession } from '../project/session';
import { SourceViewModel } from './viewModel';
import { sketchProject } from '../project/testPages';
import { noInferenceClient } from '../project/inference';
import type { ImageSrc, PageImageInfo } from './imageSrc';

// jsdom has no layout: sizes stay 0, so pages show without their stage.
globalThis.ResizeObserver ??= class {
  observe() {}
  unobserve() {}
  disconnect() {}
} as unknown as typeof ResizeObserver;

const mounted: Record<string, unknown>[] = [];
afterEach(() => {
  mounted.splice(0).forEach((c) => unmount(c));
  document.body.replaceChildren();
});

const windows: EditorWindowServices = {
  openNew: async () => {},
  registerDocument: async () => {},
  focusDocument: async () => 'none',
  documentHolder: async () => 'none',
};

const health: HealthReport = {
  service: 'quibbet-infer',
  version: '1',
  detector: { checkpoint: 'rtdetr-v2-tiny', device: 'cpu', classes: [], loaded: false },
  ocr: { model: 'tiny', loaded: false },
  preprocess_variants: ['gray', 'gray-fixed', 'none'],
};

/** Answers at once: one panel and one text box per page, and its reading. */
function instantClient(): InferenceClient & { detects: string[] } {
  const detects: string[] = [];
  return {
    detects,
    health: async () => health,
    warmup: async () => {},
    detect: async (path): Promise<DetectResponse> => {
      detects.push(path);
      return { width: 800, height: 1200, panels: [{ rect: [0, 0, 800, 600], score: 0.9 }], texts: [{ rect: [500, 50, 700, 250], score: 0.8 }] };
    },
    ocr: async (_path, boxes) => boxes.map(() => 'こんにちは'),
  };
}

const q = <T extends Element = HTMLElement>(id: string): T | null => document.body.querySelector(`[data-testid="${id}"]`) as T | null;

const fileImages: ImageSrc = { url: (p: string) => 'quibbet-asset://localhost/' + encodeURIComponent(p) };

async function openWindow(inference: InferenceClient = instantClient(), imageSrc: ImageSrc = fileImages) {
  const files = new FakeFiles();
  files.disk.set('/home/t/vol1.quibbet', '');
  files.disk.set('/home/t/scans/p10.png', '');
  files.disk.set('/home/t/scans/p2.png', '');
  files.folderAnswer = '/home/t/scans';
  const notify = vi.fn(async () => {});
  let actions: EditorActions | undefined;
  mounted.push(
    mount(EditorWindow, {
      target: document.body,
      props: {
        files,
        windows,
        confirm: async () => 'cancel' as const,
        confirmAction: async () => true,
        notify,
        warn: async () => {},
        initialPath: '/home/t/vol1.quibbet',
        inference,
        imageSrc,
        bindActions: (a: EditorActions) => (actions = a),
      },
    }),
  );
  await vi.waitFor(() => expect(document.body.querySelector('[data-testid="document-title"]')?.textContent).toBe('vol1.quibbet'));
  return { files, notify, actions: actions! };
}

describe('source pane in the document window', { timeout: 30_000 }, () => {
  test('an image folder opens the pane; pages are read; Lay Out Script writes the skeleton; the sidecar follows', async () => {
    const inference = instantClient();
    const { actions, files } = await openWindow(inference);
    expect(q('source-pane')).toBeNull();
    await actions.onOpenImageFolder();
    // The pane's code loads when it is first shown.
    await vi.waitFor(() => expect(q('source-page-label')?.textContent).toBe('1 / 2'));
    const img = document.body.querySelector('.source-pane img') as HTMLImageElement;
    expect(img.alt).toBe('Page 1');
    expect(img.getAttribute('src')).toBe('quibbet-asset://localhost/' + encodeURIComponent('/home/t/scans/p2.png'));
    await vi.waitFor(() => expect(q('generate-script')).not.toBeNull());
    expect(inference.detects).toEqual(['/home/t/scans/p2.png', '/home/t/scans/p10.png']);
    expect(q('source-health')?.getAttribute('title')).toBe('detector: rtdetr-v2-tiny (cpu, loading)');
    q<HTMLButtonElement>('generate-script')!.click();
    const view = EditorView.findFromDOM(document.body.querySelector('.cm-editor') as HTMLElement)!;
    await vi.waitFor(() => expect(view.state.doc.toString()).toBe('# Page 1\n\t-\n\t\tTL: \n\t\t@ こんにちは\n# Page 2\n\t-\n\t\tTL: \n\t\t@ こんにちは\n'));
    // The caret on a line paired with a box of another page turns the pane to that page.
    const pane = q('source-pane')!;
    pane.focus();
    pane.dispatchEvent(new KeyboardEvent('keydown', { key: 'PageDown', bubbles: true }));
    flushSync();
    expect(q('source-page-label')?.textContent).toBe('2 / 2');
    view.dispatch({ selection: { anchor: view.state.doc.toString().indexOf('TL:') } });
    flushSync();
    await vi.waitFor(() => expect(q('source-page-label')?.textContent).toBe('1 / 2'));
    // The sidecar follows a second later, with the images relative to it.
    await vi.waitFor(() => expect(files.writes.map((w) => w.path)).toContain('/home/t/vol1.quibbet-project'), { timeout: 3000 });
    expect(files.writes.at(-1)!.text).toContain('"image": "scans/p2.png"');
  });

  test('keys on the pane: PageDown turns the page, Escape clears the selection and then leaves for the editor', async () => {
    const { actions } = await openWindow();
    await actions.onOpenImageFolder();
    await vi.waitFor(() => expect(q('source-pane')).not.toBeNull());
    const pane = q('source-pane')!;
    pane.focus();
    pane.dispatchEvent(new KeyboardEvent('keydown', { key: 'PageDown', bubbles: true }));
    flushSync();
    expect(q('source-page-label')?.textContent).toBe('2 / 2');
    pane.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    expect(document.activeElement?.closest('.cm-editor')).not.toBeNull();
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'F6' }));
    expect(document.activeElement).toBe(pane);
  });

  test('a turn while an earlier page is still loading shows the right page', async () => {
    // Pages need an area to be fitted into, and images a size; jsdom lays
    // nothing out and decodes nothing.
    Object.defineProperty(HTMLElement.prototype, 'clientWidth', { configurable: true, get: () => 280 });
    Object.defineProperty(HTMLElement.prototype, 'clientHeight', { configurable: true, get: () => 420 });
    Object.defineProperty(HTMLImageElement.prototype, 'naturalWidth', {
      configurable: true,
      get(this: HTMLImageElement) {
        return this.getAttribute('src') ? 500 : 0;
      },
    });
    try {
      const answers = new Map<string, (info: PageImageInfo) => void>();
      const imageSrc: ImageSrc = {
        ...fileImages,
        info: (path) => new Promise((resolve) => answers.set(path, resolve)),
        reducedUrl: (path, reduce, version) => `reduced:${path}/${reduce}/${version}`,
      };
      const { actions } = await openWindow({ ...noInferenceClient, remedy: '' }, imageSrc);
      await actions.onOpenImageFolder();
      flushSync();
      const shown = () => [...document.body.querySelectorAll('.source-pane img')].map((img) => `${(img as HTMLImageElement).alt}: ${img.getAttribute('src')}`);
      await vi.waitFor(() => expect(answers.has('/home/t/scans/p2.png')).toBe(true));
      expect(shown()).toEqual([]);
      // Page 1 is still being asked for when the pane turns to page 2.
      const pane = q('source-pane')!;
      pane.focus();
      pane.dispatchEvent(new KeyboardEvent('keydown', { key: 'PageDown', bubbles: true }));
      flushSync();
      answers.get('/home/t/scans/p2.png')!({ width: 4000, height: 6000, version: 'a' });
      await new Promise((resolve) => setTimeout(resolve, 20));
      flushSync();
      expect(shown()).toEqual([]);
      await vi.waitFor(() => expect(answers.has('/home/t/scans/p10.png')).toBe(true));
      answers.get('/home/t/scans/p10.png')!({ width: 4000, height: 6000, version: 'b' });
      await vi.waitFor(() => expect(shown()).toEqual(['Page 2: reduced:/home/t/scans/p10.png/8/b']));
      // Back on page 1, its image (fetched meanwhile) shows at once.
      const removed: string[] = [];
      const watch = new MutationObserver((records) =>
        records.forEach((r) => r.removedNodes.forEach((n) => n instanceof HTMLImageElement && removed.push(n.alt))),
      );
      watch.observe(pane, { childList: true, subtree: true });
      answers.clear();
      pane.dispatchEvent(new KeyboardEvent('keydown', { key: 'PageUp', bubbles: true }));
      flushSync();
      expect(shown()).toEqual(['Page 1: reduced:/home/t/scans/p2.png/8/a']);
      // The page's version, asked anew, is unchanged and the page takes its
      // size from the image: the image shown stays where it is.
      await vi.waitFor(() => expect(answers.has('/home/t/scans/p2.png')).toBe(true));
      answers.get('/home/t/scans/p2.png')!({ width: 4000, height: 6000, version: 'a' });
      await new Promise((resolve) => setTimeout(resolve, 20));
      flushSync();
      watch.takeRecords().forEach((r) => r.removedNodes.forEach((n) => n instanceof HTMLImageElement && removed.push(n.alt)));
      watch.disconnect();
      expect(removed.filter((alt) => alt === 'Page 1')).toEqual([]);
      expect(shown()).toEqual(['Page 1: reduced:/home/t/scans/p2.png/8/a']);
    } finally {
      delete (HTMLElement.prototype as { clientWidth?: number }).clientWidth;
      delete (HTMLElement.prototype as { clientHeight?: number }).clientHeight;
      delete (HTMLImageElement.prototype as { naturalWidth?: number }).naturalWidth;
    }
  });

  test('the empty pane offers the three imports; a service that is down shows its remedy and error', async () => {
    const { actions } = await openWindow({ ...noInferenceClient, remedy: 'Start the service.' });
    actions.onToggleSource();
    await vi.waitFor(() => expect(q('source-empty')?.textContent).toContain('Open Image Folder…'));
    await vi.waitFor(() => expect(q('service-hint')?.textContent).toContain('Start the service.'));
    expect(q('service-hint-error')?.textContent).toBe('no inference service configured');
    expect(q('source-health')?.classList.contains('down')).toBe(true);
  });
});

describe('box overlay', () => {
  test('a cancelled pointer or a lost capture ends the gesture without applying it', () => {
    const session = new ProjectSession();
    session.adopt(sketchProject([{ texts: [[100, 100, 300, 300]] }]));
    const vm = new SourceViewModel({ session, inference: noInferenceClient });
    let view = vm.state;
    vm.subscribe((s) => (view = s));
    const target = document.createElement('div');
    document.body.append(target);
    const props = ({ page: session.project.pages[0], view, vm, places: new Map(), panelPlaces: new Map(), staleReasons: new Map(), stalePanels: new Set<string>(), linkedBox: null, focused: false });
    mounted.push(mount(BoxOverlay, { target, props }));
    flushSync();
    const svg = q('box-overlay')!;
    for (const end of ['pointercancel', 'lostpointercapture']) {
      svg.dispatchEvent(new PointerEvent('pointerdown', { button: 0, clientX: 150, clientY: 150, pointerId: 1, bubbles: true }));
      svg.dispatchEvent(new PointerEvent('pointermove', { clientX: 200, clientY: 200, pointerId: 1, bubbles: true }));
      expect(vm.state.drag?.moved).toBe(true);
      svg.dispatchEvent(new PointerEvent(end, { pointerId: 1, bubbles: true }));
      expect(vm.state.drag).toBeNull();
      svg.dispatchEvent(new PointerEvent('pointerup', { pointerId: 1, bubbles: true }));
      expect(session.project.pages[0].texts[0].rect).toEqual([100, 100, 300, 300]);
    }
  });
});
