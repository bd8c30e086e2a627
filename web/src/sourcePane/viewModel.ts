// What the source pane shows beyond the project (the page, layers,
// selection, the gesture in progress, health and reading progress) and
// every operation of the pane, carried out through the project session.
// Plain code without the page's screen size: coordinates are page pixels.
import type { HealthReport, InferenceClient } from '../project/inference';
import { errorMessage, MAX_PAGE_ITEMS, pageItemCount, type ProjectBox, type ProjectPage, type Rect, type SfxLabel } from '../project/project';
import type { BoxLayer, ItemLayer, ProjectSession } from '../project/session';
import {
  boxAt,
  clampThreshold,
  DEFAULT_THRESHOLD,
  DRAG_THRESHOLD,
  handleAt,
  markerRadius,
  normalizeRect,
  resizeRect,
  sfxNear,
  SMALLEST_BOX,
  type Handle,
} from './geometry';

export type Layer = ItemLayer;
export type Health = 'unknown' | 'connected' | 'down';

export type SourceDrag =
  | { kind: 'create'; originX: number; originY: number; rect: Rect; moved: boolean }
  | { kind: 'move'; boxId: string; startRect: Rect; originX: number; originY: number; rect: Rect; moved: boolean }
  | { kind: 'resize'; boxId: string; handle: Handle; startRect: Rect; originX: number; originY: number; rect: Rect; moved: boolean }
  | { kind: 'place'; originX: number; originY: number; x: number; y: number; moved: boolean }
  | { kind: 'move-sfx'; sfxId: string; originX: number; originY: number; startX: number; startY: number; x: number; y: number; moved: boolean };

export interface ImportProgress {
  name: string;
  done: number;
  total: number | null;
}

export interface SweepProgress {
  phase: 'detect' | 'ocr';
  page: number;
  done: number;
  total: number;
}

export interface SourceViewState {
  pageIndex: number;
  health: Health;
  activeLayer: Layer;
  showPanels: boolean;
  showTexts: boolean;
  showSfx: boolean;
  previewText: boolean;
  loupe: boolean;
  selectedBoxId: string | null;
  hoveredBoxId: string | null;
  pointerOnPage: boolean;
  threshold: number;
  detecting: boolean;
  ocring: boolean;
  ocringBoxes: string[];
  drag: SourceDrag | null;
  lastError: string | null;
  healthInfo?: HealthReport;
  healthError?: string;
  importing?: ImportProgress;
  sweep?: SweepProgress;
}

export interface ImportHandle {
  report(progress: { done: number; total: number | null }): void;
  end(): void;
}

export const LAYER_SHOW_KEYS = { panels: 'showPanels', texts: 'showTexts', sfx: 'showSfx' } as const;
export const LAYER_FALLBACK_ORDER: readonly Layer[] = ['texts', 'panels', 'sfx'];
export const NO_REMEDY = 'Detection/OCR are unavailable.';

export function initialSourceViewState(): SourceViewState {
  return {
    pageIndex: 0,
    health: 'unknown',
    activeLayer: 'texts',
    showPanels: true,
    showTexts: true,
    showSfx: true,
    previewText: false,
    loupe: false,
    selectedBoxId: null,
    hoveredBoxId: null,
    pointerOnPage: false,
    threshold: DEFAULT_THRESHOLD,
    detecting: false,
    ocring: false,
    ocringBoxes: [],
    drag: null,
    lastError: null,
  };
}

type Optional = 'healthInfo' | 'healthError' | 'importing' | 'sweep';
type StateChange = Partial<Omit<SourceViewState, Optional>> & { [K in Optional]?: SourceViewState[K] | null };

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null;

/** The detector's checkpoint name of a health answer, or "unknown". */
export function detectorCheckpoint(report: HealthReport | undefined): string {
  const d = report?.detector;
  return isRecord(d) && typeof d.checkpoint === 'string' ? d.checkpoint : 'unknown';
}

