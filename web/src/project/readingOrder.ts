// Manga reading order: right to left, top to bottom, the right page of a
// spread before the left one, found from the boxes' geometry alone. Pure
// functions of one page's records; quadratic at most in its boxes.
import type { ProjectBox, ProjectPage, Rect, SfxLabel } from './project';

export interface Item {
  id: string;
  xmin: number;
  ymin: number;
  xmax: number;
  ymax: number;
}

export interface HeuristicInput {
  width: number;
  height: number;
  spread: boolean;
  frames: readonly Item[];
  texts: readonly Item[];
}

export interface HeuristicOrder {
  source: 'heuristic';
  panelOrder: string[];
  textOrder: string[];
}

export type OrderLayer = 'panels' | 'texts' | 'sfx';

export type GroupItem = { kind: 'text'; box: ProjectBox } | { kind: 'sfx'; label: SfxLabel };

export interface TextPlace {
  place: number;
  first: number;
  last: number;
}

export const itemOf = (id: string, rect: Rect): Item => ({ id, xmin: rect[0], ymin: rect[1], xmax: rect[2], ymax: rect[3] });
const boxItem = (box: ProjectBox): Item => itemOf(box.id, box.rect);

const centreX = (a: Item): number => (a.xmin + a.xmax) / 2;
const centreY = (a: Item): number => (a.ymin + a.ymax) / 2;
const widthOf = (a: Item): number => a.xmax - a.xmin;
const heightOf = (a: Item): number => a.ymax - a.ymin;
const areaOf = (a: Item): number => Math.max(0, a.xmax - a.xmin) * Math.max(0, a.ymax - a.ymin);

function overlapOf(a: Item, b: Item): number {
  const w = Math.min(a.xmax, b.xmax) - Math.max(a.xmin, b.xmin);
  const h = Math.min(a.ymax, b.ymax) - Math.max(a.ymin, b.ymin);
  return w > 0 && h > 0 ? w * h : 0;
}

const upperMedian = (values: number[]): number => values.slice().sort((a, b) => a - b)[Math.floor(values.length / 2)];

// ------------------------------------------------------------------ sweeps

/** Groups of items whose spans on the axis chain together; touching spans part. */
export function sweepGroups<T extends Item>(items: readonly T[], axis: 'x' | 'y'): T[][] {
  const start = axis === 'x' ? (a: T) => a.xmin : (a: T) => a.ymin;
  const end = axis === 'x' ? (a: T) => a.xmax : (a: T) => a.ymax;
  const sorted = items.slice().sort((a, b) => start(a) - start(b));
  const groups: T[][] = [];
  let reach = -Infinity;
  for (const item of sorted) {
    if (start(item) >= reach) groups.push([item]);
    else groups[groups.length - 1].push(item);
    reach = Math.max(reach, end(item));
  }
  return groups;
}

// ------------------------------------------------------------------ frames

/** Frame order on one side (`orderFrames`), recursive over columns and rows. */
export function orderFrames<T extends Item>(frames: readonly T[], rowUnit: number): T[] {
  if (frames.length <= 1) return frames.slice();
  const columns = sweepGroups(frames, 'x');
  const isStack = (column: T[]) => column.length >= 3 && sweepGroups(column, 'y').length === column.length;
  if (columns.length > 1 && columns.every(isStack)) {
    return columns.reverse().flatMap((column) => orderFrames(column, rowUnit));
  }
  const rows = sweepGroups(frames, 'y');
  if (rows.length > 1) return rows.flatMap((row) => orderFrames(row, rowUnit));
  if (columns.length > 1) return columns.reverse().flatMap((column) => orderFrames(column, rowUnit));
  const band = (a: T) => Math.floor(a.ymin / rowUnit);
  return frames.slice().sort((a, b) => band(a) - band(b) || b.xmax - a.xmax);
}

const PROXY_HALF = 12;
const GRID = 24;

