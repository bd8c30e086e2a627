// When a window's first frame is on screen, so that work it does not need
// can wait for it.

/** Frames may never come to a window that is not shown: this much wait is enough. */
export const FRAME_WAIT_LIMIT_MS = 500;

/**
 * Resolves once the next frame has been rendered and the tasks queued while
 * it was made have had their turn (it waits for the frame after it), or
 * after `limitMs` when no frame comes; at once where the page has no frames.
 */
export function afterNextFrame(win: Window = window, limitMs = FRAME_WAIT_LIMIT_MS): Promise<void> {
  return new Promise((resolve) => {
    if (typeof win.requestAnimationFrame !== 'function') {
      resolve();
      return;
    }
    const timer = win.setTimeout(resolve, limitMs);
    // rAF callbacks run before their frame is rendered; a message posted in
    // the second one runs after the second frame, behind anything the first
    // frame's callbacks posted.
    win.requestAnimationFrame(() => win.requestAnimationFrame(() => {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => {
        channel.port1.close();
        win.clearTimeout(timer);
        resolve();
      };
      channel.port2.postMessage(null);
    }));
  });
}