const loaded = (status: unknown): boolean => isRecord(status) && status.loaded === true;

const itemsOf = (page: ProjectPage, layer: Layer): readonly { id: string }[] => page[layer];

/** Why a box drawn or a label placed on a full page is not there. */
export const pageFullRefusal = (pageNumber: number, item: 'box' | 'label'): string =>
  `Page ${pageNumber} already holds ${MAX_PAGE_ITEMS} boxes and labels, the most a page may hold, so the new ${item} was not added.`;

/** The reading-failure and health texts: an error's message, anything else as text. */
const messageOf = (e: unknown): string => errorMessage(e);

export class SourceViewModel {
  private current: SourceViewState = initialSourceViewState();
  private readonly session: ProjectSession;
  private readonly inference: InferenceClient;
  private readonly listeners: ((state: SourceViewState) => void)[] = [];
  private readonly failed = new Set<string>();
  private warmupTried = false;
  private sweeping = false;
  private destroyed = false;
  private importGeneration = 0;
  /** The last word on the status line about an item refused. */
  private refusal: string | null = null;
  private readonly unsubscribe: () => void;

  constructor(options: { session: ProjectSession; inference: InferenceClient }) {
    this.session = options.session;
    this.inference = options.inference;
    this.unsubscribe = this.session.subscribe(() => this.projectChanged());
  }

  // ---------------------------------------------------------------- reading

  get state(): SourceViewState {
    return this.current;
  }

  get page(): ProjectPage | null {
    return this.session.project.pages[this.current.pageIndex] ?? null;
  }

  get pageCount(): number {
    return this.session.project.pages.length;
  }

  get selectedTextBox(): ProjectBox | null {
    const page = this.page;
    if (!page || this.current.activeLayer !== 'texts') return null;
    return page.texts.find((b) => b.id === this.current.selectedBoxId) ?? null;
  }

  get selectedSfx(): SfxLabel | null {
    const page = this.page;
    if (!page || this.current.activeLayer !== 'sfx') return null;
    return page.sfx.find((l) => l.id === this.current.selectedBoxId) ?? null;
  }

  get remedy(): string {
    return this.inference.remedy ?? NO_REMEDY;
  }

  get orderIsManual(): boolean {
    const page = this.page;
    if (!page) return false;
    return page.manualOrder[this.current.activeLayer === 'panels' ? 'panels' : 'texts'];
  }

  get readingPages(): boolean {
    if (this.sweeping) return true;
    if (this.current.health === 'down') return false;
    return this.session.project.pages.some((p) => this.needsReading(p));
  }

  layerVisible(layer: Layer): boolean {
    return this.current[LAYER_SHOW_KEYS[layer]];
  }

  // ---------------------------------------------------------------- state

  subscribe(listener: (state: SourceViewState) => void): () => void {
    this.listeners.push(listener);
    listener(this.current);
    return () => {
      const at = this.listeners.indexOf(listener);
      if (at >= 0) this.listeners.splice(at, 1);
    };
  }

  destroy(): void {
    this.destroyed = true;
    this.unsubscribe();
    this.listeners.length = 0;
  }

  private set(change: StateChange): void {
    const next = { ...this.current } as Record<string, unknown>;
    for (const [key, value] of Object.entries(change)) {
      if (value === null && (key === 'healthInfo' || key === 'healthError' || key === 'importing' || key === 'sweep')) delete next[key];
      else next[key] = value;
    }
    this.current = next as unknown as SourceViewState;
    this.publish();
  }

  private publish(): void {
    for (const listener of [...this.listeners]) listener(this.current);
  }

