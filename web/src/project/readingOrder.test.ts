import { describe, expect, it } from 'vitest';
import type { ProjectPage, Rect } from './project';
import {
  computeOrder,
  dropEdgeStrips,
  heuristicReadingOrder,
  itemOf,
  mergeSfxIntoOrder,
  moveInOrder,
  normalizeLoadedOrder,
  orderTexts,
  panelForPoint,
  panelGroups,
  reconcileOrder,
  sfxBoxSize,
  sweepGroups,
  textPlaces,
  type GroupItem,
} from './readingOrder';
import { sketchPage } from './testPages';

const items = (rects: Rect[], prefix = 'f') => rects.map((r, i) => itemOf(`${prefix}${i + 1}`, r));
const ids = (list: { id: string }[]) => list.map((i) => i.id);
const order = (page: { width?: number; height?: number; spread?: boolean; frames?: Rect[]; texts?: Rect[] }) =>
  heuristicReadingOrder({
    width: page.width ?? 1000,
    height: page.height ?? 1500,
    spread: page.spread ?? false,
    frames: items(page.frames ?? []),
    texts: items(page.texts ?? [], 't'),
  });
const groupIds = (groups: GroupItem[][]) => groups.map((g) => g.map((i) => (i.kind === 'text' ? i.box.id : i.label.id)));

describe('sweepGroups', () => {
  it('parts touching spans and chains overlapping ones', () => {
    const groups = sweepGroups(items([[10, 0, 20, 1], [0, 0, 10, 1], [15, 0, 30, 1], [30, 0, 40, 1]]), 'x');
    expect(groups.map(ids)).toEqual([['f2'], ['f1', 'f3'], ['f4']]);
  });
});

describe('frame order', () => {
  it.each([
    ['a 2 × 2 grid reads top right, top left, bottom right, bottom left', { frames: [[0, 0, 490, 700], [510, 0, 1000, 700], [0, 750, 490, 1500], [510, 750, 1000, 1500]] }, ['f2', 'f1', 'f4', 'f3']],
    [
      'two stacked columns of three read the whole right column first',
      { frames: [[0, 0, 490, 480], [0, 500, 490, 980], [0, 1000, 490, 1500], [510, 0, 1000, 480], [510, 500, 1000, 980], [510, 1000, 1000, 1500]] },
      ['f4', 'f5', 'f6', 'f1', 'f2', 'f3'],
    ],
    ['frames that merely touch are two columns, read right to left', { frames: [[0, 0, 500, 1500], [500, 0, 1000, 1500]] }, ['f2', 'f1']],
    ['frames that merely touch are two rows, read top to bottom', { frames: [[0, 700, 1000, 1500], [0, 0, 1000, 700]] }, ['f2', 'f1']],
    [
      'frames that overlap on both axes go by band, then right edge',
      { frames: [[0, 0, 600, 600], [400, 100, 1000, 700], [100, 500, 900, 1200]] },
      ['f2', 'f1', 'f3'],
    ],
    [
      'a large frame around two small ones is read where its free area lies',
      { frames: [[0, 0, 1000, 1500], [500, 0, 1000, 500], [0, 0, 500, 500]] },
      ['f2', 'f3', 'f1'],
    ],
    [
      'a large frame with its own text is read where the text is',
      { frames: [[0, 0, 1000, 1500], [0, 1000, 500, 1500], [500, 1000, 1000, 1500]], texts: [[700, 100, 800, 200]] },
      ['f1', 'f3', 'f2'],
    ],
  ])('%s', (_name, page, expected) => {
    expect(order(page as Parameters<typeof order>[0]).panelOrder).toEqual(expected);
  });
});

describe('spreads', () => {
  it('reads a straddling panel with the right page and gives it texts from its left part', () => {
    // The bridge (600..1200) overlaps both pages' columns, so no gap remains:
    // the gutter is 1000 and the bridge lies two thirds left of it.
    const result = order({
      width: 2000,
      spread: true,
      frames: [[1150, 0, 2000, 700], [600, 800, 1200, 1500], [0, 0, 620, 700], [0, 800, 580, 1500], [1300, 800, 2000, 1500]],
      texts: [[650, 900, 750, 1000], [100, 100, 200, 200]],
    });
    expect(result.panelOrder).toEqual(['f1', 'f5', 'f2', 'f3', 'f4']);
    expect(result.textOrder).toEqual(['t1', 't2']);
  });

  it('uses the widest middle gap as the gutter', () => {
    const result = order({
      width: 2000,
      spread: true,
      frames: [[0, 0, 900, 1500], [1100, 0, 2000, 1500]],
      texts: [[100, 100, 200, 200], [1800, 100, 1900, 200]],
    });
    expect(result.panelOrder).toEqual(['f2', 'f1']);
    expect(result.textOrder).toEqual(['t2', 't1']);
  });

  it('keeps texts without any frame in reading order, right page first', () => {
    const result = order({ width: 2000, spread: true, texts: [[100, 100, 200, 200], [1800, 100, 1900, 200], [1500, 100, 1600, 200]] });
    expect(result.textOrder).toEqual(['t2', 't3', 't1']);
  });
});

