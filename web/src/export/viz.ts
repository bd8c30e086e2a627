// Viz: the panel number leads the panel's first line; attributions stand
// right-aligned against 2880 and the text hangs at 3180.
import type { ScriptDocument } from '../document/scriptDocument';
import {
  LAYOUT_FONT, LAYOUT_SIZE, attribution, bold, eachPage, exportedLines, noteParagraph, pageHeading, plain, textParagraphs,
  type DocxLayout, type DocxParagraph, type LayoutStyle,
} from './layout';

export const VIZ_STYLE: LayoutStyle = {
  styleId: 'VizStyle',
  styleName: 'Viz Style',
  font: LAYOUT_FONT,
  size: LAYOUT_SIZE,
  indent: { left: 3180, hanging: 3180 },
  lineSpacing: null,
  tabStops: [
    { type: 'right', position: 2880 },
    { type: 'left', position: 3180 },
  ],
};

export function buildViz(doc: ScriptDocument): DocxLayout {
  const out: DocxParagraph[] = [];
  eachPage(doc, out, (page) => {
    out.push(bold(pageHeading(page)));
    // The number of the panel whose first line is still to come.
    let pending: number | null = null;
    const flush = () => {
      if (pending !== null) out.push(plain(String(pending)));
      pending = null;
    };
    for (const panel of page.panels) {
      flush();
      pending = panel.number;
      for (const line of exportedLines(panel.lines)) {
        const lead = (pending === null ? '' : String(pending)) + '\t';
        if (line.kind === 'text') {
          out.push(...textParagraphs(line, lead + attribution(line) + ':\t', '\t\t'));
        } else if (line.kind === 'sfx') {
          out.push(plain(lead + 'SFX:\t' + line.translation));
        } else {
          flush();
          out.push(noteParagraph(line.text));
        }
        pending = null;
      }
    }
    flush();
  });
  return { ...VIZ_STYLE, paragraphs: out };
}
