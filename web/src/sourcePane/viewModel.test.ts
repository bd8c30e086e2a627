import { describe, expect, it } from 'vitest';
import type { DetectResponse, HealthReport, InferenceClient } from '../project/inference';
import type { Rect } from '../project/project';
import { ProjectSession } from '../project/session';
import { sketchProject, type PageSketch } from '../project/testPages';
import { SourceViewModel, type SourceViewState } from './viewModel';

interface Call<T> {
  args: unknown[];
  resolve(value: T): void;
  reject(error: unknown): void;
}

/** An inference client whose every answer the test releases by hand. */
class HandClient implements InferenceClient {
  readonly health_: Call<HealthReport>[] = [];
  readonly warmups: Call<void>[] = [];
  readonly detects: Call<DetectResponse>[] = [];
  readonly ocrs: Call<string[]>[] = [];
  remedy?: string;

  private call<T>(list: Call<T>[], args: unknown[]): Promise<T> {
    return new Promise<T>((resolve, reject) => list.push({ args, resolve, reject }));
  }
  health() {
    return this.call(this.health_, []);
  }
  warmup() {
    return this.call(this.warmups, []);
  }
  detect(path: string, options?: unknown) {
    return this.call(this.detects, [path, options]);
  }
  ocr(path: string, boxes: Rect[]) {
    return this.call(this.ocrs, [path, boxes]);
  }
}

const report = (loaded = true): HealthReport => ({
  service: 'quibbet-infer',
  version: '1',
  detector: { checkpoint: 'rtdetr-v2', device: 'cpu', classes: ['panel', 'text'], loaded },
  ocr: { model: 'manga-ocr', loaded },
  preprocess_variants: ['gray', 'gray-fixed', 'none'],
});

const detection = (texts: Rect[] = [[10, 10, 60, 60]]): DetectResponse => ({
  width: 1000,
  height: 1500,
  panels: [{ rect: [0, 0, 1000, 700], score: 0.9 }],
  texts: texts.map((rect) => ({ rect, score: 0.8 })),
});

const settle = () => new Promise((r) => setTimeout(r, 0));

function setup(pages: PageSketch[] = [{}]) {
  const session = new ProjectSession({ now: () => new Date(Date.UTC(2026, 0, 1)) });
  session.adopt(sketchProject(pages));
  const client = new HandClient();
  const vm = new SourceViewModel({ session, inference: client });
  const states: SourceViewState[] = [];
  vm.subscribe((s) => states.push(s));
  return { session, client, vm, states };
}

/** Pages that need detection: no stamp. */
const unread = (n: number): PageSketch[] => Array.from({ length: n }, () => ({}));

async function connect(client: HandClient, vm: SourceViewModel, loaded = true) {
  const done = vm.refreshHealth();
  client.health_.shift()!.resolve(report(loaded));
  await done;
}

describe('SourceViewModel health and warm-up', () => {
  it('starts no sweep before a health answer, and none while the service is down', async () => {
    const { client, vm } = setup(unread(2));
    await vm.sweep();
    expect(client.detects).toHaveLength(0);
    expect(vm.readingPages).toBe(true);
    const check = vm.refreshHealth();
    client.health_.shift()!.reject(new Error('connection refused'));
    await check;
    expect(vm.state).toMatchObject({ health: 'down', healthError: 'connection refused' });
    expect(vm.readingPages).toBe(false);
    await vm.sweep();
    expect(client.detects).toHaveLength(0);
  });

  it('warms up exactly once, and only with pages and a model not loaded', async () => {
    const empty = setup([]);
    empty.session.clear();
    await connect(empty.client, empty.vm, false);
    expect(empty.client.warmups).toHaveLength(0);
    const warm = setup(unread(1));
    await connect(warm.client, warm.vm, true);
    expect(warm.client.warmups).toHaveLength(0);

    const { client, vm, session } = setup([]);
    session.clear();
    await connect(client, vm, false);
    expect(client.warmups).toHaveLength(0);
    session.loadFolder(['/v/p1.png']);
    await connect(client, vm, false);
    await connect(client, vm, false);
    expect(client.warmups).toHaveLength(1);
    client.warmups[0].reject(new Error('out of memory'));
    await settle();
    expect(vm.state.lastError).toBe('Model warm-up failed: out of memory');
    await connect(client, vm, false);
    expect(client.warmups).toHaveLength(1);
  });

  it('applies health answers in the order they arrive', async () => {
    const { client, vm } = setup([]);
    const first = vm.refreshHealth();
    const second = vm.refreshHealth();
    client.health_[1].resolve(report());
    await second;
    expect(vm.state.health).toBe('connected');
    client.health_[0].reject('timed out');
    await first;
    expect(vm.state).toMatchObject({ health: 'down', healthError: 'timed out' });
    expect(vm.state.healthInfo).toBeUndefined();
  });
});