describe('text order', () => {
  it.each([
    ['balloons at one height read right to left', [[0, 0, 100, 100], [200, 0, 300, 100], [400, 0, 500, 100]], ['f3', 'f2', 'f1']],
    ['rows read top to bottom', [[0, 500, 100, 600], [400, 0, 500, 100]], ['f2', 'f1']],
    [
      'three balloons in a panel: right, the small one under it, left',
      [[0, 0, 200, 100], [300, 0, 500, 100], [320, 110, 480, 150]],
      ['f2', 'f3', 'f1'],
    ],
  ])('%s', (_name, rects, expected) => {
    expect(ids(orderTexts(items(rects as Rect[])))).toEqual(expected);
  });

  it('sends each text to its panel, ties to the smaller frame, the rest to the nearest', () => {
    const result = order({
      frames: [[0, 0, 1000, 700], [600, 0, 1000, 300], [0, 800, 1000, 1500]],
      texts: [[700, 100, 800, 200], [100, 100, 200, 200], [100, 750, 200, 780]],
    });
    expect(result.textOrder).toEqual(['t1', 't2', 't3']);
  });
});

describe('SFX labels', () => {
  const panels: Rect[] = [[0, 0, 1000, 700], [0, 800, 1000, 1500]];

  it('places labels by their place among the panel texts, before the first when above them all', () => {
    const page = sketchPage({
      panels,
      texts: [[700, 300, 900, 400], [100, 300, 300, 400]],
      sfx: [[500, 350], [500, 50]],
    });
    expect(page.order.texts).toEqual(['sfx-2', 'text-1', 'sfx-1', 'text-2']);
  });

  it('puts a label of a panel without text at the end, still in its panel group', () => {
    const page = sketchPage({ panels, texts: [[700, 100, 900, 200]], sfx: [[500, 1000]] });
    expect(page.order.texts).toEqual(['text-1', 'sfx-1']);
    expect(groupIds(panelGroups(page))).toEqual([['text-1'], ['sfx-1']]);
  });

  it('sizes the label box from the text boxes, else a twelfth of the page', () => {
    expect(sfxBoxSize({ width: 1200, spread: false, texts: [] })).toEqual({ width: 100, height: 100 });
    expect(sfxBoxSize({ width: 2400, spread: true, texts: [] })).toEqual({ width: 100, height: 100 });
    const texts = [[0, 0, 10, 40], [0, 0, 30, 20], [0, 0, 20, 0]].map((rect, i) => ({ id: `t${i}`, rect: rect as Rect, source: 'detected' as const }));
    expect(sfxBoxSize({ width: 1200, spread: false, texts })).toEqual({ width: 20, height: 20 });
  });

  it('leaves the order alone without labels', () => {
    const page = sketchPage({ panels, texts: [[0, 0, 1, 1]] });
    expect(mergeSfxIntoOrder(page, ['x', 'text-1'], [])).toEqual(['x', 'text-1']);
  });

  it('finds the nearest panel for a point outside all of them', () => {
    const ps = panels.map((rect, i) => ({ id: `p${i}`, rect, source: 'detected' as const }));
    expect(panelForPoint({ x: 500, y: 790 }, ps)).toBe(1);
    expect(panelForPoint({ x: 5, y: 5 }, [])).toBeNull();
  });
});