/**
 * A frame that holds a smaller frame is read where its own texts, or else
 * its own free area, lie: it stands in the order as a small proxy there.
 */
function orderSide(frames: readonly Item[], textsOf: Map<Item, Item[]>, rowUnit: number): Item[] {
  const containers = new Set<Item>();
  for (const f of frames) {
    for (const g of frames) {
      if (g !== f && areaOf(g) < areaOf(f) && overlapOf(f, g) >= 0.9 * areaOf(g)) {
        containers.add(f);
        break;
      }
    }
  }
  if (containers.size === 0) return orderFrames(frames, rowUnit);
  const plain = frames.filter((f) => !containers.has(f));
  const proxies = new Map<Item, Item>();
  for (const c of frames) {
    if (!containers.has(c)) continue;
    let cx: number;
    let cy: number;
    const own = textsOf.get(c) ?? [];
    if (own.length > 0) {
      cx = own.reduce((s, t) => s + centreX(t), 0) / own.length;
      cy = own.reduce((s, t) => s + centreY(t), 0) / own.length;
    } else {
      let sx = 0;
      let sy = 0;
      let n = 0;
      for (let a = 0; a < GRID; a++) {
        const px = c.xmin + ((a + 0.5) / GRID) * widthOf(c);
        for (let b = 0; b < GRID; b++) {
          const py = c.ymin + ((b + 0.5) / GRID) * heightOf(c);
          if (plain.some((f) => px >= f.xmin && px <= f.xmax && py >= f.ymin && py <= f.ymax)) continue;
          sx += px;
          sy += py;
          n++;
        }
      }
      cx = n > 0 ? sx / n : centreX(c);
      cy = n > 0 ? sy / n : centreY(c);
    }
    const proxy: Item = { id: c.id, xmin: cx - PROXY_HALF, ymin: cy - PROXY_HALF, xmax: cx + PROXY_HALF, ymax: cy + PROXY_HALF };
    proxies.set(proxy, c);
  }
  return orderFrames([...plain, ...proxies.keys()], rowUnit).map((f) => proxies.get(f) ?? f);
}

// ------------------------------------------------------------------ texts

/** Text order within one frame (`orderTexts`): rows top to bottom, then columns right to left. */
export function orderTexts<T extends Item>(texts: readonly T[]): T[] {
  if (texts.length <= 1) return texts.slice();
  const median = upperMedian(texts.map(heightOf));
  const sorted = texts.slice().sort((a, b) => a.ymin - b.ymin);
  const rows: T[][] = [];
  let reach = -Infinity;
  for (const t of sorted) {
    if (t.ymin >= reach + 0.5 * median) rows.push([t]);
    else rows[rows.length - 1].push(t);
    reach = Math.max(reach, t.ymax);
  }
  if (rows.length > 1) return rows.flatMap((row) => orderTexts(row));

  // One row: columns of texts that overlap horizontally by more than half
  // the narrower one's width, joined transitively.
  const parent = sorted.map((_, i) => i);
  const root = (i: number): number => {
    while (parent[i] !== i) i = parent[i] = parent[parent[i]];
    return i;
  };
  for (let i = 0; i < sorted.length; i++) {
    for (let j = i + 1; j < sorted.length; j++) {
      const a = sorted[i];
      const b = sorted[j];
      const shared = Math.min(a.xmax, b.xmax) - Math.max(a.xmin, b.xmin);
      if (shared > 0.5 * Math.min(widthOf(a), widthOf(b))) parent[root(j)] = root(i);
    }
  }
  const columns = new Map<number, T[]>();
  sorted.forEach((t, i) => {
    const r = root(i);
    const column = columns.get(r);
    if (column) column.push(t);
    else columns.set(r, [t]);
  });
  const reachOf = (column: T[]) => Math.max(...column.map((t) => t.xmax));
  return [...columns.values()]
    .sort((a, b) => reachOf(b) - reachOf(a))
    .flatMap((column) => column.sort((a, b) => a.ymin - b.ymin));
}

