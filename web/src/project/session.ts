// The one in-memory owner of a window's page project. Records are
// immutable: every change builds a new project that shares what did not
// change, so dirtiness is identity with the record last saved.
import type { DetectResponse } from '../platform/commands';
import {
  DEFAULT_ORIGIN,
  MAX_PAGE_ITEMS,
  filterPageImages,
  newId,
  newPage,
  newProject,
  pageItemCount,
  tooManyItems,
  type PageProject,
  type ProjectBox,
  type ProjectPage,
  type Rect,
  type UnreadableSidecar,
} from './project';
import { computeOrder, dropEdgeStrips, moveInOrder, normalizeLoadedOrder, orderNamesItem, type OrderLayer } from './readingOrder';

export type BoxLayer = 'panels' | 'texts';
export type ItemLayer = BoxLayer | 'sfx';

export interface DetectionOptions {
  threshold: number;
  checkpoint: string;
  layers?: { panels?: boolean; texts?: boolean };
}

export interface SaveTicket {
  project: PageProject;
  /** Marks that very project as saved, unless the session was cleared or adopted meanwhile. */
  commit(): void;
}

export interface ProjectSessionOptions {
  /** The clock of detection stamps. */
  now?: () => Date;
}

type Listener = (project: PageProject) => void;

/** A change of one page: the new page, or null when nothing changes. */
type PageChange = (page: ProjectPage) => ProjectPage | null;

const sameRect = (a: Rect, b: Rect): boolean => a.length === b.length && a.every((v, i) => v === b[i]);

export class ProjectSession {
  private current: PageProject = newProject();
  private saved: PageProject = this.current;
  private generation = 0;
  private readonly listeners = new Set<Listener>();
  private readonly now: () => Date;
  private unreadable: UnreadableSidecar | null = null;

  constructor(options: ProjectSessionOptions = {}) {
    this.now = options.now ?? (() => new Date());
  }

  get project(): PageProject {
    return this.current;
  }

  get isEmpty(): boolean {
    return this.current.pages.length === 0;
  }

