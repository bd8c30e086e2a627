import {
  Camera, ChevronDown, ChevronLeft, ChevronRight, ChevronUp, Eye, EyeOff, GripVertical, Images,
  PanelLeft, PanelRight, RotateCw, X, type IconNode,
} from 'lucide';

export type IconShape =
  | { kind: 'path'; d: string; fill?: string; stroke?: string }
  | { kind: 'circle'; cx: string; cy: string; r: string; fill?: string }
  | { kind: 'rect'; x: string; y: string; width: string; height: string; rx?: string; fill?: string };

function fromLucide(node: IconNode): IconShape[] {
  const shapes: IconShape[] = [];
  for (const [tag, attrs] of node) {
    const a = attrs as Record<string, string | number | undefined>;
    const s = (key: string): string | undefined => (a[key] === undefined ? undefined : String(a[key]));
    if (tag === 'path') shapes.push({ kind: 'path', d: s('d')!, ...(s('fill') && { fill: s('fill') }), ...(s('stroke') && { stroke: s('stroke') }) });
    else if (tag === 'circle') shapes.push({ kind: 'circle', cx: s('cx')!, cy: s('cy')!, r: s('r')!, ...(s('fill') && { fill: s('fill') }) });
    else if (tag === 'rect') {
      shapes.push({
        kind: 'rect', x: s('x') ?? '0', y: s('y') ?? '0', width: s('width')!, height: s('height')!,
        ...(s('rx') && { rx: s('rx') }), ...(s('fill') && { fill: s('fill') }),
      });
    }
  }
  return shapes;
}

const panelLeft = fromLucide(PanelLeft);
const panelRight = fromLucide(PanelRight);

const ICONS: Record<string, IconShape[]> = {
  'panel-left': panelLeft,
  'panel-right': panelRight,
  'panel-left-filled': [{ kind: 'path', d: 'M9 3H5a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h4z', fill: 'currentColor', stroke: 'none' }, ...panelLeft],
  'panel-right-filled': [{ kind: 'path', d: 'M15 3h4a2 2 0 0 1 2 2v14a2 2 0 0 1-2 2h-4z', fill: 'currentColor', stroke: 'none' }, ...panelRight],
  'chevron-left': fromLucide(ChevronLeft),
  'chevron-right': fromLucide(ChevronRight),
  'chevron-down': fromLucide(ChevronDown),
  'chevron-up': fromLucide(ChevronUp),
  'grip-vertical': fromLucide(GripVertical),
  images: fromLucide(Images),
  camera: fromLucide(Camera),
  eye: fromLucide(Eye),
  'eye-off': fromLucide(EyeOff),
  'rotate-cw': fromLucide(RotateCw),
  x: fromLucide(X),
};

export const iconNames = (): string[] => Object.keys(ICONS);

export function hasIcon(name: string): boolean {
  return Object.prototype.hasOwnProperty.call(ICONS, name);
}

/** The shapes of an icon, or those of "x" for an unknown name. */
export function iconShapes(name: string): IconShape[] {
  return hasIcon(name) ? ICONS[name] : ICONS.x;
}

const SVG_NS = 'http://www.w3.org/2000/svg';

/** The shape elements of an icon, built as DOM nodes (never parsed from markup). */
export function iconShapeElements(doc: Document, name: string): SVGElement[] {
  return iconShapes(name).map((shape) => {
    const el = doc.createElementNS(SVG_NS, shape.kind);
    for (const [key, value] of Object.entries(shape)) {
      if (key !== 'kind' && value !== undefined) el.setAttribute(key, value);
    }
    return el;
  });
}

/**
 * An icon graphic: 24 by 24 view box, no fill, stroke in the current colour,
 * round caps and joins, hidden from assistive technology.
 */
export function buildIconSvg(doc: Document, name: string, strokeWidth: number, size?: number): SVGSVGElement {
  const svg = doc.createElementNS(SVG_NS, 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('fill', 'none');
  svg.setAttribute('stroke', 'currentColor');
  svg.setAttribute('stroke-width', String(strokeWidth));
  svg.setAttribute('stroke-linecap', 'round');
  svg.setAttribute('stroke-linejoin', 'round');
  svg.setAttribute('aria-hidden', 'true');
  svg.setAttribute('focusable', 'false');
  if (size !== undefined) {
    svg.setAttribute('width', String(size));
    svg.setAttribute('height', String(size));
  }
  svg.setAttribute('data-icon', name);
  for (const el of iconShapeElements(doc, name)) svg.appendChild(el);
  return svg;
}
