import { afterEach, describe, expect, test, vi } from 'vitest';
import { afterNextFrame } from './afterFrame';

afterEach(() => vi.useRealTimers());

function fakeWindow(frames: 'none' | 'never' | 'soon'): Window {
  return {
    setTimeout: (f: () => void, ms: number) => setTimeout(f, ms),
    clearTimeout: (id: ReturnType<typeof setTimeout>) => clearTimeout(id),
    ...(frames === 'none' ? {} : { requestAnimationFrame: (f: () => void) => (frames === 'soon' ? setTimeout(f, 5) : 0) }),
  } as unknown as Window;
}

describe('afterNextFrame', () => {
  test.each([
    ['a page without frames: at once', 'none', 0],
    ['frames come: after the second one, well before the limit', 'soon', 10],
    ['no frame ever comes: at the limit', 'never', 500],
  ] as const)('%s', async (_, frames, expected) => {
    vi.useFakeTimers();
    let done = false;
    void afterNextFrame(fakeWindow(frames), 500).then(() => (done = true));
    await vi.advanceTimersByTimeAsync(Math.max(expected - 1, 0));
    if (expected > 0) expect(done).toBe(false);
    await vi.advanceTimersByTimeAsync(2);
    await vi.waitFor(() => expect(done).toBe(true));
  });
});
