// @vitest-environment jsdom
import { describe, expect, test } from 'vitest';
import { buildIconSvg, hasIcon, iconNames, iconShapes } from './icons';

describe('icon set', () => {
  test('the fifteen names', () => {
    expect(iconNames().sort()).toEqual([
      'camera', 'chevron-down', 'chevron-left', 'chevron-right', 'chevron-up', 'eye', 'eye-off', 'grip-vertical',
      'images', 'panel-left', 'panel-left-filled', 'panel-right', 'panel-right-filled', 'rotate-cw', 'x',
    ]);
    expect(hasIcon('toString')).toBe(false);
  });

  test('filled panels draw the filled half first, then the plain icon', () => {
    const filled = iconShapes('panel-left-filled');
    expect(filled[0]).toEqual({ kind: 'path', d: 'M9 3H5a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h4z', fill: 'currentColor', stroke: 'none' });
    expect(filled.slice(1)).toEqual(iconShapes('panel-left'));
    expect(iconShapes('chevron-up')).toEqual([{ kind: 'path', d: 'm18 15-6-6-6 6' }]);
  });

  test('unknown names draw the x shapes', () => {
    expect(iconShapes('nope')).toEqual(iconShapes('x'));
  });

  test('built graphics carry the fixed attributes', () => {
    const svg = buildIconSvg(document, 'chevron-down', 3);
    expect(svg.getAttribute('viewBox')).toBe('0 0 24 24');
    expect(svg.getAttribute('stroke-width')).toBe('3');
    expect(svg.getAttribute('aria-hidden')).toBe('true');
    expect(svg.getAttribute('width')).toBeNull();
    expect(svg.querySelector('path')?.getAttribute('d')).toBe('m6 9 6 6 6-6');
  });
});