// ------------------------------------------------------------------ heuristic

/** Each text to the frame it overlaps most (ties to the smaller frame), else to the nearest centre. */
function assignTexts(texts: readonly Item[], frames: readonly Item[], textsOf: Map<Item, Item[]>): Item[] {
  const frameless: Item[] = [];
  for (const t of texts) {
    let best: Item | null = null;
    let bestOverlap = 0;
    for (const f of frames) {
      const o = overlapOf(t, f);
      if (o > bestOverlap || (o > 0 && o === bestOverlap && best !== null && areaOf(f) < areaOf(best))) {
        best = f;
        bestOverlap = o;
      }
    }
    if (best === null) {
      let nearest = Infinity;
      for (const f of frames) {
        const d = (centreX(f) - centreX(t)) ** 2 + (centreY(f) - centreY(t)) ** 2;
        if (d < nearest) {
          nearest = d;
          best = f;
        }
      }
    }
    if (best === null) frameless.push(t);
    else {
      const list = textsOf.get(best);
      if (list) list.push(t);
      else textsOf.set(best, [t]);
    }
  }
  return frameless;
}

/** The page's gutter: the middle of the widest gap between frame columns in the page's middle. */
function spreadGutter(frames: readonly Item[], width: number): number {
  const columns = sweepGroups(frames, 'x');
  let gutter = width / 2;
  let widest = 0;
  for (let i = 0; i + 1 < columns.length; i++) {
    const left = Math.max(...columns[i].map((f) => f.xmax));
    const right = Math.min(...columns[i + 1].map((f) => f.xmin));
    const gap = right - left;
    const middle = (left + right) / 2;
    if (gap > widest && middle > 0.3 * width && middle < 0.7 * width) {
      widest = gap;
      gutter = middle;
    }
  }
  return gutter;
}

export function heuristicReadingOrder(input: HeuristicInput): HeuristicOrder {
  const rowUnit = Math.max(1, input.height / 8);
  let rightFrames: Item[];
  let leftFrames: Item[] = [];
  let straddlers: Item[] = [];
  let rightTexts: Item[];
  let leftTexts: Item[] = [];
  if (!input.spread) {
    rightFrames = input.frames.slice();
    rightTexts = input.texts.slice();
  } else {
    const gutter = spreadGutter(input.frames, input.width);
    const straddles = (f: Item) => {
      const w = widthOf(f);
      return w > 0 && gutter - f.xmin >= 0.25 * w && f.xmax - gutter >= 0.25 * w;
    };
    straddlers = input.frames.filter(straddles);
    const plain = input.frames.filter((f) => !straddles(f));
    rightFrames = [...plain.filter((f) => centreX(f) >= gutter), ...straddlers];
    leftFrames = plain.filter((f) => centreX(f) < gutter);
    rightTexts = input.texts.filter((t) => centreX(t) >= gutter);
    leftTexts = input.texts.filter((t) => centreX(t) < gutter);
  }
  // Right-side texts come before left-side ones in a straddling frame.
  const textsOf = new Map<Item, Item[]>();
  const rightFrameless = assignTexts(rightTexts, rightFrames, textsOf);
  const leftFrameless = assignTexts(leftTexts, [...leftFrames, ...straddlers], textsOf);

  const panelOrder: string[] = [];
  const textOrder: string[] = [];
  const emit = (frames: Item[]) => {
    for (const f of frames) {
      panelOrder.push(f.id);
      for (const t of orderTexts(textsOf.get(f) ?? [])) textOrder.push(t.id);
    }
  };
  for (const t of orderTexts(rightFrameless)) textOrder.push(t.id);
  emit(orderSide(rightFrames, textsOf, rowUnit));
  for (const t of orderTexts(leftFrameless)) textOrder.push(t.id);
  emit(orderSide(leftFrames, textsOf, rowUnit));
  return { source: 'heuristic', panelOrder, textOrder };
}

// ------------------------------------------------------------------ panels and labels