  private projectChanged(): void {
    const pages = this.session.project.pages;
    const pageIndex = Math.min(this.current.pageIndex, Math.max(0, pages.length - 1));
    const page = pages[pageIndex];
    const selected = this.current.selectedBoxId;
    const keep = selected !== null && page !== undefined && itemsOf(page, this.current.activeLayer).some((i) => i.id === selected);
    const selectedBoxId = keep ? selected : null;
    if (pageIndex !== this.current.pageIndex || selectedBoxId !== selected) this.set({ pageIndex, selectedBoxId });
    else this.publish();
  }

  // ---------------------------------------------------------------- pages and layers

  goToPage(n: number): void {
    const count = this.pageCount;
    let index = Math.trunc(n);
    if (!Number.isFinite(index)) index = 0;
    index = Math.min(Math.max(index, 0), Math.max(0, count - 1));
    if (index === this.current.pageIndex) return;
    this.set({ pageIndex: index, selectedBoxId: null, hoveredBoxId: null, drag: null });
  }

  nextPage(): void {
    this.goToPage(this.current.pageIndex + 1);
  }

  previousPage(): void {
    this.goToPage(this.current.pageIndex - 1);
  }

  setActiveLayer(layer: Layer): void {
    if (this.current.activeLayer === layer && this.layerVisible(layer)) return;
    this.set({ activeLayer: layer, [LAYER_SHOW_KEYS[layer]]: true, selectedBoxId: null, drag: null });
  }

  toggleLayer(layer: Layer): void {
    const key = LAYER_SHOW_KEYS[layer];
    const shown = this.current[key];
    if (!shown || layer !== this.current.activeLayer) {
      this.set({ [key]: !shown });
      return;
    }
    const others = LAYER_FALLBACK_ORDER.filter((l) => l !== layer);
    const next = others.find((l) => this.layerVisible(l)) ?? others[0];
    this.set({ [key]: false, [LAYER_SHOW_KEYS[next]]: true, activeLayer: next, selectedBoxId: null, drag: null });
  }

  togglePreviewText(): void {
    this.set({ previewText: !this.current.previewText });
  }

  toggleLoupe(): void {
    this.set({ loupe: !this.current.loupe });
  }

  setThreshold(value: number): void {
    if (!Number.isFinite(value)) return;
    const threshold = clampThreshold(value);
    if (threshold !== this.current.threshold) this.set({ threshold });
  }

  // ---------------------------------------------------------------- selection and editing

  select(id: string | null): void {
    if (id !== this.current.selectedBoxId) this.set({ selectedBoxId: id });
  }

  deleteSelected(): void {
    const page = this.page;
    const id = this.current.selectedBoxId;
    if (page && id !== null) this.session.deleteBox(page.id, this.current.activeLayer, id);
  }

  clearActiveLayer(): void {
    const page = this.page;
    if (page) this.session.clearLayer(page.id, this.current.activeLayer);
  }

  moveSelectedInOrder(delta: number): boolean {
    const page = this.page;
    const id = this.current.selectedBoxId;
    if (!page || id === null) return false;
    return this.session.moveInOrder(page.id, this.current.activeLayer, id, delta);
  }

  resetActiveLayerOrder(): void {
    const page = this.page;
    if (page) this.session.resetOrder(page.id, this.current.activeLayer);
  }

  escape(): void {
    if (this.current.drag) this.set({ drag: null });
    else if (this.current.selectedBoxId !== null) this.set({ selectedBoxId: null });
  }

  /** Ends a gesture that lost its pointer (capture lost, pointer cancelled) without applying it. */
  cancelGesture(): void {
    if (this.current.drag) this.set({ drag: null });
  }

  // ---------------------------------------------------------------- gestures

