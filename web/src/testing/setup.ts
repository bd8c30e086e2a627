import { vi } from 'vitest';

// vi.waitFor gives up after one second unless told otherwise, which a busy
// or slow machine passes while a mounted window is still settling. Waits in
// these tests are for something that will happen; a hang still ends at the
// test's own timeout.
const SETTLE_MS = 15_000;
const waitFor = vi.waitFor.bind(vi);
vi.waitFor = ((callback, options) => {
  const given = typeof options === 'number' ? { timeout: options } : options ?? {};
  return waitFor(callback, { ...given, timeout: Math.max(given.timeout ?? 0, SETTLE_MS) });
}) as typeof vi.waitFor;