function holds(p: Rect, x: number, y: number): boolean {
  return x >= p[0] && x <= p[2] && y >= p[1] && y <= p[3];
}

const rectArea = (r: Rect): number => Math.max(0, r[2] - r[0]) * Math.max(0, r[3] - r[1]);

/** The smallest panel that holds the rectangle's centre, or null. */
export function panelForRect(rect: Rect, panels: readonly ProjectBox[]): number | null {
  const x = (rect[0] + rect[2]) / 2;
  const y = (rect[1] + rect[3]) / 2;
  let best: number | null = null;
  for (let i = 0; i < panels.length; i++) {
    if (!holds(panels[i].rect, x, y)) continue;
    if (best === null || rectArea(panels[i].rect) < rectArea(panels[best].rect)) best = i;
  }
  return best;
}

/** The panel that holds the point, else the nearest one; null only without panels. */
export function panelForPoint(point: { x: number; y: number }, panels: readonly ProjectBox[]): number | null {
  const inside = panelForRect([point.x, point.y, point.x, point.y], panels);
  if (inside !== null) return inside;
  let best: number | null = null;
  let nearest = Infinity;
  for (let i = 0; i < panels.length; i++) {
    const r = panels[i].rect;
    const dx = Math.max(r[0] - point.x, 0, point.x - r[2]);
    const dy = Math.max(r[1] - point.y, 0, point.y - r[3]);
    const d = dx * dx + dy * dy;
    if (d < nearest) {
      nearest = d;
      best = i;
    }
  }
  return best;
}

/** The default box of an SFX label: the text boxes' upper-median size, else a twelfth of the page. */
export function sfxBoxSize(page: Pick<ProjectPage, 'width' | 'spread' | 'texts'>): { width: number; height: number } {
  const base = (page.spread ? page.width / 2 : page.width) / 12;
  if (page.texts.length === 0) return { width: base, height: base };
  const w = upperMedian(page.texts.map((t) => t.rect[2] - t.rect[0]));
  const h = upperMedian(page.texts.map((t) => t.rect[3] - t.rect[1]));
  return { width: w > 0 ? w : base, height: h > 0 ? h : base };
}

export function sfxLabelRect(label: SfxLabel, size: { width: number; height: number }): Rect {
  return [label.x - size.width / 2, label.y - size.height / 2, label.x + size.width / 2, label.y + size.height / 2];
}

/** Slots each label in after the text it follows in its panel's reading, or before the panel's first text. */
export function mergeSfxIntoOrder(page: ProjectPage, textOrder: readonly string[], labels: readonly SfxLabel[]): string[] {
  if (labels.length === 0) return textOrder.slice();
  const boxes = new Map(page.texts.map((t) => [t.id, t]));
  const rank = new Map<string, number>();
  const panelTexts = new Map<number | null, ProjectBox[]>();
  textOrder.forEach((id, i) => {
    const box = boxes.get(id);
    if (!box || rank.has(id)) return;
    rank.set(id, i);
    const panel = panelForRect(box.rect, page.panels);
    const list = panelTexts.get(panel);
    if (list) list.push(box);
    else panelTexts.set(panel, [box]);
  });
  const labelGroups = new Map<number | null, SfxLabel[]>();
  for (const label of labels) {
    const panel = panelForPoint(label, page.panels);
    const list = labelGroups.get(panel);
    if (list) list.push(label);
    else labelGroups.set(panel, [label]);
  }
  const size = sfxBoxSize(page);
  const before = new Map<string, string[]>();
  const after = new Map<string, string[]>();
  const tail: string[] = [];
  const add = (map: Map<string, string[]>, key: string, id: string) => {
    const list = map.get(key);
    if (list) list.push(id);
    else map.set(key, [id]);
  };
  for (const [panel, group] of labelGroups) {
    const texts = panelTexts.get(panel) ?? [];
    if (texts.length === 0) {
      for (const label of orderTexts(group.map((l) => itemOf(l.id, sfxLabelRect(l, size))))) tail.push(label.id);
      continue;
    }
    const labelItems = new Set(group.map((l) => itemOf(l.id, sfxLabelRect(l, size))));
    let anchor: string | null = null;
    for (const item of orderTexts([...texts.map(boxItem), ...labelItems])) {
      if (!labelItems.has(item)) {
        if (anchor === null || rank.get(item.id)! > rank.get(anchor)!) anchor = item.id;
      } else if (anchor !== null) add(after, anchor, item.id);
      else add(before, texts[0].id, item.id);
    }
  }
  const out: string[] = [];
  for (const id of textOrder) {
    out.push(...(before.get(id) ?? []), id, ...(after.get(id) ?? []));
    before.delete(id);
    after.delete(id);
  }
  return out.concat(tail);
}

