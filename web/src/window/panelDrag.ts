/** The panel being dragged in this window, if any (one drag at a time). */
let dragging: string | null = null;

export const panelDrag = {
  get current(): string | null {
    return dragging;
  },
  start(id: string): void {
    dragging = id;
  },
  clear(): void {
    dragging = null;
  },
};
