// Labels and placement of the windows that the web interface opens.

/** "bible-" and the djb2 hash of the path in hexadecimal: one series window per series file path. */
export function seriesWindowLabel(path: string): string {
  let h = 5381;
  for (let i = 0; i < path.length; i++) {
    h = (Math.imul(h, 33) + path.charCodeAt(i)) >>> 0;
  }
  return 'bible-' + h.toString(16);
}

let documentWindowCounter = 0;

/** "quibbet-<ms>-<n>", n counting from 0 in this page. */
export function nextDocumentWindowLabel(now: () => number = Date.now): string {
  return `quibbet-${now()}-${documentWindowCounter++}`;
}

export interface Point {
  x: number;
  y: number;
}

/** Where a window opened from the current one goes: 30 logical pixels right of and below it. */
export function cascadePosition(outerPosition: Point, scaleFactor: number): Point {
  return { x: outerPosition.x / scaleFactor + 30, y: outerPosition.y / scaleFactor + 30 };
}