// ------------------------------------------------------------------ page order

/** The stored ids that name an item, each once, then the items the stored list lacks. */
export function reconcileOrder(stored: readonly string[], items: readonly { id: string }[]): string[] {
  const present = new Set(items.map((i) => i.id));
  const seen = new Set<string>();
  const out: string[] = [];
  for (const id of stored) {
    if (present.has(id) && !seen.has(id)) {
      seen.add(id);
      out.push(id);
    }
  }
  for (const item of items) {
    if (!seen.has(item.id)) {
      seen.add(item.id);
      out.push(item.id);
    }
  }
  return out;
}

const isSized = (page: ProjectPage): boolean => page.width > 0 && page.height > 0;

function manualTextOrder(page: ProjectPage): string[] {
  const stored = new Set(page.order.texts);
  const kept = page.sfx.filter((l) => stored.has(l.id));
  const fresh = page.sfx.filter((l) => !stored.has(l.id));
  const base = reconcileOrder(page.order.texts, [...page.texts, ...kept]);
  if (isSized(page)) return mergeSfxIntoOrder(page, base, fresh);
  return base.concat(fresh.map((l) => l.id));
}

/** The order stored in a page after each update: hand-made layers kept, the rest from the geometry. */
export function computeOrder(page: ProjectPage): { panels: string[]; texts: string[] } {
  const panels = page.manualOrder.panels ? reconcileOrder(page.order.panels, page.panels) : null;
  const texts = page.manualOrder.texts ? manualTextOrder(page) : null;
  if (panels && texts) return { panels, texts };
  if (!isSized(page)) {
    return {
      panels: panels ?? page.panels.map((p) => p.id),
      texts: texts ?? [...page.texts.map((t) => t.id), ...page.sfx.map((l) => l.id)],
    };
  }
  const heuristic = heuristicReadingOrder({
    width: page.width,
    height: page.height,
    spread: page.spread,
    frames: page.panels.map(boxItem),
    texts: page.texts.map(boxItem),
  });
  return {
    panels: panels ?? heuristic.panelOrder,
    texts: texts ?? mergeSfxIntoOrder(page, heuristic.textOrder, page.sfx),
  };
}

/** Whether a stored order of the layer still names an item on the page (texts: text boxes, else labels). */
export function orderNamesItem(page: ProjectPage, layer: 'panels' | 'texts'): boolean {
  const items: readonly { id: string }[] =
    layer === 'panels' ? page.panels : page.texts.length > 0 ? page.texts : page.sfx;
  const ids = new Set(items.map((i) => i.id));
  return page.order[layer].some((id) => ids.has(id));
}

function relative(order: readonly string[], ids: ReadonlySet<string>): string {
  return order.filter((id) => ids.has(id)).join('\n');
}

/**
 * A loaded sized page keeps a stored order that differs from the geometry's
 * as a hand-made one, so a sidecar written without manual flags keeps them.
 */
