// Kodansha: every panel is announced by ".N"; attributions and text stand
// at the tab stops 1440 and 3600, wrapped text hanging at 3600.
import type { ScriptDocument } from '../document/scriptDocument';
import {
  LAYOUT_FONT, LAYOUT_SIZE, attribution, bold, eachPage, exportedLines, noteParagraph, pageHeading, plain, textParagraphs,
  type DocxLayout, type DocxParagraph, type LayoutStyle,
} from './layout';

export const KODANSHA_STYLE: LayoutStyle = {
  styleId: 'KodanshaStyle',
  styleName: 'Kodansha Style',
  font: LAYOUT_FONT,
  size: LAYOUT_SIZE,
  indent: { left: 3600, hanging: 3600 },
  lineSpacing: null,
  tabStops: [
    { type: 'left', position: 1440 },
    { type: 'left', position: 3600 },
  ],
};

export function buildKodansha(doc: ScriptDocument): DocxLayout {
  const out: DocxParagraph[] = [];
  eachPage(doc, out, (page) => {
    out.push(bold(pageHeading(page)));
    for (const panel of page.panels) {
      out.push(plain('.' + panel.number));
      for (const line of exportedLines(panel.lines)) {
        if (line.kind === 'text') out.push(...textParagraphs(line, '\t' + attribution(line) + ':\t', '\t\t'));
        else if (line.kind === 'sfx') out.push(plain('\tFX:\t' + line.translation));
        else out.push(noteParagraph(line.text));
      }
    }
  });
  return { ...KODANSHA_STYLE, paragraphs: out };
}
