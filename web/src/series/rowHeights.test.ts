import { describe, expect, test } from 'vitest';
import { RowHeights } from './rowHeights';

describe('row heights of a list drawn in part', () => {
  // Five rows of 10 px but the third, measured at 30: tops 0, 10, 20, 50, 60; height 70.
  const rows = () => {
    const h = new RowHeights(5, 10);
    h.set(2, 30);
    return h;
  };

  test.each([
    ['the top of the list', 0, 15, [0, 2]],
    ['a stretch inside the tall row', 25, 45, [2, 3]],
    ['a row starting at the bottom edge is out', 0, 20, [0, 2]],
    ['a row ending at the top edge is in', 10, 12, [1, 2]],
    ['beyond both ends', -100, 1000, [0, 5]],
    ['below the last row', 80, 90, [4, 5]],
  ])('rows in view: %s', (_why, top, bottom, expected) => {
    expect(rows().range(top, bottom)).toEqual(expected);
  });

  test('offsets follow the measured heights; unmeasured rows count at the estimate', () => {
    const h = rows();
    expect([h.offsetOf(3), h.total]).toEqual([50, 70]);
    expect(h.set(2, 30)).toBe(false);
    expect(h.set(0, 20)).toBe(true);
    expect([h.offsetOf(1), h.offsetOf(3), h.total]).toEqual([20, 60, 80]);
  });

  test('an empty list has nothing in view', () => {
    expect(new RowHeights(0, 10).range(0, 100)).toEqual([0, 0]);
  });
});
