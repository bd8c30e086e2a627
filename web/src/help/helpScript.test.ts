// help.js, the help pages' theme painter, run in a fresh window each case.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { JSDOM } from 'jsdom';
import { describe, expect, it } from 'vitest';

const script = readFileSync(resolve(__dirname, '..', '..', '..', 'help', 'help.js'), 'utf8');

function openPage(options: { stored?: string | null; systemDark?: boolean; storageThrows?: boolean }) {
  const dom = new JSDOM('<!doctype html><html><head></head><body></body></html>', {
    url: 'https://localhost/help/manual.html',
    runScripts: 'outside-only',
  });
  const win = dom.window;
  let systemDark = options.systemDark ?? false;
  win.matchMedia = ((query: string) => ({ matches: query.includes('dark') && systemDark })) as typeof win.matchMedia;
  if (options.storageThrows) {
    Object.defineProperty(win, 'localStorage', {
      get() {
        throw new win.DOMException('denied', 'SecurityError');
      },
    });
  } else if (options.stored != null) {
    win.localStorage.setItem('quibbet.theme', options.stored);
  }
  win.eval(script);
  return {
    theme: () => win.document.documentElement.getAttribute('data-theme'),
    setSystemDark: (dark: boolean) => {
      systemDark = dark;
    },
    storageEvent: (key: string | null, value: string | null) => {
      if (key) {
        if (value === null) win.localStorage.removeItem(key);
        else win.localStorage.setItem(key, value);
      } else {
        win.localStorage.clear();
      }
      win.dispatchEvent(new win.StorageEvent('storage', { key }));
    },
  };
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
    expect(openPage(options).theme()).toBe(theme);
  });

  it('repaints on a storage event for its key or a cleared storage, and only then', () => {
    const page = openPage({ stored: 'dark', systemDark: false });
    page.storageEvent('quibbet.theme', 'light');
    expect(page.theme()).toBe('light');
    page.setSystemDark(true);
    expect(page.theme()).toBe('light');
    page.storageEvent('quibbet.editorFontSize', '16');
    expect(page.theme()).toBe('light');
    page.storageEvent(null, null);
    expect(page.theme()).toBe('dark');
  });
});
