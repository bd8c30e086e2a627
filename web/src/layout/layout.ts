import { getContext, setContext } from 'svelte';

export type Side = 'left' | 'right';

export interface PanelMeta {
  id: string;
  title: string;
  collapsed: boolean;
}

export interface SidebarState {
  visible: boolean;
  width: number;
  panels: string[];
}

/** The layout of one document window; replaced whole on every change, unchanged parts shared. */
export interface LayoutState {
  left: SidebarState;
  right: SidebarState;
  source: { visible: boolean; width: number };
  panels: Record<string, PanelMeta>;
}

export interface LayoutStore {
  load(): LayoutState | null | undefined;
  save(state: LayoutState): void;
}

export interface PanelSpec {
  id: string;
  title: string;
  side: string;
  collapsed?: boolean;
}

export interface LayoutOptions {
  panels: PanelSpec[];
  left?: { visible: boolean; width: number };
  right?: { visible: boolean; width: number };
  source?: { visible: boolean; width: number };
  store?: LayoutStore;
}

export const SIDEBAR_MIN_WIDTH = 140;
export const SIDEBAR_MAX_WIDTH = 480;
export const SIDEBAR_DEFAULT_WIDTH = 240;
export const SOURCE_MIN_WIDTH = 240;
export const SOURCE_DEFAULT_WIDTH = 420;

const sideOf = (side: string): Side => (side === 'left' ? 'left' : 'right');

function defaultState(options: LayoutOptions): LayoutState {
  const panels: Record<string, PanelMeta> = {};
  const left: string[] = [];
  const right: string[] = [];
  for (const spec of options.panels) {
    panels[spec.id] = { id: spec.id, title: spec.title, collapsed: spec.collapsed ?? false };
    (sideOf(spec.side) === 'left' ? left : right).push(spec.id);
  }
  return {
    left: { visible: true, width: SIDEBAR_DEFAULT_WIDTH, ...options.left, panels: left },
    right: { visible: true, width: SIDEBAR_DEFAULT_WIDTH, ...options.right, panels: right },
    source: { visible: false, width: SOURCE_DEFAULT_WIDTH, ...options.source },
    panels,
  };
}

/** The window's layout: sidebars, their panels, the source pane; in memory unless given a store. */
export class LayoutController {
  private current: LayoutState;
  private readonly subscribers: ((state: LayoutState) => void)[] = [];
  private readonly store: LayoutStore | undefined;

  constructor(options: LayoutOptions) {
    this.store = options.store;
    const fallback = defaultState(options);
    const loaded = this.store?.load();
    this.current = loaded ? { ...loaded, source: loaded.source ?? fallback.source } : fallback;
  }

  get state(): LayoutState {
    return this.current;
  }

  subscribe(callback: (state: LayoutState) => void): () => void {
    const entry = (state: LayoutState): void => callback(state);
    this.subscribers.push(entry);
    entry(this.current);
    return () => {
      const at = this.subscribers.indexOf(entry);
      if (at >= 0) this.subscribers.splice(at, 1);
    };
  }

  toggleSidebar(side: Side): void {
    const bar = this.current[side];
    this.commit({ ...this.current, [side]: { ...bar, visible: !bar.visible } });
  }

  showSidebar(side: Side): void {
    const bar = this.current[side];
    if (bar.visible) return;
    this.commit({ ...this.current, [side]: { ...bar, visible: true } });
  }

  setWidth(side: Side, width: number): void {
    const next = Math.min(SIDEBAR_MAX_WIDTH, Math.max(SIDEBAR_MIN_WIDTH, Math.round(width)));
    const bar = this.current[side];
    if (next === bar.width || Number.isNaN(next)) return;
    this.commit({ ...this.current, [side]: { ...bar, width: next } });
  }

  toggleSource(): void {
    const source = this.current.source;
    this.commit({ ...this.current, source: { ...source, visible: !source.visible } });
  }

  showSource(): void {
    if (!this.current.source.visible) this.toggleSource();
  }

  hideSource(): void {
    if (this.current.source.visible) this.toggleSource();
  }

  setSourceWidth(width: number): void {
    const next = Math.max(SOURCE_MIN_WIDTH, Math.round(width));
    const source = this.current.source;
    if (next === source.width || Number.isNaN(next)) return;
    this.commit({ ...this.current, source: { ...source, width: next } });
  }

  togglePanelCollapsed(id: string): void {
    const meta = this.current.panels[id];
    if (!meta) return;
    this.commit({ ...this.current, panels: { ...this.current.panels, [id]: { ...meta, collapsed: !meta.collapsed } } });
  }

  expandPanel(id: string): void {
    const meta = this.current.panels[id];
    if (!meta || !meta.collapsed) return;
    this.commit({ ...this.current, panels: { ...this.current.panels, [id]: { ...meta, collapsed: false } } });
  }

  /** Moves a panel to a position of a side's list; the position counts without the panel itself. */
  movePanel(id: string, side: Side, index: number): void {
    if (!this.current.panels[id]) return;
    const target = sideOf(side);
    const i = this.current[target].panels.indexOf(id);
    let k = Math.trunc(index);
    if (Number.isNaN(k)) k = 0;
    if (i >= 0 && i < k) k -= 1;
    const left = this.current.left.panels.filter((p) => p !== id);
    const right = this.current.right.panels.filter((p) => p !== id);
    const list = target === 'left' ? left : right;
    k = Math.min(list.length, Math.max(0, k));
    list.splice(k, 0, id);
    this.commit({
      ...this.current,
      left: { ...this.current.left, panels: left },
      right: { ...this.current.right, panels: right },
    });
  }

  private commit(next: LayoutState): void {
    this.current = next;
    this.store?.save(next);
    for (const subscriber of [...this.subscribers]) subscriber(next);
  }
}

/** The window's layout, read live by the components inside it. */
export interface LayoutBridge {
  readonly state: LayoutState;
  readonly controller: LayoutController;
}

const LAYOUT_CONTEXT = 'quibbet-layout';

export function provideLayoutBridge(bridge: LayoutBridge): void {
  setContext(LAYOUT_CONTEXT, bridge);
}

export function getLayoutBridge(): LayoutBridge {
  const bridge = getContext<LayoutBridge | undefined>(LAYOUT_CONTEXT);
  if (!bridge) throw new Error('getLayoutBridge() must be used within a layout provider');
  return bridge;
}

/** Where a drop over a panel section of this height, at this offset from its top, puts the panel. */
export function dropMark(offsetY: number, height: number): 'before' | 'after' {
  return offsetY > height / 2 ? 'after' : 'before';
}

/** The width a drag of the resize handle asks for: the right sidebar widens as the pointer goes left. */
export function draggedWidth(side: Side, startWidth: number, startX: number, x: number): number {
  const dx = x - startX;
  return side === 'left' ? startWidth + dx : startWidth - dx;
}