describe('SourceViewModel sweep', () => {
  it('reads the shown page first, then follows a page turn, with one OCR request per page', async () => {
    const { client, vm, session } = setup(unread(3));
    await connect(client, vm);
    vm.goToPage(1);
    const sweep = vm.sweep();
    expect(client.detects[0].args[0]).toBe('/v/page-2.png');
    expect(vm.state.sweep).toEqual({ phase: 'detect', page: 1, done: 0, total: 3 });
    client.detects.shift()!.resolve(detection([[10, 10, 60, 60], [100, 10, 160, 60]]));
    await settle();
    expect(vm.state.sweep).toMatchObject({ phase: 'ocr', page: 1 });
    expect(client.ocrs[0].args[1]).toHaveLength(2);
    vm.goToPage(2);
    client.ocrs.shift()!.resolve(['あ', 'い']);
    await settle();
    expect(client.detects[0].args[0]).toBe('/v/page-3.png');
    expect(vm.state.sweep).toMatchObject({ done: 1, total: 3 });
    client.detects.shift()!.resolve(detection([]));
    await settle();
    client.detects.shift()!.resolve(detection([]));
    await sweep;
    expect(session.project.pages.every((p) => p.detect?.checkpoint === 'rtdetr-v2')).toBe(true);
    expect(session.project.pages[1].texts.map((t) => t.ocrText)).toEqual(['あ', 'い']);
    expect(vm.state.sweep).toBeUndefined();
    expect(vm.readingPages).toBe(false);
  });

  it('keeps a failed page out of later sweeps until it is detected by hand', async () => {
    const { client, vm } = setup(unread(1));
    await connect(client, vm);
    const sweep = vm.sweep();
    client.detects.shift()!.reject(new Error('cannot decode'));
    await sweep;
    expect(vm.state.lastError).toBe('Reading /v/page-1.png failed: cannot decode');
    expect(vm.state.detecting).toBe(false);
    await vm.sweep();
    expect(client.detects).toHaveLength(0);
    expect(vm.readingPages).toBe(false);
    const byHand = vm.detectPage();
    expect(vm.state.lastError).toBeNull();
    client.detects.shift()!.resolve(detection([[5, 5, 50, 50]]));
    await byHand;
    await settle();
    expect(client.ocrs).toHaveLength(1);
  });

  it.each([
    { layer: 'texts' as const, replaced: 'texts' as const, kept: 'panels' as const },
    { layer: 'panels' as const, replaced: 'panels' as const, kept: 'texts' as const },
  ])('re-detecting the $layer layer replaces it and leaves the $kept layer exactly as it was', async ({ layer, replaced, kept }) => {
    const { client, vm, session } = setup([{ panels: [[5, 5, 400, 400]], texts: [[[20, 20, 80, 80], 'よみ']] }]);
    await connect(client, vm);
    vm.setActiveLayer(layer);
    const before = session.project.pages[0][kept];
    const done = vm.redetectActiveLayer();
    client.detects.shift()!.resolve(detection([[500, 500, 560, 560]]));
    await done;
    const page = session.project.pages[0];
    expect(page[kept]).toEqual(before);
    expect(page[replaced].every((b) => b.source === 'detected' && b.score !== undefined)).toBe(true);
    vm.destroy();
  });

  it('drops a page removed mid-request without a message, and stops at destroy', async () => {
    const { client, vm, session } = setup(unread(3));
    await connect(client, vm);
    const sweep = vm.sweep();
    const first = client.detects.shift()!;
    session.loadFolder(['/v/other-1.png', '/v/other-2.png']);
    first.resolve(detection());
    await settle();
    expect(vm.state.lastError).toBeNull();
    expect(client.detects[0].args[0]).toBe('/v/other-1.png');
    vm.destroy();
    client.detects.shift()!.resolve(detection([]));
    await sweep;
    expect(client.detects).toHaveLength(0);
    expect(session.project.pages[0].detect).toBeDefined();
  });

  it('drops an OCR text whose box moved meanwhile, and reads the box again', async () => {
    const { client, vm, session } = setup([{ texts: [[100, 100, 200, 200]] }]);
    await connect(client, vm);
    const page = session.project.pages[0];
    session.adopt({ ...session.project, pages: [{ ...page, detect: { threshold: 0.6, checkpoint: 'x', at: '' } }] });
    const sweep = vm.sweep();
    expect(client.ocrs).toHaveLength(1);
    vm.pointerDown(150, 150, 8);
    vm.pointerMove(170, 150);
    vm.pointerUp();
    expect(session.project.pages[0].texts[0].rect).toEqual([120, 100, 220, 200]);
    // The moved box is read alone at once, with its new rectangle.
    expect(client.ocrs.map((c) => c.args[1])).toEqual([[[100, 100, 200, 200]], [[120, 100, 220, 200]]]);
    client.ocrs.shift()!.resolve(['old']);
    await sweep;
    expect(session.project.pages[0].texts[0].ocrText).toBeUndefined();
    client.ocrs.shift()!.resolve(['new']);
    await settle();
    expect(session.project.pages[0].texts[0].ocrText).toBe('new');
  });

  it('reads a moved box again when its single reading was in flight', async () => {
    const { client, vm, session } = setup([{ texts: [] }]);
    await connect(client, vm);
    vm.pointerDown(10, 10, 8);
    vm.pointerMove(60, 60);
    vm.pointerUp();
    const id = vm.state.selectedBoxId!;
    expect(vm.state.ocringBoxes).toEqual([id]);
    vm.pointerDown(30, 30, 8);
    vm.pointerMove(40, 30);
    vm.pointerUp();
    client.ocrs.shift()!.resolve(['stale']);
    await settle();
    expect(client.ocrs[0].args[1]).toEqual([[20, 10, 70, 60]]);
    client.ocrs.shift()!.resolve(['fresh']);
    await settle();
    expect(session.project.pages[0].texts[0].ocrText).toBe('fresh');
    expect(vm.state.ocringBoxes).toEqual([]);
  });
});

