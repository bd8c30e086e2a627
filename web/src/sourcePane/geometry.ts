// The page geometry of the source pane: hit tests and rectangle rules in
// page pixels, the sizes of the marks drawn over a page, and the screen
// geometry of the order stepper, the loupe and the connectors.
import type { Rect } from '../project/project';

export type Handle = 'nw' | 'n' | 'ne' | 'e' | 'se' | 's' | 'sw' | 'w';

export interface Point {
  x: number;
  y: number;
}

/** Travel, in page pixels along either axis, beyond which a press becomes a drag. */
export const DRAG_THRESHOLD = 3;
/** The least width and height of a drawn box, in page pixels. */
export const SMALLEST_BOX = 3;
export const THRESHOLD_MIN = 0.05;
export const THRESHOLD_MAX = 0.95;
export const DEFAULT_THRESHOLD = 0.6;

/** The unit every mark's size derives from, so marks keep their size relative to the page. */
export function markerUnit(pageWidth: number): number {
  return Math.max(1.5, pageWidth / 400);
}

/** How far an SFX marker reaches from its point; also the least pick radius of a label. */
export function markerRadius(pageWidth: number): number {
  return 7 * markerUnit(pageWidth);
}

export function clampThreshold(value: number): number {
  return Math.min(THRESHOLD_MAX, Math.max(THRESHOLD_MIN, value));
}

export function normalizeRect(r: Rect): Rect {
  return [Math.min(r[0], r[2]), Math.min(r[1], r[3]), Math.max(r[0], r[2]), Math.max(r[1], r[3])];
}

const area = (r: Rect): number => (r[2] - r[0]) * (r[3] - r[1]);

/** Of the boxes holding the point (bounds included), the smallest; the earlier one on equal areas. */
export function boxAt<T extends { rect: Rect }>(boxes: readonly T[], p: Point): T | null {
  let best: T | null = null;
  let bestArea = Infinity;
  for (const box of boxes) {
    const [x0, y0, x1, y1] = box.rect;
    if (p.x < x0 || p.x > x1 || p.y < y0 || p.y > y1) continue;
    const a = area(box.rect);
    if (a < bestArea) {
      best = box;
      bestArea = a;
    }
  }
  return best;
}

/** The label nearest to the point within the radius; the later one on equal distances. */
export function sfxNear<T extends Point>(labels: readonly T[], p: Point, radius: number): T | null {
  let best: T | null = null;
  let bestDistance = Infinity;
  for (const label of labels) {
    const d = Math.hypot(label.x - p.x, label.y - p.y);
    if (d <= radius && d <= bestDistance) {
      best = label;
      bestDistance = d;
    }
  }
  return best;
}

export const HANDLES: readonly Handle[] = ['nw', 'n', 'ne', 'e', 'se', 's', 'sw', 'w'];

export function rectHandles(r: Rect): { handle: Handle; x: number; y: number }[] {
  const [x0, y0, x1, y1] = r;
  const mx = (x0 + x1) / 2;
  const my = (y0 + y1) / 2;
  return [
    { handle: 'nw', x: x0, y: y0 },
    { handle: 'n', x: mx, y: y0 },
    { handle: 'ne', x: x1, y: y0 },
    { handle: 'e', x: x1, y: my },
    { handle: 'se', x: x1, y: y1 },
    { handle: 's', x: mx, y: y1 },
    { handle: 'sw', x: x0, y: y1 },
    { handle: 'w', x: x0, y: my },
  ];
}

/** The first handle within the tolerance of the point along both axes. */
export function handleAt(r: Rect, p: Point, tolerance: number): Handle | null {
  for (const h of rectHandles(r)) {
    if (Math.abs(h.x - p.x) <= tolerance && Math.abs(h.y - p.y) <= tolerance) return h.handle;
  }
  return null;
}

/** The rectangle with the handle's edges moved; a handle dragged past its opposite edge still gives a well-formed box. */
export function resizeRect(r: Rect, handle: Handle, dx: number, dy: number): Rect {
  const [x0, y0, x1, y1] = r;
  return normalizeRect([
    handle.includes('w') ? x0 + dx : x0,
    handle.includes('n') ? y0 + dy : y0,
    handle.includes('e') ? x1 + dx : x1,
    handle.includes('s') ? y1 + dy : y1,
  ]);
}

// ------------------------------------------------------------------ order stepper

export interface StepperPlacement {
  cx: number;
  cy: number;
  /** Half-width and half-height of the pill. */
  w: number;
  h: number;
  earlierY: number;
  laterY: number;
}

/** Where the order stepper sits beside an item spanning left ... right at height y. */
export function stepperPlacement(
  left: number,
  right: number,
  y: number,
  u: number,
  page: { width: number; height: number },
): StepperPlacement {
  const w = 6 * u;
  const h = 17 * u;
  const s = 3.5 * u + w;
  let cx: number;
  if (left - s - w >= 0) cx = left - s;
  else if (right + s + w <= page.width) cx = right + s;
  else cx = Math.min(Math.max(left - s, w), page.width - w);
  const cy = Math.min(Math.max(y, h), page.height - h);
  return { cx, cy, w, h, earlierY: cy - 11 * u, laterY: cy + 11 * u };
}

