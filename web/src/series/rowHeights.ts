// The heights of a long list's rows, measured where drawn and estimated
// elsewhere, and which rows meet a stretch of the list: what a list that
// draws only the rows in view needs to know.

export class RowHeights {
  private readonly heights: Float64Array;
  // offsets[i] is the top of row i; offsets[count] the list's height.
  private readonly offsets: Float64Array;
  private stale = true;

  constructor(
    readonly count: number,
    estimate: number,
  ) {
    this.heights = new Float64Array(count).fill(estimate);
    this.offsets = new Float64Array(count + 1);
  }

  /** Records a measured height; true when it differed. */
  set(index: number, height: number): boolean {
    if (index < 0 || index >= this.count || !(height >= 0) || this.heights[index] === height) return false;
    this.heights[index] = height;
    this.stale = true;
    return true;
  }

  offsetOf(index: number): number {
    this.update();
    return this.offsets[Math.max(0, Math.min(this.count, index))];
  }

  get total(): number {
    return this.offsetOf(this.count);
  }

  /** The rows [start, end) that meet the stretch from `top` to `bottom`. */
  range(top: number, bottom: number): [number, number] {
    this.update();
    const start = Math.max(0, this.lastAtOrBefore(top));
    let end = this.lastAtOrBefore(bottom) + 1;
    // A row that begins exactly at the bottom edge is out of view.
    if (end > start + 1 && this.offsets[end - 1] >= bottom) end--;
    return [start, Math.min(this.count, Math.max(start, end))];
  }

  // The last row whose top is at or above y (-1 for none, count - 1 past the end).
  private lastAtOrBefore(y: number): number {
    if (this.count === 0) return -1;
    let lo = 0;
    let hi = this.count - 1;
    if (this.offsets[0] > y) return -1;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (this.offsets[mid] <= y) lo = mid;
      else hi = mid - 1;
    }
    return lo;
  }

  private update(): void {
    if (!this.stale) return;
    let at = 0;
    for (let i = 0; i < this.count; i++) {
      this.offsets[i] = at;
      at += this.heights[i];
    }
    this.offsets[this.count] = at;
    this.stale = false;
  }
}