describe('SourceViewModel gestures', () => {
  // A page 1000 wide: u = 2.5, marker radius 17.5.
  const page: PageSketch = { panels: [[0, 0, 500, 500]], texts: [[100, 100, 300, 300], [150, 150, 200, 200]], sfx: [[700, 700], [720, 700]] };

  type Step = ['down' | 'move', number, number] | ['up'];
  const cases: { name: string; layer: 'panels' | 'texts' | 'sfx'; select?: string; steps: Step[]; check: (r: ReturnType<typeof setup>) => void }[] = [
    {
      name: 'a click picks the smaller of two nested boxes',
      layer: 'texts',
      steps: [['down', 160, 160], ['up']],
      check: ({ vm }) => expect(vm.state.selectedBoxId).toBe('text-2'),
    },
    {
      name: 'a box drawn 2.5 pixels wide adds nothing and clears the selection',
      layer: 'texts',
      select: 'text-1',
      steps: [['down', 600, 600], ['move', 602.5, 640], ['up']],
      check: ({ vm, session }) => {
        expect(session.project.pages[0].texts).toHaveLength(2);
        expect(vm.state.selectedBoxId).toBeNull();
      },
    },
    {
      name: 'a 3 by 3 box drawn with travel is added and selected',
      layer: 'panels',
      steps: [['down', 600, 600], ['move', 605, 605], ['move', 603, 603], ['up']],
      check: ({ vm, session }) => {
        const added = session.project.pages[0].panels[1];
        expect(added).toMatchObject({ rect: [600, 600, 603, 603], source: 'manual' });
        expect(vm.state.selectedBoxId).toBe(added.id);
      },
    },
    {
      name: 'travel of exactly 3 pixels is a click, not a move',
      layer: 'texts',
      steps: [['down', 250, 250], ['move', 253, 247], ['up']],
      check: ({ session }) => expect(session.project.pages[0].texts[0].rect).toEqual([100, 100, 300, 300]),
    },
    {
      name: 'a handle of the selected box wins over the box under the pointer',
      layer: 'texts',
      select: 'text-1',
      steps: [['down', 105, 295], ['move', 150, 250], ['up']],
      check: ({ session }) => expect(session.project.pages[0].texts[0].rect).toEqual([145, 100, 300, 255]),
    },
    {
      name: 'the west handle dragged past the east edge leaves a normalised box',
      layer: 'texts',
      select: 'text-1',
      steps: [['down', 100, 200], ['move', 400, 200], ['up']],
      check: ({ session }) => expect(session.project.pages[0].texts[0].rect).toEqual([300, 100, 400, 300]),
    },
    {
      name: 'a click on the SFX layer places a label at the click',
      layer: 'sfx',
      steps: [['down', 100, 900], ['up']],
      check: ({ vm, session }) => {
        const labels = session.project.pages[0].sfx;
        expect(labels[2]).toMatchObject({ x: 100, y: 900 });
        expect(vm.state.selectedBoxId).toBe(labels[2].id);
      },
    },
    {
      name: 'a press within the pick radius selects the nearest label and drags it',
      layer: 'sfx',
      steps: [['down', 712, 710], ['move', 732, 760], ['up']],
      check: ({ vm, session }) => {
        expect(vm.state.selectedBoxId).toBe('sfx-2');
        expect(session.project.pages[0].sfx[1]).toMatchObject({ x: 740, y: 750 });
      },
    },
    {
      name: 'only the active layer is hit',
      layer: 'panels',
      steps: [['down', 160, 160], ['up']],
      check: ({ vm }) => expect(vm.state.selectedBoxId).toBe('panel-1'),
    },
  ];

  it.each(cases)('$name', ({ layer, select, steps, check }) => {
    const r = setup([page]);
    r.vm.setActiveLayer(layer);
    if (select) r.vm.select(select);
    for (const step of steps) {
      if (step[0] === 'down') r.vm.pointerDown(step[1], step[2], 8);
      else if (step[0] === 'move') r.vm.pointerMove(step[1], step[2]);
      else r.vm.pointerUp();
    }
    expect(r.vm.state.drag).toBeNull();
    check(r);
  });

  it('ends a gesture on escape, page change, layer change and a lost pointer, applying nothing', () => {
    const ends: ((vm: SourceViewModel) => void)[] = [
      (vm) => vm.escape(),
      (vm) => vm.goToPage(1),
      (vm) => vm.setActiveLayer('panels'),
      (vm) => vm.cancelGesture(),
    ];
    for (const end of ends) {
      const { vm, session } = setup([page, {}]);
      vm.pointerDown(250, 250, 8);
      vm.pointerMove(300, 300);
      end(vm);
      expect(vm.state.drag).toBeNull();
      vm.pointerUp();
      expect(session.project.pages[0].texts[0].rect).toEqual([100, 100, 300, 300]);
    }
  });

  it('says on the status line that a full page refused a box or a label, until an item is added', () => {
    // 999 small boxes and one label: as many items as a page may hold.
    const full: PageSketch = {
      texts: Array.from({ length: 999 }, (_, i): Rect => [(i % 100) * 10, Math.floor(i / 100) * 10, (i % 100) * 10 + 5, Math.floor(i / 100) * 10 + 5]),
      sfx: [[900, 1400]],
    };
    const { vm, session } = setup([page, full]);
    vm.goToPage(1);
    const draw = () => {
      vm.pointerDown(500, 800, 8);
      vm.pointerMove(600, 900);
      vm.pointerUp();
    };
    draw();
    expect(session.project.pages[1].texts).toHaveLength(999);
    expect(vm.state).toMatchObject({
      selectedBoxId: null,
      lastError: 'Page 2 already holds 1000 boxes and labels, the most a page may hold, so the new box was not added.',
    });
    vm.setActiveLayer('sfx');
    vm.pointerDown(100, 1200, 8);
    vm.pointerUp();
    expect(session.project.pages[1].sfx).toHaveLength(1);
    expect(vm.state.lastError).toBe('Page 2 already holds 1000 boxes and labels, the most a page may hold, so the new label was not added.');
    // With room again, the next box drawn is added and the word taken back.
    session.deleteBox(session.project.pages[1].id, 'texts', 'text-1');
    vm.setActiveLayer('texts');
    draw();
    expect(session.project.pages[1].texts).toHaveLength(999);
    expect(vm.state.lastError).toBeNull();
  });

  it('changes the hover state only when the hovered item changes', () => {
    const { vm, states } = setup([page]);
    const before = states.length;
    vm.hoverAt(160, 160, 8);
    vm.hoverAt(170, 170, 8);
    vm.hoverAt(180, 180, 8);
    expect(states.length).toBe(before + 1);
    expect(vm.state).toMatchObject({ hoveredBoxId: 'text-2', pointerOnPage: true });
    vm.hoverAt(705, 700, 8);
    expect(vm.state.hoveredBoxId).toBe('sfx-1');
    vm.setActiveLayer('panels');
    vm.hoverAt(160, 160, 8);
    expect(vm.state.hoveredBoxId).toBeNull();
  });
});