  pointerDown(x: number, y: number, tolerance: number): void {
    const page = this.page;
    if (!page) return;
    const layer = this.current.activeLayer;
    const point = { x, y };
    if (layer === 'sfx') {
      const label = sfxNear(page.sfx, point, Math.max(markerRadius(page.width), tolerance));
      if (label) {
        this.set({
          selectedBoxId: label.id,
          drag: { kind: 'move-sfx', sfxId: label.id, originX: x, originY: y, startX: label.x, startY: label.y, x: label.x, y: label.y, moved: false },
        });
      } else {
        this.set({ drag: { kind: 'place', originX: x, originY: y, x, y, moved: false } });
      }
      return;
    }
    const boxes = page[layer];
    const selected = boxes.find((b) => b.id === this.current.selectedBoxId);
    const handle = selected ? handleAt(selected.rect, point, tolerance) : null;
    if (selected && handle) {
      this.set({
        drag: { kind: 'resize', boxId: selected.id, handle, startRect: selected.rect, originX: x, originY: y, rect: selected.rect, moved: false },
      });
      return;
    }
    const hit = boxAt(boxes, point);
    if (hit) {
      this.set({
        selectedBoxId: hit.id,
        drag: { kind: 'move', boxId: hit.id, startRect: hit.rect, originX: x, originY: y, rect: hit.rect, moved: false },
      });
      return;
    }
    this.set({ drag: { kind: 'create', originX: x, originY: y, rect: [x, y, x, y], moved: false } });
  }

  pointerMove(x: number, y: number): void {
    const drag = this.current.drag;
    if (!drag) return;
    const dx = x - drag.originX;
    const dy = y - drag.originY;
    const moved = drag.moved || Math.abs(dx) > DRAG_THRESHOLD || Math.abs(dy) > DRAG_THRESHOLD;
    let next: SourceDrag;
    switch (drag.kind) {
      case 'place':
        next = { ...drag, x, y, moved };
        break;
      case 'move-sfx':
        next = { ...drag, x: drag.startX + dx, y: drag.startY + dy, moved };
        break;
      case 'create':
        next = { ...drag, rect: normalizeRect([drag.originX, drag.originY, x, y]), moved };
        break;
      case 'move': {
        const r = drag.startRect;
        next = { ...drag, rect: [r[0] + dx, r[1] + dy, r[2] + dx, r[3] + dy], moved };
        break;
      }
      case 'resize':
        next = { ...drag, rect: resizeRect(drag.startRect, drag.handle, dx, dy), moved };
        break;
    }
    this.set({ drag: next });
  }

  pointerUp(): void {
    const drag = this.current.drag;
    if (!drag) return;
    const page = this.page;
    if (!page) {
      this.set({ drag: null });
      return;
    }
    const layer = this.current.activeLayer;
    if (drag.kind === 'place') {
      const id = this.session.addSfx(page.id, drag.x, drag.y);
      this.set({ drag: null, selectedBoxId: id });
      this.reportAdded(page, id, 'label');
      return;
    }
    if (drag.kind === 'move-sfx') {
      this.set({ drag: null });
      if (drag.moved) this.session.moveSfx(page.id, drag.sfxId, drag.x, drag.y);
      return;
    }
    if (layer === 'sfx') {
      this.set({ drag: null });
      return;
    }
    if (drag.kind === 'create') {
      const r = drag.rect;
      if (drag.moved && r[2] - r[0] >= SMALLEST_BOX && r[3] - r[1] >= SMALLEST_BOX) {
        this.set({ drag: null });
        const id = this.session.addBox(page.id, layer, r);
        this.set({ selectedBoxId: id });
        this.reportAdded(page, id, 'box');
        if (layer === 'texts' && id !== null) void this.ocrBox(page.id, id);
      } else {
        this.set({ drag: null, selectedBoxId: null });
      }
      return;
    }
    this.set({ drag: null });
    if (drag.moved) {
      this.session.updateBox(page.id, layer as BoxLayer, drag.boxId, normalizeRect(drag.rect));
      if (layer === 'texts') void this.ocrBox(page.id, drag.boxId);
    }
  }

