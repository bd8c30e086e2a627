import { describe, expect, test } from 'vitest';
import { draggedWidth, dropMark, LayoutController, type LayoutState } from './layout';

const WINDOW_PANELS = [
  { id: 'origins', title: 'Origins', side: 'right' },
  { id: 'styles', title: 'Styles', side: 'right' },
  { id: 'find', title: 'Find', side: 'right' },
  { id: 'info', title: 'Document Info', side: 'right' },
  { id: 'glyphs', title: 'Glyphs', side: 'right' },
];

const windowLayout = (): LayoutController => new LayoutController({ panels: WINDOW_PANELS });

describe('layout state', () => {
  test('a document window starts with the right sidebar at 240 and the source pane hidden at 420', () => {
    const { state } = windowLayout();
    expect(state.right).toEqual({ visible: true, width: 240, panels: ['origins', 'styles', 'find', 'info', 'glyphs'] });
    expect(state.left).toEqual({ visible: true, width: 240, panels: [] });
    expect(state.source).toEqual({ visible: false, width: 420 });
    expect(state.panels.info).toEqual({ id: 'info', title: 'Document Info', collapsed: false });
  });

  test('left panels go left, overrides are taken unclamped, a store replaces the defaults', () => {
    const layout = new LayoutController({
      panels: [{ id: 'a', title: 'A', side: 'left', collapsed: true }, { id: 'b', title: 'B', side: 'elsewhere' }],
      right: { visible: false, width: 9999 },
    });
    expect(layout.state.left.panels).toEqual(['a']);
    expect(layout.state.right).toEqual({ visible: false, width: 9999, panels: ['b'] });
    expect(layout.state.panels.a.collapsed).toBe(true);

    const saved: LayoutState[] = [];
    const loaded = { ...layout.state, source: undefined } as unknown as LayoutState;
    const stored = new LayoutController({
      panels: [],
      source: { visible: true, width: 300 },
      store: { load: () => loaded, save: (s) => saved.push(s) },
    });
    expect(stored.state.right.width).toBe(9999);
    expect(stored.state.source).toEqual({ visible: true, width: 300 });
    stored.toggleSidebar('left');
    expect(saved).toHaveLength(1);
  });

  test('every change makes a new state, shares what did not change and reaches subscribers in order', () => {
    const layout = windowLayout();
    const seen: string[] = [];
    const before = layout.state;
    const stopA = layout.subscribe(() => seen.push('a'));
    layout.subscribe(() => seen.push('b'));
    expect(seen).toEqual(['a', 'b']);
    layout.toggleSource();
    expect(seen).toEqual(['a', 'b', 'a', 'b']);
    expect(layout.state).not.toBe(before);
    expect(layout.state.right).toBe(before.right);
    stopA();
    layout.toggleSource();
    expect(seen).toEqual(['a', 'b', 'a', 'b', 'b']);
  });

  test('no-op calls commit nothing', () => {
    const layout = windowLayout();
    let commits = 0;
    layout.subscribe(() => commits++);
    layout.showSidebar('right');
    layout.setWidth('right', 240.4);
    layout.hideSource();
    layout.setSourceWidth(420);
    layout.expandPanel('find');
    layout.expandPanel('nope');
    layout.togglePanelCollapsed('nope');
    layout.movePanel('nope', 'right', 0);
    expect(commits).toBe(1);
  });
});

describe('widths', () => {
  test.each([
    ['100px to the left widens to 340', 'right', 240, 500, 400, 340],
    ['far to the right stops at 140', 'right', 240, 500, 2000, 140],
    ['far to the left stops at 480', 'right', 240, 500, -2000, 480],
    ['fractional pointer positions give whole widths', 'right', 240, 500.2, 449.9, 290],
    ['a left sidebar widens to the right', 'left', 240, 100, 150, 290],
  ] as const)('%s', (_reason, side, start, startX, x, expected) => {
    const layout = windowLayout();
    layout.setWidth(side, start);
    layout.setWidth(side, draggedWidth(side, start, startX, x));
    expect(layout.state[side].width).toBe(expected);
  });

  test.each([
    [100, 240],
    [5000, 5000],
    [300.6, 301],
  ])('source width %d gives %d', (asked, expected) => {
    const layout = windowLayout();
    layout.setSourceWidth(asked);
    expect(layout.state.source.width).toBe(expected);
  });
});

describe('moving panels', () => {
  test.each([
    ['origins to index 3 lands after find', 'origins', 3, ['styles', 'find', 'origins', 'info', 'glyphs']],
    ['glyphs to index 0 lands first', 'glyphs', 0, ['glyphs', 'origins', 'styles', 'find', 'info']],
    ['an index of 99 puts it last', 'styles', 99, ['origins', 'find', 'info', 'glyphs', 'styles']],
    ['a negative index puts it first', 'info', -4, ['info', 'origins', 'styles', 'find', 'glyphs']],
    ['a fraction is cut off', 'origins', 2.9, ['styles', 'origins', 'find', 'info', 'glyphs']],
    ['dropped after the last panel (index = length)', 'find', 5, ['origins', 'styles', 'info', 'glyphs', 'find']],
    ['onto its own place changes nothing', 'find', 2, ['origins', 'styles', 'find', 'info', 'glyphs']],
  ] as const)('%s', (_reason, id, index, expected) => {
    const layout = windowLayout();
    layout.movePanel(id, 'right', index);
    expect(layout.state.right.panels).toEqual(expected);
  });

  test('a panel moves across sides and stands in one list only', () => {
    const layout = windowLayout();
    layout.movePanel('find', 'left', 0);
    expect(layout.state.left.panels).toEqual(['find']);
    expect(layout.state.right.panels).toEqual(['origins', 'styles', 'info', 'glyphs']);
  });

  test('collapsing flips, expanding only clears', () => {
    const layout = windowLayout();
    layout.togglePanelCollapsed('find');
    expect(layout.state.panels.find.collapsed).toBe(true);
    layout.expandPanel('find');
    expect(layout.state.panels.find.collapsed).toBe(false);
  });

  test.each([
    [10, 100, 'before'],
    [50, 100, 'before'],
    [51, 100, 'after'],
  ] as const)('a drop at %d of %d is %s', (y, height, mark) => {
    expect(dropMark(y, height)).toBe(mark);
  });
});
