// @vitest-environment jsdom
import { afterEach, expect, test, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import Icon from './Icon.svelte';

const mounted: Record<string, unknown>[] = [];
afterEach(() => {
  mounted.splice(0).forEach((c) => unmount(c));
  document.body.replaceChildren();
});

test('draws the named icon at its size', () => {
  mounted.push(mount(Icon, { target: document.body, props: { name: 'chevron-up', size: 20 } }));
  flushSync();
  const svg = document.body.querySelector('svg')!;
  expect([svg.getAttribute('width'), svg.getAttribute('stroke-width'), svg.getAttribute('data-icon')]).toEqual(['20', '2', 'chevron-up']);
  expect(svg.hasAttribute('data-icon-missing')).toBe(false);
  expect(svg.querySelector('path')?.getAttribute('d')).toBe('m18 15-6-6-6 6');
});

test('an unknown name draws "x", is marked and logged', () => {
  const error = vi.spyOn(console, 'error').mockImplementation(() => {});
  mounted.push(mount(Icon, { target: document.body, props: { name: 'nope' } }));
  flushSync();
  const svg = document.body.querySelector('svg')!;
  expect(svg.getAttribute('data-icon-missing')).toBe('');
  expect(svg.querySelectorAll('path').length).toBe(2);
  expect(error).toHaveBeenCalledWith('Icon: no icon named "nope"');
  error.mockRestore();
});
