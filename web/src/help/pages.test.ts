// @vitest-environment jsdom
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { headingId, renderAboutPage, renderSyntaxPage, versionLine } from './pages';

const helpDir = resolve(__dirname, '..', '..', '..', 'help');
const read = (name: string) => readFileSync(resolve(helpDir, name), 'utf8');

function parse(html: string): Document {
  return new DOMParser().parseFromString(html, 'text/html');
}

describe('headingId', () => {
  it.each([
    ['Sound Effects / Onomatopoeia', 'sound-effects-onomatopoeia', 'a run of blanks and a slash is one dash'],
    ['Etc.', 'etc', 'a dash at the end is dropped'],
    ['In-Line Styling and Emphasis', 'in-line-styling-and-emphasis', 'a dash inside stays one dash'],
    ['  Pre-formatted Text!', 'pre-formatted-text', 'leading and trailing marks go'],
    ['Über 2 Pages', 'über-2-pages', 'letters of any script and digits stay'],
  ])('%s → %s (%s)', (text, id) => {
    expect(headingId(text)).toBe(id);
  });
});

describe('the syntax reference', () => {
  const doc = parse(renderSyntaxPage(read('LANGUAGE.md')));

  it('has the sections in order with their ids and levels', () => {
    const headings = [...doc.querySelectorAll('main h2, main h3, main h4, main h5')].map(
      (h) => `${h.tagName.toLowerCase()} ${h.id}`,
    );
    expect(headings).toEqual([
      'h2 the-quibbet-markup-language',
      'h2 what-it-is',
      'h2 the-current-quibbet-rules',
      'h3 pages-and-panels',
      'h3 script-text',
      'h4 text-lines',
      'h5 origin-and-style-carryover',
      'h5 in-line-styling-and-emphasis',
      'h4 sound-effects-onomatopoeia',
      'h4 side-notes',
      'h4 source-lines',
      'h4 multi-line-text-blocks',
      'h4 pre-formatted-text',
      'h3 roadmap',
      'h4 script-referencing',
      'h4 future-proofing',
      'h2 the-reasoning-behind-origins-and-styles',
      'h2 etc',
    ]);
  });

  it('shows 32 examples, keeping their tab indentation', () => {
    const blocks = [...doc.querySelectorAll('main pre')];
    expect(blocks).toHaveLength(32);
    expect(blocks.some((b) => b.textContent?.includes('\t- Panel 1'))).toBe(true);
  });

  it('is an English UTF-8 page that loads help.js before help.css, with the navigation bar', () => {
    expect(doc.documentElement.lang).toBe('en');
    expect(doc.title).toBe('Quibbet Syntax Reference');
    const head = [...doc.head.children].map((e) => e.getAttribute('src') ?? e.getAttribute('href') ?? e.getAttribute('charset') ?? e.getAttribute('name'));
    expect(head.indexOf('help.js')).toBeLessThan(head.indexOf('help.css'));
    expect(doc.querySelector('script[src="help.js"]')?.hasAttribute('async')).toBe(false);
    const links = [...doc.querySelectorAll('nav.help-nav a')].map((a) => [
      a.textContent,
      a.getAttribute('href'),
      a.getAttribute('aria-current'),
    ]);
    expect(links).toEqual([
      ['Quibbet Help', 'manual.html', null],
      ['Syntax Reference', 'syntax.html', 'page'],
    ]);
  });
});

describe('the manual', () => {
  const doc = parse(read('manual.html'));

  it('marks itself current in the navigation bar and keeps the outline ids', () => {
    expect(doc.title).toBe('Quibbet Help');
    expect(doc.querySelector('nav.help-nav a[aria-current="page"]')?.getAttribute('href')).toBe('manual.html');
    const ids = [...doc.querySelectorAll('main [id]')].map((h) => `${h.tagName.toLowerCase()} ${h.id}`);
    expect(ids).toEqual([
      'h2 getting-started',
      'h2 quibbet-interface',
      'h3 quibbet-editor-pane',
      'h4 autocomplete',
      'h4 gutter',
      'h3 sidebar',
      'h4 origins',
      'h4 styles',
      'h4 find',
      'h4 document-info',
      'h4 glyphs',
      'h3 source-pane',
      'h4 opening-source',
      'h4 navigating-source',
      'h4 editing-source-boxes',
      'h4 source-script-correspondence',
      'h2 two-workflows',
      'h3 simple-composition',
      'h3 source-composition',
      'h2 series-bible',
    ]);
    expect(doc.querySelector('#getting-started')?.textContent).toBe('Basic Use');
  });
});

describe('the about page', () => {
  const doc = parse(renderAboutPage(read('CREDITS.md'), '1.0.0-beta.3', 'abc1234'));

  it('shows the icon, the name and the version with the revision', () => {
    expect(doc.title).toBe('About Quibbet');
    expect(doc.body.className).toBe('about');
    const icon = doc.querySelector('header img');
    expect([icon?.getAttribute('src'), icon?.getAttribute('alt'), icon?.getAttribute('width')]).toEqual([
      'about-icon.png',
      '',
      '128',
    ]);
    expect(doc.querySelector('header h1')?.textContent).toBe('Quibbet');
    expect(doc.querySelector('header .version')?.textContent).toBe('Version 1.0.0-beta.3 (abc1234)');
    expect(versionLine('2.0.0', 'unknown')).toBe('Version 2.0.0 (unknown)');
    expect(doc.querySelector('footer')?.textContent).not.toBe('');
  });

  it('credits each category with linked names', () => {
    const credits = new Map(
      [...doc.querySelectorAll('.credits p')]
        .filter((p) => p.querySelector('strong'))
        .map((p) => [p.querySelector('strong')?.textContent, [...p.querySelectorAll('a')].map((a) => a.textContent)]),
    );
    expect([...credits.keys()]).toEqual([
      'Text Parsing & Editing Libraries',
      'Feature Identification',
      'Optical Character Recognition',
      'Fine-Tuning Dataset',
      'Inference',
      'PDF import',
      'Application Framework',
      'UI Framework',
      'UI Icons',
      'Preview Lettering',
    ]);
    expect(credits.get('Application Framework')).toEqual(['GTK', 'WebKitGTK']);
    expect(credits.get('PDF import')).toContain('Poppler');
    expect(credits.get('Preview Lettering')).toEqual(['Comic Neue']);
    for (const a of doc.querySelectorAll('.credits a')) expect(a.getAttribute('href')).toMatch(/^https?:\/\//);
  });
});
