// The light or dark theme of a window. The choice lives in the browser
// storage that all windows share, so a change in one window reaches the
// others through the storage event; the native theme is app-wide and is set
// only by the window where the user chose.
import type { PrefKey, PrefsStore } from '../prefs/prefs';

export type ThemeChoice = 'system' | 'light' | 'dark';
export type AppliedTheme = 'light' | 'dark';

export const THEME_STORAGE_KEY = 'quibbet.theme';

/** The stored choice: "light" or "dark"; anything else, or nothing, is "system". */
export const themePref: PrefKey<ThemeChoice> = {
  key: THEME_STORAGE_KEY,
  fallback: 'system',
  parse: (text) => (text === 'light' || text === 'dark' ? text : undefined),
  serialize: (value) => value,
};

/** The element whose "data-theme" attribute the style sheet follows. */
export interface ThemeRoot {
  setAttribute(name: string, value: string): void;
  getAttribute(name: string): string | null;
}

export interface ViewTransitionLike {
  finished: Promise<unknown>;
}

export type StartViewTransition = (update: () => void) => ViewTransitionLike;
export type NativeThemeCall = (theme: AppliedTheme | null) => Promise<void>;
export type ThemeListener = (applied: AppliedTheme, choice: ThemeChoice) => void;

interface EventSource<E> {
  addEventListener(type: string, listener: (event: E) => void): void;
  removeEventListener(type: string, listener: (event: E) => void): void;
}

export class ThemeController {
  private currentChoice: ThemeChoice;
  private applied: AppliedTheme;
  private readonly listeners = new Set<ThemeListener>();

  constructor(
    private readonly root: ThemeRoot,
    private readonly prefs: PrefsStore,
    private readonly prefersDark: () => boolean,
    private readonly prefersReducedMotion: () => boolean,
    private readonly startViewTransition?: StartViewTransition,
    private readonly nativeTheme?: NativeThemeCall,
  ) {
    this.currentChoice = prefs.get(themePref);
    this.applied = this.resolve(this.currentChoice);
    this.root.setAttribute('data-theme', this.applied);
    if (this.currentChoice !== 'system') void this.callNative(this.applied);
  }

  /** The applied theme. */
  get current(): AppliedTheme {
    return this.applied;
  }

  get choice(): ThemeChoice {
    return this.currentChoice;
  }

  async set(choice: ThemeChoice): Promise<void> {
    if (choice === this.currentChoice) return;
    this.currentChoice = choice;
    if (choice === 'system') this.prefs.reset(themePref);
    else this.prefs.set(themePref, choice);

    if (choice === 'system') {
      this.tell();
      await this.callNative(null);
      if (this.currentChoice !== 'system') return;
      const system = this.systemTheme();
      if (system !== this.applied) {
        this.applied = system;
        this.tell();
        await this.paintWithTransition();
      }
      return;
    }

    const previous = this.applied;
    this.applied = choice;
    this.tell();
    if (choice !== previous) await this.paintWithTransition();
    await this.callNative(choice);
  }

  /** Follows the choice that another window stores; answers a remover. */
  watchOtherWindows(target: EventSource<StorageEvent>): () => void {
    const onStorage = (event: StorageEvent) => {
      if (event.key !== null && event.key !== THEME_STORAGE_KEY) return;
      this.currentChoice = this.prefs.get(themePref);
      const next = this.resolve(this.currentChoice);
      if (next !== this.applied) {
        this.applied = next;
        this.paintNow();
      }
      this.tell();
    };
    target.addEventListener('storage', onStorage);
    return () => target.removeEventListener('storage', onStorage);
  }

  /** Follows the desktop's light or dark setting while the choice is "system"; answers a remover. */
  watchSystem(query: EventSource<MediaQueryListEvent>): () => void {
    const onChange = (event: MediaQueryListEvent) => {
      if (this.currentChoice !== 'system') return;
      const system: AppliedTheme =
        typeof event?.matches === 'boolean' ? (event.matches ? 'dark' : 'light') : this.systemTheme();
      if (system === this.applied) return;
      this.applied = system;
      this.paintNow();
      this.tell();
    };
    query.addEventListener('change', onChange);
    return () => query.removeEventListener('change', onChange);
  }

  /** Called with (applied theme, choice) after every change, not at once; answers a remover. */
  subscribe(listener: ThemeListener): () => void {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  }

  private systemTheme(): AppliedTheme {
    return this.prefersDark() ? 'dark' : 'light';
  }

  private resolve(choice: ThemeChoice): AppliedTheme {
    return choice === 'system' ? this.systemTheme() : choice;
  }

  private tell(): void {
    for (const listener of [...this.listeners]) listener(this.applied, this.currentChoice);
  }

  private paintNow(): void {
    this.root.setAttribute('data-theme', this.applied);
  }

  private async paintWithTransition(): Promise<void> {
    if (!this.startViewTransition || this.prefersReducedMotion()) {
      this.paintNow();
      return;
    }
    try {
      const transition = this.startViewTransition(() => this.paintNow());
      await transition.finished;
    } catch {
      // A skipped or failed transition still leaves the theme to paint.
    }
    if (this.root.getAttribute('data-theme') !== this.applied) this.paintNow();
  }

  private async callNative(theme: AppliedTheme | null): Promise<void> {
    if (!this.nativeTheme) return;
    try {
      await this.nativeTheme(theme);
    } catch (error) {
      console.warn('Failed to set the native window theme:', error);
    }
  }
}
