import { describe, expect, it } from 'vitest';
import {
  MemoryStorage,
  PrefsStore,
  includeNotesPref,
  readExportOptions,
  translatorCreditPref,
  type PrefStorage,
} from './prefs';

const refusing: PrefStorage = {
  getItem() {
    throw new Error('SecurityError');
  },
  setItem() {
    throw new Error('QuotaExceededError');
  },
  removeItem() {
    throw new Error('SecurityError');
  },
};

describe('PrefsStore', () => {
  it.each<[string, string | null, boolean]>([
    ['nothing stored: the default', null, true],
    ['"false"', 'false', false],
    ['"true"', 'true', true],
    ['yes is no boolean', 'yes', true],
    ['True is not "true"', 'True', true],
    ['1 is not "true"', '1', true],
    ['empty text', '', true],
  ])('reads the notes preference: %s', (_why, stored, value) => {
    const storage = new MemoryStorage();
    if (stored !== null) storage.setItem('quibbet.pref.export.includeNotes', stored);
    expect(new PrefsStore(storage).get(includeNotesPref)).toBe(value);
  });

  it('writes under the "quibbet.pref." keys and reads back, reset restores the default', () => {
    const storage = new MemoryStorage();
    const prefs = new PrefsStore(storage);
    expect(prefs.set(includeNotesPref, false)).toBe(true);
    expect(prefs.set(translatorCreditPref, 'Translation: A. Person')).toBe(true);
    expect(storage.getItem('quibbet.pref.export.includeNotes')).toBe('false');
    expect(storage.getItem('quibbet.pref.export.translatorCredit')).toBe('Translation: A. Person');
    expect(readExportOptions(prefs)).toEqual({ translatorCredit: 'Translation: A. Person', includeNotes: false });
    expect(prefs.reset(includeNotesPref)).toBe(true);
    expect(storage.getItem('quibbet.pref.export.includeNotes')).toBeNull();
    expect(prefs.get(includeNotesPref)).toBe(true);
  });

  it.each<[string, PrefStorage | null]>([
    ['no storage', null],
    ['a storage that refuses every access', refusing],
  ])('with %s: defaults, and set and reset answer false', (_why, storage) => {
    const prefs = new PrefsStore(storage);
    expect(readExportOptions(prefs)).toEqual({ translatorCredit: '', includeNotes: true });
    expect(prefs.set(includeNotesPref, false)).toBe(false);
    expect(prefs.reset(translatorCreditPref)).toBe(false);
  });

  it('MemoryStorage keeps what was set, as text', () => {
    const storage = new MemoryStorage();
    storage.setItem('n', 12 as unknown as string);
    expect(storage.getItem('n')).toBe('12');
    expect(storage.getItem('missing')).toBeNull();
    storage.removeItem('n');
    expect(storage.getItem('n')).toBeNull();
  });
});