export function normalizeLoadedOrder(page: ProjectPage): ProjectPage {
  if (!isSized(page)) return page;
  const heuristic = computeOrder({ ...page, manualOrder: { panels: false, texts: false } });
  const order = { ...page.order };
  const manual = { ...page.manualOrder };
  if (!manual.panels) {
    const stored = reconcileOrder(page.order.panels, page.panels);
    const differs = stored.join('\n') !== heuristic.panels.join('\n');
    if (orderNamesItem(page, 'panels') && differs) {
      order.panels = stored;
      manual.panels = true;
    } else order.panels = heuristic.panels;
  }
  if (!manual.texts) {
    const stored = reconcileOrder(page.order.texts, [...page.texts, ...page.sfx]);
    const textIds = new Set(page.texts.map((t) => t.id));
    const labelIds = new Set(page.sfx.map((l) => l.id));
    const differs =
      relative(stored, textIds) !== relative(heuristic.texts, textIds) ||
      relative(stored, labelIds) !== relative(heuristic.texts, labelIds);
    if (orderNamesItem(page, 'texts') && differs) {
      order.texts = stored;
      manual.texts = true;
    } else order.texts = heuristic.texts;
  }
  return { ...page, order, manualOrder: manual };
}

// ------------------------------------------------------------------ groups

/** The page's text boxes and labels by panel, in reading order; items outside every panel last. */
export function panelGroups(page: ProjectPage): GroupItem[][] {
  // Runs for every page on every pairing: one id map per layer, no more.
  const panelAt = new Map<string, number>();
  page.panels.forEach((p, i) => {
    if (!panelAt.has(p.id)) panelAt.set(p.id, i);
  });
  const byPanel: (GroupItem[] | undefined)[] = new Array(page.panels.length);
  const groups: GroupItem[][] = [];
  const openGroup = (i: number) => {
    const group: GroupItem[] = [];
    byPanel[i] = group;
    groups.push(group);
  };
  for (const id of page.order.panels) {
    const i = panelAt.get(id);
    if (i !== undefined && byPanel[i] === undefined) openGroup(i);
  }
  page.panels.forEach((p, i) => {
    if (byPanel[i] === undefined && panelAt.get(p.id) === i) openGroup(i);
  });

  const items = new Map<string, GroupItem>();
  for (const box of page.texts) if (!items.has(box.id)) items.set(box.id, { kind: 'text', box });
  for (const label of page.sfx) if (!items.has(label.id)) items.set(label.id, { kind: 'sfx', label });
  const outside: GroupItem[] = [];
  const place = (item: GroupItem) => {
    const panel = item.kind === 'text' ? panelForRect(item.box.rect, page.panels) : panelForPoint(item.label, page.panels);
    // A panel id used twice keeps one group, the first panel's.
    (panel === null ? outside : byPanel[panel] ?? byPanel[panelAt.get(page.panels[panel].id)!]!).push(item);
  };
  for (const id of page.order.texts) {
    const item = items.get(id);
    if (item === undefined) continue;
    items.delete(id);
    place(item);
  }
  for (const item of items.values()) place(item);
  if (outside.length > 0) groups.push(outside);
  return groups;
}

export const groupItemId = (item: GroupItem): string => (item.kind === 'text' ? item.box.id : item.label.id);

/** Each item's number in reading order, with its group's first and last number. */
export function textPlaces(page: ProjectPage): Map<string, TextPlace> {
  const places = new Map<string, TextPlace>();
  let place = 0;
  for (const group of panelGroups(page)) {
    const first = place + 1;
    const last = place + group.length;
    for (const item of group) places.set(groupItemId(item), { place: ++place, first, last });
  }
  return places;
}

