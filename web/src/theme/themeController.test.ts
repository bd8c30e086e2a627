import { afterEach, describe, expect, it, vi } from 'vitest';
import { MemoryStorage, PrefsStore, type PrefStorage } from '../prefs/prefs';
import { ThemeController, type AppliedTheme, type ThemeChoice } from './themeController';

type Handler = (event: never) => void;

/** An event target whose listeners the test fires by hand. */
class FakeTarget {
  readonly listeners = new Map<string, Set<Handler>>();
  addEventListener(type: string, listener: Handler) {
    if (!this.listeners.has(type)) this.listeners.set(type, new Set());
    this.listeners.get(type)!.add(listener);
  }
  removeEventListener(type: string, listener: Handler) {
    this.listeners.get(type)?.delete(listener);
  }
  fire(type: string, event: object) {
    for (const listener of this.listeners.get(type) ?? []) listener(event as never);
  }
}

class FakeRoot {
  readonly painted: string[] = [];
  private value: string | null = null;
  setAttribute(name: string, value: string) {
    expect(name).toBe('data-theme');
    this.value = value;
    this.painted.push(value);
  }
  getAttribute() {
    return this.value;
  }
}

function setup(options: { stored?: string; systemDark?: boolean; reducedMotion?: boolean; storage?: PrefStorage; transitions?: boolean; native?: boolean } = {}) {
  const storage = options.storage ?? new MemoryStorage();
  if (options.stored !== undefined) storage.setItem('quibbet.theme', options.stored);
  const system = { dark: options.systemDark ?? false };
  const root = new FakeRoot();
  const transitions: string[] = [];
  const startViewTransition = (update: () => void) => {
    update();
    transitions.push(root.getAttribute() ?? '');
    return { finished: Promise.resolve() };
  };
  const native = vi.fn(async (_theme: AppliedTheme | null) => {});
  const theme = new ThemeController(
    root,
    new PrefsStore(storage),
    () => system.dark,
    () => options.reducedMotion ?? false,
    options.transitions === false ? undefined : startViewTransition,
    options.native === false ? undefined : native,
  );
  const told: [AppliedTheme, ThemeChoice][] = [];
  theme.subscribe((applied, choice) => told.push([applied, choice]));
  return { storage, system, root, transitions, native, theme, told };
}

afterEach(() => vi.restoreAllMocks());

