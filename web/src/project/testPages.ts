// Small page records for the tests and benchmarks of the page project and the source pane.
import { newProject, type PageProject, type ProjectPage, type Rect } from './project';
import { computeOrder } from './readingOrder';

export interface PageSketch {
  width?: number;
  height?: number;
  spread?: boolean;
  panels?: Rect[];
  /** A rect, or a rect and its reading. */
  texts?: (Rect | [Rect, string])[];
  sfx?: [number, number][];
  id?: string;
}

/** A page with ids "panel-1", "text-1", "sfx-1" ... in list order and its order computed. */
export function sketchPage(s: PageSketch): ProjectPage {
  const page: ProjectPage = {
    id: s.id ?? 'page-1',
    image: `/v/${s.id ?? 'page-1'}.png`,
    width: s.width ?? 1000,
    height: s.height ?? 1500,
    spread: s.spread ?? false,
    panels: (s.panels ?? []).map((rect, i) => ({ id: `panel-${i + 1}`, rect, source: 'detected' })),
    texts: (s.texts ?? []).map((t, i) => {
      const [rect, ocrText] = t.length === 2 ? t : [t as Rect, undefined];
      return ocrText === undefined
        ? { id: `text-${i + 1}`, rect, source: 'detected' }
        : { id: `text-${i + 1}`, rect, source: 'detected', ocrText };
    }),
    sfx: (s.sfx ?? []).map(([x, y], i) => ({ id: `sfx-${i + 1}`, x, y })),
    order: { panels: [], texts: [] },
    manualOrder: { panels: false, texts: false },
  };
  return { ...page, order: computeOrder(page) };
}

export function sketchProject(pages: PageSketch[]): PageProject {
  return { ...newProject(), pages: pages.map((p, i) => sketchPage({ id: `page-${i + 1}`, ...p })) };
}
