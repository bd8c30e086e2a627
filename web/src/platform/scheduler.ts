// The page's timers and clock, in the one shape every part that waits takes,
// so that tests can move them on by hand.

export interface Scheduler {
  /** Runs the action once after the delay; answers a function that cancels it. */
  schedule(action: () => void, ms: number): () => void;
  /** Milliseconds; the page's own scheduler reads the time of day (`Date.now()`). */
  now(): number;
}

/** The page's own timers, and the time of day for its clock. */
export const pageScheduler: Scheduler = {
  schedule(action, ms) {
    const timer = setTimeout(action, ms);
    return () => clearTimeout(timer);
  },
  now: () => Date.now(),
};