  /** Says so on the status line when a full page refused a new item; the next item added takes the word back. */
  private reportAdded(page: ProjectPage, id: string | null, item: 'box' | 'label'): void {
    if (id === null) {
      if (pageItemCount(page) < MAX_PAGE_ITEMS) return;
      this.refusal = pageFullRefusal(this.current.pageIndex + 1, item);
      this.set({ lastError: this.refusal });
    } else if (this.refusal !== null && this.current.lastError === this.refusal) {
      this.set({ lastError: null });
    }
  }

  hoverAt(x: number, y: number, tolerance: number): void {
    const page = this.page;
    if (!page || this.current.drag) return;
    let hovered: string | null = null;
    if (this.current.activeLayer !== 'panels') {
      const point = { x, y };
      if (this.current.showSfx) hovered = sfxNear(page.sfx, point, Math.max(markerRadius(page.width), tolerance))?.id ?? null;
      if (hovered === null && this.current.showTexts) hovered = boxAt(page.texts, point)?.id ?? null;
    }
    if (hovered !== this.current.hoveredBoxId || !this.current.pointerOnPage) {
      this.set({ hoveredBoxId: hovered, pointerOnPage: true });
    }
  }

  hoverEnd(): void {
    if (this.current.hoveredBoxId !== null || this.current.pointerOnPage) this.set({ hoveredBoxId: null, pointerOnPage: false });
  }

  // ---------------------------------------------------------------- health

  async refreshHealth(): Promise<void> {
    let report: HealthReport;
    try {
      report = await this.inference.health();
    } catch (e) {
      this.set({ health: 'down', healthInfo: null, healthError: messageOf(e) });
      return;
    }
    this.set({ health: 'connected', healthInfo: report, healthError: null });
    this.warmUp(report);
  }

  private warmUp(report: HealthReport): void {
    if (this.warmupTried || !this.inference.warmup) return;
    if (loaded(report.detector) && loaded(report.ocr)) return;
    if (this.pageCount === 0) return;
    this.warmupTried = true;
    this.inference.warmup().catch((e: unknown) => this.set({ lastError: 'Model warm-up failed: ' + messageOf(e) }));
  }

  // ---------------------------------------------------------------- reading

  private unreadBoxes(page: ProjectPage): ProjectBox[] {
    const busy = this.current.ocringBoxes;
    return page.texts.filter((b) => b.ocrText === undefined && !busy.includes(b.id));
  }

  private needsReading(page: ProjectPage): boolean {
    if (this.failed.has(page.id)) return false;
    return !page.detect || this.unreadBoxes(page).length > 0;
  }

  private findPage(id: string): ProjectPage | null {
    return this.session.project.pages.find((p) => p.id === id) ?? null;
  }

  private async detectAndApply(page: ProjectPage, layers?: { panels?: boolean; texts?: boolean }): Promise<void> {
    const threshold = this.current.threshold;
    const response = await this.inference.detect(page.image, { threshold });
    this.session.applyDetection(page.id, response, {
      threshold,
      checkpoint: detectorCheckpoint(this.current.healthInfo),
      // The session counts a key it is not given as chosen; a layer this call does not name must stay as it is.
      ...(layers ? { layers: { panels: layers.panels === true, texts: layers.texts === true } } : {}),
    });
  }

  async detectPage(layers?: { panels?: boolean; texts?: boolean }): Promise<void> {
    const page = this.page;
    if (!page || this.current.detecting) return;
    this.failed.delete(page.id);
    this.set({ detecting: true, lastError: null });
    try {
      await this.detectAndApply(page, layers);
    } catch (e) {
      this.set({ lastError: 'Detect failed: ' + messageOf(e) });
    }
    this.set({ detecting: false });
    void this.sweep();
  }

  async redetectActiveLayer(): Promise<void> {
    const layer = this.current.activeLayer;
    if (layer === 'sfx') return;
    await this.detectPage(layer === 'panels' ? { panels: true } : { texts: true });
  }