describe('stored orders', () => {
  const grid: Rect[] = [[0, 0, 490, 700], [510, 0, 1000, 700], [0, 750, 490, 1500], [510, 750, 1000, 1500]];

  it('orders an unsized page by its lists, texts before labels', () => {
    const page = sketchPage({ width: 0, height: 0, panels: grid, texts: [[0, 0, 10, 10], [600, 0, 610, 10]], sfx: [[1, 1]] });
    expect(page.order).toEqual({ panels: ['panel-1', 'panel-2', 'panel-3', 'panel-4'], texts: ['text-1', 'text-2', 'sfx-1'] });
    expect(computeOrder({ ...page, width: 1000, height: 1500 }).panels).toEqual(['panel-2', 'panel-1', 'panel-4', 'panel-3']);
  });

  it('reconciles stored ids with the items', () => {
    expect(reconcileOrder(['b', 'x', 'a', 'b'], [{ id: 'a' }, { id: 'b' }, { id: 'c' }])).toEqual(['b', 'a', 'c']);
  });

  it('keeps a manual order after moves and appends new boxes', () => {
    const page = sketchPage({ panels: grid });
    const moved = moveInOrder(page, 'panels', 'panel-2', 1)!;
    expect(moved.order.panels).toEqual(['panel-1', 'panel-2', 'panel-4', 'panel-3']);
    expect(moved.manualOrder.panels).toBe(true);
    const grown: ProjectPage = { ...moved, panels: [{ id: 'panel-9', rect: [0, 0, 5, 5], source: 'manual' }, ...moved.panels] };
    expect(computeOrder(grown).panels).toEqual(['panel-1', 'panel-2', 'panel-4', 'panel-3', 'panel-9']);
  });

  it.each([
    ['an unknown id', 'panels', 'nope', 1],
    ['a text id in the panels layer', 'panels', 'text-1', 1],
    ['past the last panel', 'panels', 'panel-3', 1],
    ['the first text of a panel back, though the panel before has texts', 'texts', 'text-2', -1],
  ])('refuses to move %s', (_name, layer, id, delta) => {
    const page = sketchPage({ panels: [[0, 0, 1000, 400], [0, 500, 1000, 900], [0, 1000, 1000, 1400]], texts: [[100, 100, 200, 200], [100, 600, 200, 700]] });
    expect(moveInOrder(page, layer as 'panels' | 'texts', id, delta)).toBeNull();
  });

  it('moves a label within its panel', () => {
    const page = sketchPage({ panels: [[0, 0, 1000, 700]], texts: [[700, 100, 900, 200]], sfx: [[300, 150]] });
    expect(moveInOrder(page, 'sfx', 'sfx-1', -1)!.order.texts).toEqual(['sfx-1', 'text-1']);
  });

  it('marks a loaded order that differs from the geometry as manual, and takes the geometry otherwise', () => {
    const page = sketchPage({ panels: grid });
    const swapped = { ...page, order: { panels: ['panel-1', 'panel-2', 'panel-3', 'panel-4'], texts: [] } };
    expect(normalizeLoadedOrder(swapped).manualOrder.panels).toBe(true);
    expect(normalizeLoadedOrder(swapped).order.panels).toEqual(['panel-1', 'panel-2', 'panel-3', 'panel-4']);
    const stale = { ...page, order: { panels: ['gone'], texts: [] } };
    expect(normalizeLoadedOrder(stale)).toMatchObject({ manualOrder: { panels: false }, order: { panels: ['panel-2', 'panel-1', 'panel-4', 'panel-3'] } });
  });

  it('numbers items by group', () => {
    const page = sketchPage({ panels: [[0, 0, 1000, 700], [0, 800, 1000, 1500]], texts: [[700, 100, 900, 200], [100, 100, 300, 200], [100, 900, 300, 1000]] });
    expect([...textPlaces(page)]).toEqual([
      ['text-1', { place: 1, first: 1, last: 2 }],
      ['text-2', { place: 2, first: 1, last: 2 }],
      ['text-3', { place: 3, first: 3, last: 3 }],
    ]);
  });
});

describe('dropEdgeStrips', () => {
  const box = (rect: Rect) => ({ rect });
  it('drops a narrow tall box hugging the right edge with the texts inside it', () => {
    const frames = [box([0, 0, 900, 1500]), box([960, 100, 1000, 1400])];
    const texts = [box([965, 500, 995, 600]), box([100, 100, 200, 200])];
    const r = dropEdgeStrips(frames, texts, 1000);
    expect(r.droppedFrames).toEqual([frames[1]]);
    expect(r.droppedTexts).toEqual([texts[0]]);
    expect(r.texts).toEqual([texts[1]]);
  });

  it('drops a small column strip at the left edge with the texts in its strip', () => {
    const frames = [box([0, 0, 100, 100]), box([0, 200, 100, 300]), box([200, 0, 1000, 1500])];
    const texts = [box([10, 400, 40, 450]), box([150, 400, 180, 450])];
    const r = dropEdgeStrips(frames, texts, 1000);
    expect(r.droppedFrames).toEqual([frames[0], frames[1]]);
    expect(r.droppedTexts).toEqual([texts[0]]);
  });

  it('keeps everything when the dropped boxes exceed 30 % of the panel area', () => {
    const frames = [box([0, 0, 500, 100]), box([960, 0, 1000, 1500])];
    expect(dropEdgeStrips(frames, [], 1000).droppedFrames).toEqual([]);
  });
});
