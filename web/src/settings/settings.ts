// The settings window's rules: its tabs and their keys, the credit hint and
// the stores of the Export pane. The views only render them.
import { creditLine } from '../export/exportDocx';
import { includeNotesPref, translatorCreditPref, type PrefsStore } from '../prefs/prefs';
import type { ThemeChoice } from '../theme/themeController';

export type SettingsTabId = 'appearance' | 'export';

export interface SettingsTab {
  id: SettingsTabId;
  label: string;
}

export const SETTINGS_TABS: readonly SettingsTab[] = [
  { id: 'appearance', label: 'Appearance' },
  { id: 'export', label: 'Export' },
];

/** The tab a key press on `current`'s button selects; null for keys the tab list leaves alone. */
export function tabForKey(current: SettingsTabId, key: string): SettingsTabId | null {
  const index = SETTINGS_TABS.findIndex((tab) => tab.id === current);
  const count = SETTINGS_TABS.length;
  switch (key) {
    case 'ArrowDown':
      return SETTINGS_TABS[(index + 1) % count].id;
    case 'ArrowUp':
      return SETTINGS_TABS[(index - 1 + count) % count].id;
    case 'Home':
      return SETTINGS_TABS[0].id;
    case 'End':
      return SETTINGS_TABS[count - 1].id;
    default:
      return null;
  }
}

export const THEME_OPTIONS: readonly { value: ThemeChoice; label: string }[] = [
  { value: 'system', label: 'Match system' },
  { value: 'light', label: 'Light' },
  { value: 'dark', label: 'Dark' },
];

export const THEME_HINT = 'Match system follows your computer’s light or dark setting as it changes.';
export const SAVE_FAILED = 'This setting couldn’t be saved, so exports will go on using the old one.';

/** The hint under the credit field, for the field's text as it stands. */
export function creditHint(credit: string): string {
  const line = creditLine(credit);
  return line === null ? 'Leave blank to add no credit.' : `Every export starts with “${line}”.`;
}

/**
 * The Export pane's values, read once when the pane is shown, and whether
 * the latest store failed.
 */
export class ExportSettings {
  credit: string;
  includeNotes: boolean;
  saveFailed = false;

  constructor(private readonly prefs: PrefsStore) {
    this.credit = prefs.get(translatorCreditPref);
    this.includeNotes = prefs.get(includeNotesPref);
  }

  /** Stores the credit as typed, blanks and all. */
  setCredit(text: string): void {
    this.credit = text;
    this.saveFailed = !this.prefs.set(translatorCreditPref, text);
  }

  setIncludeNotes(include: boolean): void {
    this.includeNotes = include;
    this.saveFailed = !this.prefs.set(includeNotesPref, include);
  }
}
