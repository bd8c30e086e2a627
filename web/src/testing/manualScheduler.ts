// A clock for tests: its timers run only when the test moves it on.
import type { Scheduler } from '../platform/scheduler';

export const flushPromises = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

/** Timers and a clock (the shape every scheduler of the page takes), moved on by hand. */
export class ManualScheduler implements Scheduler {
  time = 0;
  private timers: { at: number; run: () => void; live: boolean }[] = [];
  now() {
    return this.time;
  }
  /** How many timers wait to run. */
  get pending() {
    return this.timers.filter((t) => t.live).length;
  }
  schedule(run: () => void, ms: number) {
    const timer = { at: this.time + ms, run, live: true };
    this.timers.push(timer);
    return () => {
      timer.live = false;
    };
  }
  /** Runs the timers due within `ms`, each at its own time, letting the promises it starts settle after each. */
  async advance(ms: number) {
    const end = this.time + ms;
    for (;;) {
      const next = this.timers.filter((t) => t.live && t.at <= end).sort((a, b) => a.at - b.at)[0];
      if (!next) break;
      this.time = next.at;
      next.live = false;
      next.run();
      await flushPromises();
    }
    this.time = end;
    await flushPromises();
  }
}