  get isDirty(): boolean {
    return this.current !== this.saved;
  }

  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    listener(this.current);
    return () => {
      this.listeners.delete(listener);
    };
  }

  private set(project: PageProject): void {
    this.current = project;
    for (const listener of [...this.listeners]) listener(project);
  }

  // ---------------------------------------------------------------- whole project

  /** Replaces the project with one page per page image; 0 and no change when there is none. */
  loadFolder(paths: readonly string[]): number {
    const images = filterPageImages(paths);
    if (images.length === 0) return 0;
    this.set({ ...newProject(), origin: DEFAULT_ORIGIN, pages: images.map(newPage) });
    return images.length;
  }

  /** Appends a page per page image not yet in the project. */
  addPages(paths: readonly string[]): number {
    const known = new Set(this.current.pages.map((p) => p.image));
    const images = filterPageImages(paths).filter((p) => !known.has(p));
    if (images.length === 0) return 0;
    this.set({ ...this.current, pages: [...this.current.pages, ...images.map(newPage)] });
    return images.length;
  }

  /** A sidecar of this document that could not be read, until its bytes are kept or the document changes. */
  get unreadableSidecar(): UnreadableSidecar | null {
    return this.unreadable;
  }

  markUnreadableSidecar(sidecar: UnreadableSidecar): void {
    this.unreadable = sidecar;
  }

  forgetUnreadableSidecar(sidecar: UnreadableSidecar): void {
    if (this.unreadable === sidecar) this.unreadable = null;
  }

  clear(): void {
    this.generation++;
    this.unreadable = null;
    const project = newProject();
    this.saved = project;
    this.set(project);
  }

  /** Takes over a project read from its sidecar, as saved. */
  adopt(project: PageProject): void {
    this.generation++;
    this.unreadable = null;
    const adopted = { ...project, pages: project.pages.map(normalizeLoadedOrder) };
    this.saved = adopted;
    this.set(adopted);
  }

  beginSave(): SaveTicket {
    const project = this.current;
    const generation = this.generation;
    return {
      project,
      commit: () => {
        if (generation !== this.generation) return;
        this.saved = project;
        this.set(this.current);
      },
    };
  }

  /** Gives the pages named in the map their new image paths; nothing else changes. */
  relocateImages(paths: ReadonlyMap<string, string> | Record<string, string>): void {
    const map = paths instanceof Map ? paths : new Map(Object.entries(paths));
    if (!this.current.pages.some((p) => map.has(p.id))) return;
    this.set({
      ...this.current,
      pages: this.current.pages.map((p) => (map.has(p.id) ? { ...p, image: map.get(p.id)! } : p)),
    });
  }

  // ---------------------------------------------------------------- one page

  private update(pageId: string, change: PageChange, keepOrder = false): boolean {
    const index = this.current.pages.findIndex((p) => p.id === pageId);
    if (index < 0) throw new Error('no such page: ' + pageId);
    const changed = change({ ...this.current.pages[index] });
    if (changed === null) return false;
    let page = changed;
    // A hand-made order whose items are all gone returns to the geometry's.
    for (const layer of ['panels', 'texts'] as const) {
      if (page.manualOrder[layer] && !orderNamesItem(page, layer)) {
        page = { ...page, manualOrder: { ...page.manualOrder, [layer]: false } };
      }
    }
    if (!keepOrder) page = { ...page, order: computeOrder(page) };
    const pages = this.current.pages.slice();
    pages[index] = page;
    this.set({ ...this.current, pages });
    return true;
  }

  setPageSize(pageId: string, width: number, height: number): void {
    this.update(pageId, (page) => {
      if (page.width === width && page.height === height) return null;
      return withSize(page, width, height);
    });
  }

  applyDetection(pageId: string, detection: DetectResponse, options: DetectionOptions): void {
    const layers = { panels: true, texts: true, ...options.layers };
    const at = this.now().toISOString();
    this.update(pageId, (page) => {
      const scored = (kind: 'panel' | 'text') => (b: { rect: Rect; score: number }): ProjectBox => ({
        id: newId(kind),
        rect: [b.rect[0], b.rect[1], b.rect[2], b.rect[3]],
        source: 'detected',
        score: b.score,
      });
      const kept = dropEdgeStrips(detection.panels.map(scored('panel')), detection.texts.map(scored('text')), detection.width);
      const count =
        (layers.panels ? kept.frames.length : page.panels.length) + (layers.texts ? kept.texts.length : page.texts.length) + page.sfx.length;
      // A page the sidecar reader would refuse is never made.
      if (count > MAX_PAGE_ITEMS) throw new Error('the page ' + tooManyItems(count));
      const sized = withSize(page, detection.width, detection.height);
      // Built member by member so the stamp sits where a read sidecar has it.
      return {
        id: sized.id,
        image: sized.image,
        width: sized.width,
        height: sized.height,
        spread: sized.spread,
        detect: { threshold: options.threshold, checkpoint: options.checkpoint, at },
        panels: layers.panels ? kept.frames : page.panels,
        texts: layers.texts ? kept.texts : page.texts,
        sfx: sized.sfx,
        order: sized.order,
        manualOrder: sized.manualOrder,
      };
    });
  }

  /** The new box's id; null when the page already holds as many items as a page may. */
  addBox(pageId: string, layer: BoxLayer, rect: Rect): string | null {
    const id = newId(layer === 'panels' ? 'panel' : 'text');
    const added = this.update(pageId, (page) =>
      pageItemCount(page) >= MAX_PAGE_ITEMS ? null : { ...page, [layer]: [...page[layer], { id, rect, source: 'manual' }] },
    );
    return added ? id : null;
  }

  /** Moves or resizes a box; its reading goes, since it was read from the old rectangle. */
  updateBox(pageId: string, layer: BoxLayer, boxId: string, rect: Rect): void {
    this.update(pageId, (page) => {
      if (!page[layer].some((b) => b.id === boxId)) return null;
      return {
        ...page,
        [layer]: page[layer].map((b): ProjectBox => {
          if (b.id !== boxId) return b;
          return b.score === undefined ? { id: b.id, rect, source: b.source } : { id: b.id, rect, source: b.source, score: b.score };
        }),
      };
    });
  }

  addSfx(pageId: string, x: number, y: number): string | null {
    if (!Number.isFinite(x) || !Number.isFinite(y)) return null;
    const id = newId('sfx');
    const added = this.update(pageId, (page) => {
      if (pageItemCount(page) >= MAX_PAGE_ITEMS) return null;
      const [cx, cy] = clampToPage(page, x, y);
      return { ...page, sfx: [...page.sfx, { id, x: cx, y: cy }] };
    });
    return added ? id : null;
  }

  moveSfx(pageId: string, labelId: string, x: number, y: number): void {
    this.update(pageId, (page) => {
      const label = page.sfx.find((l) => l.id === labelId);
      if (!label || !Number.isFinite(x) || !Number.isFinite(y)) return null;
      const [cx, cy] = clampToPage(page, x, y);
      if (cx === label.x && cy === label.y) return null;
      return { ...page, sfx: page.sfx.map((l) => (l.id === labelId ? { id: l.id, x: cx, y: cy } : l)) };
    });
  }

  deleteBox(pageId: string, layer: ItemLayer, id: string): void {
    this.update(pageId, (page) => {
      const items: readonly { id: string }[] = page[layer];
      if (!items.some((i) => i.id === id)) return null;
      return { ...page, [layer]: items.filter((i) => i.id !== id) };
    });
  }

  clearLayer(pageId: string, layer: ItemLayer): void {
    this.update(pageId, (page) => (page[layer].length === 0 ? null : { ...page, [layer]: [] }));
  }

  /** Swaps an item with its neighbour in the reading order; false when refused. */
  moveInOrder(pageId: string, layer: OrderLayer, id: string, delta: number): boolean {
    return this.update(pageId, (page) => moveInOrder(page, layer, id, delta), true);
  }

  /** Returns the layer's order to the geometry's ("sfx" is the texts layer). */
  resetOrder(pageId: string, layer: OrderLayer): void {
    const key = layer === 'panels' ? 'panels' : 'texts';
    this.update(pageId, (page) => ({ ...page, manualOrder: { ...page.manualOrder, [key]: false } }));
  }

  /** Stores a reading only against the rectangle it was read from. */
  setOcrText(pageId: string, boxId: string, text: string, rect: Rect): void {
    this.update(
      pageId,
      (page) => {
        const box = page.texts.find((b) => b.id === boxId);
        if (!box || !sameRect(box.rect, rect)) return null;
        return { ...page, texts: page.texts.map((b) => (b.id === boxId ? { ...b, ocrText: text } : b)) };
      },
      true,
    );
  }
}

function withSize(page: ProjectPage, width: number, height: number): ProjectPage {
  const unsized = page.width === 0 && page.height === 0;
  return { ...page, width, height, spread: unsized ? width > height : page.spread };
}

function clampToPage(page: ProjectPage, x: number, y: number): [number, number] {
  if (!(page.width > 0 && page.height > 0)) return [x, y];
  return [Math.min(Math.max(x, 0), page.width), Math.min(Math.max(y, 0), page.height)];
}