describe('SourceViewModel pages, layers and settings', () => {
  it('clamps and truncates page numbers, and the threshold', () => {
    const { vm } = setup(unread(3));
    vm.goToPage(7);
    expect(vm.state.pageIndex).toBe(2);
    vm.goToPage(1.7);
    expect(vm.state.pageIndex).toBe(1);
    vm.setThreshold(0.02);
    expect(vm.state.threshold).toBe(0.05);
    vm.setThreshold(1);
    expect(vm.state.threshold).toBe(0.95);
  });

  it.each([
    { hidden: ['panels'], shown: 'sfx' },
    { hidden: ['panels', 'sfx'], shown: 'panels' },
    { hidden: [], shown: 'panels' },
  ] as const)('hiding the active texts layer with $hidden hidden makes $shown active', ({ hidden, shown }) => {
    const { vm } = setup([{ texts: [[1, 1, 50, 50]] }]);
    for (const layer of hidden) vm.toggleLayer(layer);
    vm.select('text-1');
    vm.toggleLayer('texts');
    expect(vm.state.activeLayer).toBe(shown);
    expect(vm.layerVisible(shown)).toBe(true);
    expect(vm.state.showTexts).toBe(false);
    expect(vm.state.selectedBoxId).toBeNull();
  });

  it('keeps the selection only while its item is on the shown page', () => {
    const { vm, session } = setup([{ texts: [[1, 1, 50, 50], [60, 1, 90, 50]] }]);
    vm.select('text-2');
    session.deleteBox('page-1', 'texts', 'text-1');
    expect(vm.state.selectedBoxId).toBe('text-2');
    vm.deleteSelected();
    expect(vm.state.selectedBoxId).toBeNull();
    session.clear();
    expect(vm.page).toBeNull();
    vm.pointerDown(5, 5, 8);
    expect(vm.state.drag).toBeNull();
  });

  it('import progress: a handle has no effect once abandoned', () => {
    const { vm } = setup([]);
    const handle = vm.beginImport('vol1.pdf');
    handle.report({ done: 0, total: 4 });
    expect(vm.state.importing).toEqual({ name: 'vol1.pdf', done: 0, total: 4 });
    vm.abandonImport();
    handle.report({ done: 1, total: 4 });
    expect(vm.state.importing).toBeUndefined();
    const next = vm.beginImport('vol2.pdf');
    handle.end();
    expect(vm.state.importing?.name).toBe('vol2.pdf');
    next.end();
    expect(vm.state.importing).toBeUndefined();
  });
});
