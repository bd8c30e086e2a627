// Writes the help pages into the build: the manual, style sheet, theme
// script and icon as they are, the syntax reference rendered from
// LANGUAGE.md and the about page from CREDITS.md, the program's version and
// the short revision of the checkout.
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import type { Plugin } from 'vite';
import { renderAboutPage, renderSyntaxPage } from '../src/help/pages.ts';

const root = resolve(import.meta.dirname, '..', '..');
const helpDir = resolve(root, 'help');

/** The version from the back end's configuration, the one place it is written. */
function programVersion(): string {
  const header = readFileSync(resolve(root, 'src', 'shell', 'app_context.hpp'), 'utf8');
  const match = /product_version\s*=\s*"([^"]+)"/.exec(header);
  if (!match) throw new Error('src/shell/app_context.hpp names no product_version');
  return match[1];
}

function shortRevision(): string {
  try {
    return execFileSync('git', ['rev-parse', '--short', 'HEAD'], { cwd: root, encoding: 'utf8' }).trim();
  } catch {
    return 'unknown';
  }
}

export function helpPages(): Plugin {
  return {
    name: 'quibbet-help-pages',
    apply: 'build',
    generateBundle() {
      const copy = (name: string) =>
        this.emitFile({ type: 'asset', fileName: `help/${name}`, source: readFileSync(resolve(helpDir, name)) });
      for (const name of ['manual.html', 'help.css', 'help.js', 'about-icon.png']) copy(name);
      this.emitFile({
        type: 'asset',
        fileName: 'help/syntax.html',
        source: renderSyntaxPage(readFileSync(resolve(helpDir, 'LANGUAGE.md'), 'utf8')),
      });
      this.emitFile({
        type: 'asset',
        fileName: 'help/about.html',
        source: renderAboutPage(readFileSync(resolve(helpDir, 'CREDITS.md'), 'utf8'), programVersion(), shortRevision()),
      });
    },
  };
}
