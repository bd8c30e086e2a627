import { describe, expect, it } from 'vitest';
import { connectorPath, handleAt, interpolateFrame, loupeFrame, markerRadius, markerUnit, resizeRect, stepperPlacement, type LineGeometry } from './geometry';

describe('marks and handles', () => {
  it.each([
    [4000, 10, 70],
    [400, 1.5, 10.5],
    [100, 1.5, 10.5],
  ])('a page %i wide has u = %f and a marker reach of %f', (width, u, reach) => {
    expect(markerUnit(width)).toBe(u);
    expect(markerRadius(width)).toBe(reach);
  });

  it('finds the first handle within the tolerance, in handle order', () => {
    expect(handleAt([0, 0, 10, 10], { x: 4, y: 1 }, 5)).toBe('nw');
    expect(handleAt([0, 0, 100, 100], { x: 58, y: 2 }, 8)).toBe('n');
    expect(handleAt([0, 0, 100, 100], { x: 50, y: 50 }, 8)).toBeNull();
    expect(resizeRect([10, 10, 50, 50], 'se', -60, 5)).toEqual([-10, 10, 10, 55]);
  });
});

describe('order stepper placement', () => {
  const page = { width: 1000, height: 1500 };
  const u = 2.5; // half-width 15, offset 23.75

  it('goes left of the item when it fits, else right, else clamped inside the page', () => {
    expect(stepperPlacement(200, 300, 400, u, page).cx).toBe(176.25);
    expect(stepperPlacement(0, 300, 400, u, page).cx).toBe(323.75);
    const narrow = stepperPlacement(5, 995, 400, u, page);
    expect(narrow.cx).toBe(15);
  });

  it('keeps its height inside the page and puts the buttons 11u from the middle', () => {
    const top = stepperPlacement(200, 300, 0, u, page);
    expect(top.cy).toBe(42.5);
    expect([top.earlierY, top.laterY]).toEqual([15, 70]);
    expect(stepperPlacement(200, 300, 1500, u, page).cy).toBe(1457.5);
  });
});

describe('loupe frame', () => {
  const page = { width: 1000, height: 1500 };
  const stage = { left: 100, top: 50, width: 400 }; // s = 0.4
  const area = { left: 100, top: 50, width: 400, height: 600 };

  it('magnifies a small balloon at most 2 times around its centre, inside the page area', () => {
    const g = loupeFrame([400, 400, 500, 500], page, stage, area)!;
    expect(g.target.scale).toBeCloseTo(0.8);
    // Crop 375..525: 150 page pixels, 120 screen pixels at 0.8.
    expect(g.target.width).toBeCloseTo(120);
    // The box's centre (450) stays where it is on screen: 100 + 450 * 0.4 = 280.
    expect(g.target.left + (450 - 375) * 0.8).toBeCloseTo(280);
    expect(g.target.offsetX).toBeCloseTo(-375 * 0.8);
    expect(g.start).toMatchObject({ left: 100 + 375 * 0.4, scale: 0.4 });
  });

  it('shows no loupe for a balloon that could be magnified less than 1.2 times', () => {
    expect(loupeFrame([100, 100, 800, 800], page, stage, area)).toBeNull();
  });

  it('shows no loupe for a crop without width or height, and none for a page without width', () => {
    expect(loupeFrame([300, 300, 300, 400], page, stage, area)).toBeNull();
    expect(loupeFrame([1100, 100, 1200, 200], page, stage, area)).toBeNull();
    expect(loupeFrame([10, 10, 50, 50], { width: 0, height: 0 }, stage, area)).toBeNull();
  });

  it('is moved to lie inside the page area near its edge', () => {
    const g = loupeFrame([940, 10, 990, 60], page, stage, area)!;
    expect(g.target.left + g.target.width).toBeCloseTo(500);
    expect(g.target.top).toBe(50);
  });

  it('grows along the ease-out curve', () => {
    const from = { left: 0, top: 0, width: 10, height: 10, scale: 1, offsetX: 0, offsetY: 0 };
    const to = { left: 100, top: 0, width: 20, height: 20, scale: 2, offsetX: -50, offsetY: 0 };
    expect(interpolateFrame(from, to, 0.5).left).toBeCloseTo(87.5);
    expect(interpolateFrame(from, to, 1)).toEqual(to);
  });
});

describe('connector', () => {
  const anchor = { left: 100, top: 200, width: 50, height: 40 };
  const line = (top: number, bottom: number): LineGeometry => ({ band: { top, bottom }, window: { left: 500, top: 100, bottom: 700 } });

  it('ends at the middle of the visible part of the line, with a curve of rounded numbers', () => {
    const c = connectorPath(anchor, line(300, 320))!;
    expect(c.path).toBe('M150 220C325 220 325 310 500 310');
    expect(c.bar).toEqual({ top: 300, bottom: 320 });
    expect(connectorPath(anchor, line(80, 120))!.bar).toEqual({ top: 100, bottom: 120 });
    expect(connectorPath({ ...anchor, left: 100.04 }, line(300, 321))!.path).toBe('M150 220C325 220 325 310.5 500 310.5');
  });

  it.each([
    [line(20, 60), 'above', 108],
    [line(720, 740), 'below', 692],
  ] as const)('a line scrolled out of view ends 8 pixels inside the editor, marked %s', (geometry, mark, end) => {
    const c = connectorPath(anchor, geometry)!;
    expect(c.offscreen).toBe(mark);
    expect(c.endY).toBe(end);
    expect(c.bar).toBeNull();
  });

  it('draws nothing for values that are not finite or an editor without height', () => {
    expect(connectorPath({ ...anchor, top: NaN }, line(300, 320))).toBeNull();
    expect(connectorPath(anchor, { band: { top: 0, bottom: 10 }, window: { left: 500, top: 100, bottom: 100 } })).toBeNull();
  });
});
