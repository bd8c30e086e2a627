// Yen Press: a "page.panel" heading before a panel's first balloon or sound
// effect, numbered balloons with upper-cased speakers, lettered sound effects.
import type { ScriptDocument } from '../document/scriptDocument';
import {
  LAYOUT_FONT, LAYOUT_SIZE, bold, eachPage, emptyParagraph, exportedLines, noteParagraph, pageLabel, plain, textParagraphs,
  type DocxLayout, type DocxParagraph, type LayoutStyle,
} from './layout';

export const YEN_PRESS_STYLE: LayoutStyle = {
  styleId: 'YenStyle',
  styleName: 'Yen Press Style',
  font: LAYOUT_FONT,
  size: LAYOUT_SIZE,
  indent: null,
  lineSpacing: 240,
  tabStops: [],
};

/** 1 is "A", 26 "Z", 27 "AA", 52 "AZ", 53 "BA": bijective base 26. */
export function sfxLetters(n: number): string {
  let letters = '';
  while (n > 0) {
    const digit = (n - 1) % 26;
    letters = String.fromCharCode(65 + digit) + letters;
    n = (n - 1 - digit) / 26;
  }
  return letters;
}

export function buildYenPress(doc: ScriptDocument): DocxLayout {
  const out: DocxParagraph[] = [];
  eachPage(doc, out, (page) => {
    out.push(bold((page.spread ? 'PAGES ' : 'PAGE ') + pageLabel(page)));
    for (const panel of page.panels) {
      let texts = 1;
      let sfx = 1;
      let headingToCome = true;
      const heading = () => {
        out.push(bold(`${page.number}.${panel.number}`));
        headingToCome = false;
      };
      for (const line of exportedLines(panel.lines)) {
        if (line.kind === 'text') {
          if (headingToCome) heading();
          const speaker = line.origin.toUpperCase() + (line.style === '' ? ':' : `/${line.style}:`);
          out.push(plain(`${texts}. ${speaker}`));
          out.push(...textParagraphs(line));
          out.push(emptyParagraph());
          if (line.styleBlock) out.push(emptyParagraph());
          texts++;
        } else if (line.kind === 'sfx') {
          if (headingToCome) {
            out.push(emptyParagraph());
            heading();
          }
          out.push(plain(sfxLetters(sfx) + '. SFX:'), emptyParagraph());
          if (line.origin) out.push(plain(line.origin));
          out.push(plain(`(${line.translation})`));
          sfx++;
        } else {
          out.push(noteParagraph(line.text));
        }
      }
    }
  });
  return { ...YEN_PRESS_STYLE, paragraphs: out };
}
