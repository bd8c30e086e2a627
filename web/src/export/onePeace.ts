// One Peace: bare page labels, no panels, no speakers; an empty paragraph
// wherever a new speaker, sound effect or note begins.
import type { ScriptDocument } from '../document/scriptDocument';
import {
  LAYOUT_FONT, LAYOUT_SIZE, emptyParagraph, exportedLines, pageLabel, plain, textParagraphs,
  type DocxLayout, type DocxParagraph, type LayoutStyle,
} from './layout';

export const ONE_PEACE_STYLE: LayoutStyle = {
  styleId: 'OnePeaceStyle',
  styleName: 'One Peace Style',
  font: LAYOUT_FONT,
  size: LAYOUT_SIZE,
  indent: null,
  lineSpacing: 240,
  tabStops: [],
};

/** Marks a balloon for the letterer's smaller type. */
export const SMALL_MARK = '小さめ';

export function buildOnePeace(doc: ScriptDocument): DocxLayout {
  const out: DocxParagraph[] = [];
  const brk = () => {
    if (out.length > 0) out.push(emptyParagraph());
  };
  for (const page of doc.pages) {
    brk();
    out.push(plain(pageLabel(page)));
    for (const panel of page.panels) {
      for (const line of exportedLines(panel.lines)) {
        if (line.kind === 'text') {
          if (line.explicitOrigin) brk();
          const paragraphs = textParagraphs(line, line.style.toLowerCase() === 'small' ? SMALL_MARK + '\t' : '');
          for (const p of paragraphs) if (p.runs.length > 0) out.push(p);
        } else if (line.kind === 'sfx') {
          brk();
          out.push(plain('SFX\t' + line.translation));
        } else {
          brk();
          out.push({ runs: [{ text: `[NOTE: ${line.text}]`, highlight: 'yellow' }] });
        }
      }
    }
  }
  return { ...ONE_PEACE_STYLE, paragraphs: out };
}