  private pickPage(): ProjectPage | null {
    if (this.destroyed) return null;
    const shown = this.page;
    if (shown && this.needsReading(shown)) return shown;
    return this.session.project.pages.find((p) => this.needsReading(p)) ?? null;
  }

  async sweep(): Promise<void> {
    if (this.sweeping || this.current.health !== 'connected' || !this.session.project.pages.some((p) => this.needsReading(p))) return;
    this.sweeping = true;
    this.set({ lastError: null });
    try {
      for (let done = 0; ; done++) {
        const page = this.pickPage();
        if (!page) break;
        const pages = this.session.project.pages;
        const index = pages.indexOf(page);
        const total = done + pages.filter((p) => this.needsReading(p)).length;
        try {
          if (!page.detect) {
            this.set({ detecting: true, sweep: { phase: 'detect', page: index, done, total } });
            await this.detectAndApply(page);
            this.set({ detecting: false });
          }
          const again = this.findPage(page.id);
          if (again && this.unreadBoxes(again).length > 0) {
            this.set({ ocring: true, sweep: { phase: 'ocr', page: index, done, total } });
            await this.readUnread(again);
            this.set({ ocring: false });
          }
        } catch (e) {
          if (!this.findPage(page.id)) {
            this.set({ detecting: false, ocring: false });
            continue;
          }
          this.failed.add(page.id);
          this.set({ detecting: false, ocring: false, lastError: 'Reading ' + page.image + ' failed: ' + messageOf(e) });
        }
      }
    } finally {
      this.sweeping = false;
      this.set({ detecting: false, ocring: false, sweep: null });
    }
  }

  private async readUnread(page: ProjectPage): Promise<void> {
    const boxes = this.unreadBoxes(page);
    if (boxes.length === 0) return;
    const rects = boxes.map((b): Rect => [b.rect[0], b.rect[1], b.rect[2], b.rect[3]]);
    const texts = await this.inference.ocr(page.image, rects);
    boxes.forEach((box, i) => {
      if (i < texts.length) this.session.setOcrText(page.id, box.id, texts[i], rects[i]);
    });
  }

  async ocrBox(pageId: string, boxId: string): Promise<void> {
    if (this.current.health !== 'connected') return;
    const page = this.findPage(pageId);
    const box = page?.texts.find((b) => b.id === boxId);
    if (!page || !box || box.ocrText !== undefined || this.current.ocringBoxes.includes(boxId)) return;
    this.set({ ocringBoxes: [...this.current.ocringBoxes, boxId], lastError: null });
    const sent: Rect = [box.rect[0], box.rect[1], box.rect[2], box.rect[3]];
    let due = false;
    try {
      const texts = await this.inference.ocr(page.image, [sent]);
      if (texts.length > 0) this.session.setOcrText(pageId, boxId, texts[0], sent);
      const now = this.findPage(pageId)?.texts.find((b) => b.id === boxId);
      due = now !== undefined && now.ocrText === undefined && now.rect.some((v, i) => v !== sent[i]);
    } catch (e) {
      this.set({ lastError: 'OCR failed: ' + messageOf(e) });
    }
    this.set({ ocringBoxes: this.current.ocringBoxes.filter((id) => id !== boxId) });
    if (due) await this.ocrBox(pageId, boxId);
  }

  // ---------------------------------------------------------------- import progress

  beginImport(name: string): ImportHandle {
    const generation = ++this.importGeneration;
    this.set({ importing: { name, done: 0, total: null } });
    const live = (): boolean => generation === this.importGeneration && this.current.importing !== undefined;
    return {
      report: ({ done, total }) => {
        if (live()) this.set({ importing: { name: this.current.importing!.name, done, total } });
      },
      end: () => {
        if (!live()) return;
        this.importGeneration++;
        this.set({ importing: null });
      },
    };
  }

  abandonImport(): void {
    this.importGeneration++;
    if (this.current.importing) this.set({ importing: null });
  }
}
