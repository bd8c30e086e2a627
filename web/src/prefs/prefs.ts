// Typed user preferences in the browser storage that every window shares.
// Reading never fails: any problem with the storage gives the default.

/** The three storage operations a store needs; the browser's local storage has them. */
export interface PrefStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

export interface PrefKey<T> {
  key: string;
  fallback: T;
  /** The stored text as a value, or undefined when the text is not acceptable. */
  parse(text: string): T | undefined;
  serialize(value: T): string;
}

const PREFIX = 'quibbet.pref.';

/** A preference stored as "true" or "false"; any other text reads as the default. */
export function booleanPref(name: string, fallback: boolean): PrefKey<boolean> {
  return {
    key: PREFIX + name,
    fallback,
    parse: (text) => (text === 'true' ? true : text === 'false' ? false : undefined),
    serialize: (value) => (value ? 'true' : 'false'),
  };
}

/** A preference stored as its text. */
export function textPref(name: string, fallback: string): PrefKey<string> {
  return { key: PREFIX + name, fallback, parse: (text) => text, serialize: (value) => value };
}

export const translatorCreditPref = textPref('export.translatorCredit', '');
export const includeNotesPref = booleanPref('export.includeNotes', true);

/** Storage kept in memory for the life of the object; every value is kept as text. */
export class MemoryStorage implements PrefStorage {
  private readonly items = new Map<string, string>();

  getItem(key: string): string | null {
    return this.items.get(key) ?? null;
  }

  setItem(key: string, value: string): void {
    this.items.set(key, String(value));
  }

  removeItem(key: string): void {
    this.items.delete(key);
  }
}

export class PrefsStore {
  constructor(private readonly storage: PrefStorage | null | undefined) {}

  get<T>(pref: PrefKey<T>): T {
    if (!this.storage) return pref.fallback;
    try {
      const text = this.storage.getItem(pref.key);
      if (text === null || text === undefined) return pref.fallback;
      const value = pref.parse(text);
      return value === undefined ? pref.fallback : value;
    } catch {
      return pref.fallback;
    }
  }

  /** True when the value was stored. */
  set<T>(pref: PrefKey<T>, value: T): boolean {
    if (!this.storage) return false;
    try {
      this.storage.setItem(pref.key, pref.serialize(value));
      return true;
    } catch {
      return false;
    }
  }

  /** True when the stored value was removed (the default applies again). */
  reset<T>(pref: PrefKey<T>): boolean {
    if (!this.storage) return false;
    try {
      this.storage.removeItem(pref.key);
      return true;
    } catch {
      return false;
    }
  }
}

export interface ExportOptions {
  translatorCredit: string;
  includeNotes: boolean;
}

/** The export preferences as they stand now; read afresh for every export. */
export function readExportOptions(prefs: PrefsStore): ExportOptions {
  return { translatorCredit: prefs.get(translatorCreditPref), includeNotes: prefs.get(includeNotesPref) };
}