// ------------------------------------------------------------------ loupe and connectors

export interface ScreenRect {
  left: number;
  top: number;
  width: number;
  height: number;
}

export interface LoupeFrame extends ScreenRect {
  /** Screen pixels per page pixel inside the frame. */
  scale: number;
  /** Where the page image's top-left corner lies, relative to the frame. */
  offsetX: number;
  offsetY: number;
}

export interface LoupeGeometry {
  target: LoupeFrame;
  start: LoupeFrame;
}

const LOUPE_MAX_ZOOM = 2;
const LOUPE_MIN_ZOOM = 1.2;

/**
 * The enlarged view of box r (page pixels) on a page shown in `stage`,
 * kept inside `area` (both on screen); null when it would be magnified
 * less than 1.2 times, or the box's crop has no area.
 */
export function loupeFrame(
  r: Rect,
  page: { width: number; height: number },
  stage: { left: number; top: number; width: number },
  area: ScreenRect,
): LoupeGeometry | null {
  const s = stage.width / page.width;
  const m = 0.25 * Math.min(r[2] - r[0], r[3] - r[1]);
  const c0x = Math.max(0, r[0] - m);
  const c0y = Math.max(0, r[1] - m);
  const cw = Math.min(page.width, r[2] + m) - c0x;
  const ch = Math.min(page.height, r[3] + m) - c0y;
  if (!(cw > 0 && ch > 0 && s > 0 && Number.isFinite(s))) return null;
  const z = Math.min(LOUPE_MAX_ZOOM, area.width / (cw * s), area.height / (ch * s));
  if (!(z >= LOUPE_MIN_ZOOM)) return null;
  const f = s * z;
  const width = cw * f;
  const height = ch * f;
  const cx = (r[0] + r[2]) / 2;
  const cy = (r[1] + r[3]) / 2;
  const left = clampSpan(stage.left + cx * s - (cx - c0x) * f, area.left, area.left + area.width - width);
  const top = clampSpan(stage.top + cy * s - (cy - c0y) * f, area.top, area.top + area.height - height);
  return {
    target: { left, top, width, height, scale: f, offsetX: -c0x * f, offsetY: -c0y * f },
    start: {
      left: stage.left + c0x * s,
      top: stage.top + c0y * s,
      width: cw * s,
      height: ch * s,
      scale: s,
      offsetX: -c0x * s,
      offsetY: -c0y * s,
    },
  };
}

function clampSpan(v: number, lo: number, hi: number): number {
  return Math.min(Math.max(v, lo), Math.max(lo, hi));
}

/** The loupe frame between two frames at eased progress t (0 ... 1). */
export function interpolateFrame(from: LoupeFrame, to: LoupeFrame, t: number): LoupeFrame {
  const e = 1 - (1 - t) ** 3;
  const mix = (a: number, b: number): number => a + (b - a) * e;
  return {
    left: mix(from.left, to.left),
    top: mix(from.top, to.top),
    width: mix(from.width, to.width),
    height: mix(from.height, to.height),
    scale: mix(from.scale, to.scale),
    offsetX: mix(from.offsetX, to.offsetX),
    offsetY: mix(from.offsetY, to.offsetY),
  };
}

export interface LineGeometry {
  band: { top: number; bottom: number };
  window: { left: number; top: number; bottom: number };
}

export interface Connector {
  path: string;
  endX: number;
  endY: number;
  /** The visible part of the line's band, or null when the line is off-screen. */
  bar: { top: number; bottom: number } | null;
  offscreen: 'above' | 'below' | null;
}

const OFFSCREEN_INSET = 8;
const tenth = (v: number): string => String(Math.round(v * 10) / 10);

/** The curve from an anchor (screen rectangle) to the script line's place at the editor's left edge. */
export function connectorPath(anchor: ScreenRect, line: LineGeometry): Connector | null {
  const values = [anchor.left, anchor.top, anchor.width, anchor.height, line.band.top, line.band.bottom, line.window.left, line.window.top, line.window.bottom];
  if (!values.every(Number.isFinite)) return null;
  const win = line.window;
  if (!(win.bottom - win.top > 0)) return null;
  let endY: number;
  let bar: Connector['bar'] = null;
  let offscreen: Connector['offscreen'] = null;
  if (line.band.bottom <= win.top) {
    endY = win.top + OFFSCREEN_INSET;
    offscreen = 'above';
  } else if (line.band.top >= win.bottom) {
    endY = win.bottom - OFFSCREEN_INSET;
    offscreen = 'below';
  } else {
    bar = { top: Math.max(line.band.top, win.top), bottom: Math.min(line.band.bottom, win.bottom) };
    endY = (bar.top + bar.bottom) / 2;
  }
  endY = Math.min(Math.max(endY, win.top), win.bottom);
  const ax = anchor.left + anchor.width;
  const ay = anchor.top + anchor.height / 2;
  const cx = win.left;
  const k = Math.abs(cx - ax) / 2;
  const path = `M${tenth(ax)} ${tenth(ay)}C${tenth(ax + k)} ${tenth(ay)} ${tenth(cx - k)} ${tenth(endY)} ${tenth(cx)} ${tenth(endY)}`;
  return { path, endX: cx, endY, bar, offscreen };
}