/** Moves an item one or more steps in its layer's order, within its panel for texts and labels. */
export function moveInOrder(page: ProjectPage, layer: OrderLayer, id: string, delta: number): ProjectPage | null {
  const items: readonly { id: string }[] = layer === 'panels' ? page.panels : layer === 'texts' ? page.texts : page.sfx;
  if (!items.some((i) => i.id === id)) return null;
  const key = layer === 'panels' ? 'panels' : 'texts';
  const current =
    key === 'panels' ? reconcileOrder(page.order.panels, page.panels) : reconcileOrder(page.order.texts, [...page.texts, ...page.sfx]);
  const at = current.indexOf(id);
  if (at < 0) return null;
  let neighbour: string | undefined;
  if (key === 'panels') neighbour = current[at + delta];
  else {
    const group = panelGroups(page).find((g) => g.some((item) => groupItemId(item) === id)) ?? [];
    const ids = group.map(groupItemId);
    neighbour = ids[ids.indexOf(id) + delta];
  }
  if (neighbour === undefined) return null;
  const other = current.indexOf(neighbour);
  current[at] = neighbour;
  current[other] = id;
  return {
    ...page,
    order: { ...page.order, [key]: current },
    manualOrder: { ...page.manualOrder, [key]: true },
  };
}

// ------------------------------------------------------------------ edge strips

export interface EdgeStripResult<T> {
  frames: T[];
  texts: T[];
  droppedFrames: T[];
  droppedTexts: T[];
}

/** Drops freshly detected frames in thin strips at the page's outer edges, with the texts in them. */
export function dropEdgeStrips<T extends { rect: Rect }>(frames: readonly T[], texts: readonly T[], width: number): EdgeStripResult<T> {
  const keepAll = (): EdgeStripResult<T> => ({ frames: frames.slice(), texts: texts.slice(), droppedFrames: [], droppedTexts: [] });
  if (frames.length === 0) return keepAll();
  const W = width;
  const items = frames.map((f, i) => ({ ...itemOf(String(i), f.rect), frame: f }));
  const dropped = new Set<T>();
  const strips: [number, number][] = [];
  const columns = sweepGroups(items, 'x');
  if (columns.length >= 2) {
    const stats = columns.map((column) => ({
      column,
      xmin: Math.min(...column.map((f) => f.xmin)),
      xmax: Math.max(...column.map((f) => f.xmax)),
      area: column.reduce((s, f) => s + areaOf(f), 0),
    }));
    const largest = Math.max(...stats.map((s) => s.area));
    for (const s of stats) {
      const atLeft = s.xmin <= 0.05 * W;
      const atRight = s.xmax >= 0.95 * W;
      if (!(atLeft || atRight) || s.xmax - s.xmin >= 0.2 * W || s.area >= 0.25 * largest) continue;
      for (const f of s.column) dropped.add(f.frame);
      strips.push(atLeft ? [0, s.xmax + 0.01 * W] : [s.xmin - 0.01 * W, W]);
    }
  }
  for (const f of items) {
    if (dropped.has(f.frame)) continue;
    const w = widthOf(f);
    if ((f.xmin <= 0.02 * W || f.xmax >= 0.98 * W) && w < 0.2 * W && heightOf(f) > 1.5 * w) {
      dropped.add(f.frame);
      strips.push([f.xmin - 0.01 * W, f.xmax + 0.01 * W]);
    }
  }
  if (dropped.size === 0) return keepAll();
  const droppedArea = items.filter((f) => dropped.has(f.frame)).reduce((s, f) => s + areaOf(f), 0);
  const totalArea = items.reduce((s, f) => s + areaOf(f), 0);
  if (droppedArea > 0.3 * totalArea) return keepAll();
  const droppedItems = items.filter((f) => dropped.has(f.frame));
  const goes = (t: T): boolean => {
    const x = (t.rect[0] + t.rect[2]) / 2;
    const y = (t.rect[1] + t.rect[3]) / 2;
    if (droppedItems.some((f) => x >= f.xmin && x <= f.xmax && y >= f.ymin && y <= f.ymax)) return true;
    return (x <= 0.05 * W || x >= 0.95 * W) && strips.some(([a, b]) => x >= a && x <= b);
  };
  return {
    frames: frames.filter((f) => !dropped.has(f)),
    texts: texts.filter((t) => !goes(t)),
    droppedFrames: frames.filter((f) => dropped.has(f)),
    droppedTexts: texts.filter(goes),
  };
}
