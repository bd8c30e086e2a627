// Seven Seas: underlined page headings, "page.panel" headings, and one
// counter per page that numbers balloons and sound effects alike.
import type { ScriptDocument } from '../document/scriptDocument';
import {
  LAYOUT_FONT, LAYOUT_SIZE, bold, eachPage, emptyParagraph, exportedLines, noteParagraph, pageHeading, plain, textParagraphs,
  type DocxLayout, type DocxParagraph, type LayoutStyle,
} from './layout';

export const SEVEN_SEAS_STYLE: LayoutStyle = {
  styleId: 'SevenSeasStyle',
  styleName: 'Seven Seas Style',
  font: LAYOUT_FONT,
  size: LAYOUT_SIZE,
  indent: null,
  lineSpacing: 240,
  tabStops: [],
};

export function buildSevenSeas(doc: ScriptDocument): DocxLayout {
  const out: DocxParagraph[] = [];
  eachPage(doc, out, (page) => {
    out.push({ runs: [{ text: pageHeading(page), bold: true, underline: true }] });
    let counter = 1;
    for (const panel of page.panels) {
      let headingToCome = true;
      const heading = () => {
        if (headingToCome) out.push(bold(`${page.number}.${panel.number}`));
        headingToCome = false;
      };
      for (const line of exportedLines(panel.lines)) {
        if (line.kind === 'text') {
          heading();
          const speaker = line.style.toLowerCase().includes('narration') ? 'Narration by ' + line.origin : line.origin;
          out.push(bold(`${counter} ${speaker}`), ...textParagraphs(line), emptyParagraph());
          counter++;
        } else if (line.kind === 'sfx') {
          heading();
          out.push(bold(`${counter} SFX`));
          if (line.origin) out.push(plain(line.origin));
          out.push(plain(`(${line.translation})`), emptyParagraph());
          counter++;
        } else {
          out.push(noteParagraph(line.text));
        }
      }
    }
  });
  return { ...SEVEN_SEAS_STYLE, paragraphs: out };
}