describe('ThemeController', () => {
  it.each<[string, string | undefined, boolean, ThemeChoice, AppliedTheme, (AppliedTheme | null)[]]>([
    ['nothing stored follows a light system', undefined, false, 'system', 'light', []],
    ['nothing stored follows a dark system', undefined, true, 'system', 'dark', []],
    ['stored dark on a light system', 'dark', false, 'dark', 'dark', ['dark']],
    ['stored light on a dark system', 'light', true, 'light', 'light', ['light']],
    ['an unknown stored value reads as system', 'sepia', true, 'system', 'dark', []],
  ])('starts: %s', (_why, stored, systemDark, choice, applied, nativeCalls) => {
    const { theme, root, native, transitions } = setup({ stored, systemDark });
    expect([theme.choice, theme.current]).toEqual([choice, applied]);
    expect(root.painted).toEqual([applied]);
    expect(transitions).toEqual([]);
    expect(native.mock.calls.map((c) => c[0])).toEqual(nativeCalls);
  });

  it('choosing dark on a light system stores it, paints with a transition, then sets the native theme', async () => {
    const { theme, storage, root, transitions, native, told } = setup();
    await theme.set('dark');
    expect(storage.getItem('quibbet.theme')).toBe('dark');
    expect(told).toEqual([['dark', 'dark']]);
    expect(transitions).toEqual(['dark']);
    expect(root.painted).toEqual(['light', 'dark']);
    expect(native.mock.calls.map((c) => c[0])).toEqual(['dark']);
  });

  it('choosing light on a light system changes the choice but paints nothing', async () => {
    const { theme, storage, root, native, told } = setup();
    await theme.set('light');
    expect(storage.getItem('quibbet.theme')).toBe('light');
    expect(told).toEqual([['light', 'light']]);
    expect(root.painted).toEqual(['light']);
    expect(native).toHaveBeenCalledWith('light');
  });

  it('choosing system removes the key, hands the native theme back, then follows the system', async () => {
    const { theme, storage, root, native, told } = setup({ stored: 'light', systemDark: true });
    await theme.set('system');
    expect(storage.getItem('quibbet.theme')).toBeNull();
    expect(native.mock.calls.map((c) => c[0])).toEqual(['light', null]);
    expect(told).toEqual([
      ['light', 'system'],
      ['dark', 'system'],
    ]);
    expect(root.painted).toEqual(['light', 'dark']);
  });

  it('a choice made while the native call for system is pending wins', async () => {
    const { theme, native, root } = setup({ stored: 'light', systemDark: true });
    let release!: () => void;
    native.mockImplementationOnce(() => new Promise<void>((resolve) => (release = resolve)));
    const toSystem = theme.set('system');
    await theme.set('light');
    release();
    await toSystem;
    expect([theme.choice, theme.current]).toEqual(['light', 'light']);
    expect(root.painted).toEqual(['light']);
  });

  it('setting the current choice does nothing', async () => {
    const { theme, native, told } = setup({ stored: 'dark' });
    await theme.set('dark');
    expect(told).toEqual([]);
    expect(native).toHaveBeenCalledTimes(1);
  });

  it.each<[string, { reducedMotion?: boolean; transitions?: boolean }]>([
    ['reduced motion is requested', { reducedMotion: true }],
    ['the browser has no view transitions', { transitions: false }],
  ])('paints at once when %s', async (_why, options) => {
    const { theme, root, transitions } = setup(options);
    await theme.set('dark');
    expect(root.painted).toEqual(['light', 'dark']);
    expect(transitions).toEqual([]);
  });

  it('paints even when the view transition fails', async () => {
    const storage = new MemoryStorage();
    const root = new FakeRoot();
    const theme = new ThemeController(root, new PrefsStore(storage), () => false, () => false, () => ({
      finished: Promise.reject(new Error('skipped')),
    }));
    await theme.set('dark');
    expect(root.getAttribute()).toBe('dark');
  });

  it('logs a failing native call and changes nothing else', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { theme, native } = setup();
    native.mockRejectedValueOnce('no theme service');
    await theme.set('dark');
    expect(theme.current).toBe('dark');
    expect(warn).toHaveBeenCalledWith('Failed to set the native window theme:', 'no theme service');
  });

  it('outside the desktop shell makes no native call', async () => {
    const { theme } = setup({ native: false, stored: 'dark' });
    await theme.set('light');
    expect(theme.current).toBe('light');
  });

  it('follows another window through the storage event, at once and without a native call', () => {
    const { theme, storage, root, transitions, native, told } = setup();
    const win = new FakeTarget();
    const stop = theme.watchOtherWindows(win);
    win.fire('storage', { key: 'quibbet.editorFontSize' });
    expect(told).toEqual([]);
    storage.setItem('quibbet.theme', 'dark');
    win.fire('storage', { key: 'quibbet.theme' });
    expect([theme.choice, theme.current]).toEqual(['dark', 'dark']);
    storage.removeItem('quibbet.theme');
    win.fire('storage', { key: null }); // the whole storage was cleared
    expect([theme.choice, theme.current]).toEqual(['system', 'light']);
    expect(root.painted).toEqual(['light', 'dark', 'light']);
    expect(transitions).toEqual([]);
    expect(native).not.toHaveBeenCalled();
    expect(told).toEqual([
      ['dark', 'dark'],
      ['light', 'system'],
    ]);
    stop();
    storage.setItem('quibbet.theme', 'dark');
    win.fire('storage', { key: 'quibbet.theme' });
    expect(theme.current).toBe('light');
  });

  it('follows the system only while the choice is system', async () => {
    const { theme, system, root, told } = setup();
    const query = new FakeTarget();
    const stop = theme.watchSystem(query);
    system.dark = true;
    query.fire('change', { matches: true });
    expect(theme.current).toBe('dark');
    await theme.set('light');
    query.fire('change', { matches: false });
    query.fire('change', { matches: true });
    expect(theme.current).toBe('light');
    expect(told).toEqual([
      ['dark', 'system'],
      ['light', 'light'],
    ]);
    stop();
    expect(query.listeners.get('change')?.size).toBe(0);
    expect(root.painted).toEqual(['light', 'dark', 'light']);
  });

  it('keeps the choice in memory when the storage refuses access', async () => {
    const refusing: PrefStorage = {
      getItem: () => {
        throw new Error('denied');
      },
      setItem: () => {
        throw new Error('denied');
      },
      removeItem: () => {
        throw new Error('denied');
      },
    };
    const theme = new ThemeController(new FakeRoot(), new PrefsStore(refusing), () => true, () => true);
    expect([theme.choice, theme.current]).toEqual(['system', 'dark']);
    await theme.set('light');
    expect([theme.choice, theme.current]).toEqual(['light', 'light']);
  });
});
