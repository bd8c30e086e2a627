// @vitest-environment jsdom
// help.js, the help pages' theme painter, run afresh for each case.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';

const script = readFileSync(resolve(__dirname, '..', '..', '..', 'help', 'help.js'), 'utf8');
const root = document.documentElement;
let systemDark = false;
window.matchMedia = ((query: string) => ({ matches: query.includes('dark') && systemDark })) as typeof window.matchMedia;

function openPage(options: { stored?: string; systemDark?: boolean; storageThrows?: boolean }) {
  root.removeAttribute('data-theme');
  localStorage.clear();
  systemDark = options.systemDark ?? false;
  if (options.stored !== undefined) localStorage.setItem('quibbet.theme', options.stored);
  if (options.storageThrows) {
    Object.defineProperty(window, 'localStorage', {
      configurable: true,
      get() {
        throw new DOMException('denied', 'SecurityError');
      },
    });
  }
  new Function(script)();
}

const storage = Object.getOwnPropertyDescriptor(window, 'localStorage');
afterEach(() => {
  if (storage) Object.defineProperty(window, 'localStorage', storage);
});

function storageEvent(key: string | null, value: string | null) {
  if (key === null) localStorage.clear();
  else if (value === null) localStorage.removeItem(key);
  else localStorage.setItem(key, value);
  window.dispatchEvent(new StorageEvent('storage', { key }));
}

describe('help.js', () => {
  it.each([
    ['a stored dark choice wins over a light system', { stored: 'dark', systemDark: false }, 'dark'],
    ['a stored light choice wins over a dark system', { stored: 'light', systemDark: true }, 'light'],
    ['no choice follows a dark system', { systemDark: true }, 'dark'],
    ['no choice follows a light system', { systemDark: false }, 'light'],
    ['any other stored value is no choice', { stored: 'Dark', systemDark: true }, 'dark'],
    ['storage that throws is no choice', { storageThrows: true, systemDark: true }, 'dark'],
  ])('%s', (_why, options, theme) => {
    openPage(options);
    expect(root.getAttribute('data-theme')).toBe(theme);
  });

  it('repaints on a storage event for its key or a cleared storage, and only then', () => {
    openPage({ stored: 'dark', systemDark: false });
    storageEvent('quibbet.theme', 'light');
    expect(root.getAttribute('data-theme')).toBe('light');
    systemDark = true;
    expect(root.getAttribute('data-theme')).toBe('light');
    storageEvent('quibbet.editorFontSize', '16');
    expect(root.getAttribute('data-theme')).toBe('light');
    storageEvent(null, null);
    expect(root.getAttribute('data-theme')).toBe('dark');
  });
});
