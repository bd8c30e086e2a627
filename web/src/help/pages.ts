// The help pages made at build time: the syntax reference from the
// language's Markdown document, the about page from the credits document
// and the version. Pure functions over texts; build/helpPages.ts reads the
// files and writes the pages.
import { Marked, type Tokens } from 'marked';

/** A heading's id: its text in lower case, each run of other characters than letters and digits one "-". */
export function headingId(text: string): string {
  return text
    .toLowerCase()
    .replace(/[^\p{L}\p{N}]+/gu, '-')
    .replace(/^-+|-+$/g, '');
}

function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

function markdown(): Marked {
  return new Marked({
    gfm: true,
    renderer: {
      heading(this: { parser: { parseInline(tokens: Tokens.Generic[]): string } }, token: Tokens.Heading): string {
        const inner = this.parser.parseInline(token.tokens);
        return `<h${token.depth} id="${headingId(token.text)}">${inner}</h${token.depth}>\n`;
      },
    },
  });
}

type HelpPageName = 'manual' | 'syntax';

function navigation(current: HelpPageName): string {
  const link = (page: HelpPageName, href: string, label: string) =>
    `<a href="${href}"${page === current ? ' aria-current="page"' : ''}>${label}</a>`;
  return (
    '<nav class="help-nav">\n' +
    `      ${link('manual', 'manual.html', 'Quibbet Help')}\n` +
    `      ${link('syntax', 'syntax.html', 'Syntax Reference')}\n` +
    '    </nav>'
  );
}

function page(title: string, bodyAttributes: string, body: string): string {
  return `<!doctype html>
<html lang="en">
  <head>
    <meta charset="UTF-8" />
    <meta name="viewport" content="width=device-width, initial-scale=1" />
    <title>${escapeHtml(title)}</title>
    <script src="help.js"></script>
    <link rel="stylesheet" href="help.css" />
  </head>
  <body${bodyAttributes}>
${body}
  </body>
</html>
`;
}

/** The syntax reference page from the language's reference document. */
export function renderSyntaxPage(languageMarkdown: string): string {
  const content = markdown().parse(languageMarkdown, { async: false });
  return page('Quibbet Syntax Reference', '', `    ${navigation('syntax')}\n    <main>\n${content}    </main>`);
}

/** "Version 1.0.0 (abc1234)". */
export function versionLine(version: string, revision: string): string {
  return `Version ${version} (${revision})`;
}

/** The about page: icon, name, version line, the credits and a footer line. */
export function renderAboutPage(creditsMarkdown: string, version: string, revision: string): string {
  const credits = markdown().parse(creditsMarkdown, { async: false });
  return page(
    'About Quibbet',
    ' class="about"',
    `    <main>
      <header>
        <img class="about-icon" src="about-icon.png" alt="" width="128" height="128" />
        <h1>Quibbet</h1>
        <p class="version">${escapeHtml(versionLine(version, revision))}</p>
      </header>
      <section class="credits">
${credits}      </section>
      <footer>Quibbet is written for translators, letterers and editors of comics.</footer>
    </main>`,
  );
}
