// @vitest-environment jsdom
import { flushSync, mount, tick, unmount } from 'svelte';
import { afterEach, describe, expect, it } from 'vitest';
import { MemoryStorage, PrefsStore } from '../prefs/prefs';
import type { ThemeChoice, ThemeListener } from '../theme/themeController';
import SettingsWindow from './SettingsWindow.svelte';
import { creditHint, tabForKey } from './settings';

describe('tabForKey', () => {
  it.each([
    ['appearance', 'ArrowDown', 'export', 'next'],
    ['export', 'ArrowDown', 'appearance', 'wraps from the last to the first'],
    ['appearance', 'ArrowUp', 'export', 'wraps from the first to the last'],
    ['export', 'Home', 'appearance', 'Home is the first'],
    ['appearance', 'End', 'export', 'End is the last'],
    ['appearance', 'ArrowRight', null, 'other keys do nothing'],
    ['export', 'Enter', null, 'other keys do nothing'],
  ] as const)('%s + %s → %s (%s)', (current, key, next, _why) => {
    expect(tabForKey(current, key)).toBe(next);
  });
});

describe('creditHint', () => {
  it.each([
    ['Ann Lee', 'Every export starts with “Translated by Ann Lee”.'],
    ['  Ann \n Lee\t', 'Every export starts with “Translated by Ann Lee”.'],
    ['   ', 'Leave blank to add no credit.'],
    ['', 'Leave blank to add no credit.'],
  ])('%j', (credit, hint) => {
    expect(creditHint(credit)).toBe(hint);
  });
});

class FakeTheme {
  choice: ThemeChoice = 'system';
  private listeners = new Set<ThemeListener>();
  subscribe(listener: ThemeListener) {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }
  async set(choice: ThemeChoice) {
    this.choice = choice;
    for (const l of this.listeners) l(choice === 'dark' ? 'dark' : 'light', choice);
  }
}

/** A storage that refuses writes while `full` is set. */
class FillableStorage extends MemoryStorage {
  full = false;
  override setItem(key: string, value: string): void {
    if (this.full) throw new DOMException('full', 'QuotaExceededError');
    super.setItem(key, value);
  }
}

const mounted: Record<string, unknown>[] = [];
afterEach(() => {
  mounted.splice(0).forEach((c) => unmount(c));
  document.body.innerHTML = '';
});

function open(storage = new FillableStorage(), theme = new FakeTheme()) {
  const prefs = new PrefsStore(storage);
  mounted.push(mount(SettingsWindow, { target: document.body, props: { prefs, theme } }));
  flushSync();
  return { storage, theme, prefs };
}

const tab = (id: string) => document.getElementById(`settings-tab-${id}`) as HTMLButtonElement;
const selectedTab = () => document.querySelector('[role="tab"][aria-selected="true"]')?.id;

function type(input: HTMLInputElement, text: string) {
  input.value = text;
  input.dispatchEvent(new Event('input', { bubbles: true }));
  flushSync();
}

describe('SettingsWindow', () => {
  it('opens on Appearance; tabs name the pane and only the selected one is in the Tab order', () => {
    open();
    expect(document.querySelector('[role="tablist"]')?.getAttribute('aria-label')).toBe('Settings');
    expect([...document.querySelectorAll('[role="tab"]')].map((t) => t.textContent)).toEqual(['Appearance', 'Export']);
    expect(selectedTab()).toBe('settings-tab-appearance');
    expect(tab('appearance').tabIndex).toBe(0);
    expect(tab('export').tabIndex).toBe(-1);
    expect(tab('export').getAttribute('aria-controls')).toBe('settings-pane');
    expect(document.getElementById('settings-pane')?.getAttribute('aria-labelledby')).toBe('settings-tab-appearance');
  });

  it('moves between tabs with the arrow keys, Home and End, and focuses the new tab', async () => {
    open();
    const press = async (id: string, key: string) => {
      const event = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true });
      tab(id).dispatchEvent(event);
      await tick();
      return event.defaultPrevented;
    };
    expect(await press('appearance', 'ArrowUp')).toBe(true);
    expect(selectedTab()).toBe('settings-tab-export');
    expect(document.activeElement).toBe(tab('export'));
    await press('export', 'ArrowDown');
    expect(selectedTab()).toBe('settings-tab-appearance');
    await press('appearance', 'End');
    expect(selectedTab()).toBe('settings-tab-export');
    await press('export', 'Home');
    expect(selectedTab()).toBe('settings-tab-appearance');
    expect(await press('appearance', 'a')).toBe(false);
  });

  it('shows the theme choice, follows changes from elsewhere and sets a chosen one', async () => {
    const theme = new FakeTheme();
    theme.choice = 'light';
    open(undefined, theme);
    const select = document.getElementById('settings-theme') as HTMLSelectElement;
    expect([...select.options].map((o) => [o.value, o.textContent])).toEqual([
      ['system', 'Match system'],
      ['light', 'Light'],
      ['dark', 'Dark'],
    ]);
    expect(select.value).toBe('light');
    expect(document.body.textContent).toContain(
      'Match system follows your computer’s light or dark setting as it changes.',
    );
    await theme.set('dark'); // another window
    flushSync();
    expect(select.value).toBe('dark');
    select.value = 'system';
    select.dispatchEvent(new Event('change', { bubbles: true }));
    expect(theme.choice).toBe('system');
  });

  it('stores the credit as typed and the notes flag, showing the error line only after a failed store', () => {
    const { storage, prefs } = open();
    storage.setItem('quibbet.pref.export.translatorCredit', 'Ann');
    storage.setItem('quibbet.pref.export.includeNotes', 'false');
    tab('export').click();
    flushSync();
    const field = document.getElementById('settings-credit') as HTMLInputElement;
    const notes = document.querySelector('input[type="checkbox"]') as HTMLInputElement;
    expect([field.value, field.placeholder, field.getAttribute('spellcheck'), notes.checked]).toEqual(['Ann', 'Your name', 'false', false]);
    expect(document.querySelector('[data-testid="credit-hint"]')?.textContent).toBe(
      'Every export starts with “Translated by Ann”.',
    );

    type(field, '   ');
    expect(storage.getItem('quibbet.pref.export.translatorCredit')).toBe('   ');
    expect(document.querySelector('[data-testid="credit-hint"]')?.textContent).toBe('Leave blank to add no credit.');
    expect(document.querySelector('.error')).toBeNull();

    storage.full = true;
    type(field, 'Bo');
    expect(document.querySelector('.error')?.textContent).toBe(
      'This setting couldn’t be saved, so exports will go on using the old one.',
    );
    storage.full = false;
    notes.click();
    flushSync();
    expect(document.querySelector('.error')).toBeNull();
    expect(prefs.get({ key: 'quibbet.pref.export.includeNotes', fallback: false, parse: (t) => t === 'true', serialize: String })).toBe(true);
  });
});
