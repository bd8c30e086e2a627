// Turns a layout into the bytes of a Word document with the docx package.
import {
  BuilderElement, Document, NextAttributeComponent, XmlComponent, LineRuleType, Packer, Paragraph, Tab, TabStopType, TextRun, UnderlineType,
  type IParagraphStyleOptions, type ParagraphChild, type PositiveUniversalMeasure,
} from 'docx';
import type { DocxLayout, DocxRun } from './layout';

export const DOCX_MEDIA_TYPE = 'application/vnd.openxmlformats-officedocument.wordprocessingml.document';

// Characters XML 1.0 does not allow: C0 controls other than TAB, LF and CR,
// U+FFFE, U+FFFF and unpaired surrogates. One of them in document.xml makes
// Word and LibreOffice refuse the whole file, so they are dropped here.
const XML_FORBIDDEN = /[\u0000-\u0008\u000B\u000C\u000E-\u001F\uFFFE\uFFFF]|[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g;

export function xmlSafe(text: string): string {
  return text.replace(XML_FORBIDDEN, '');
}

// Text goes into <w:t> directly: a string child of a docx run would be
// taken for a page-number field when it reads "CURRENT" or "SECTION".
class RunText extends XmlComponent {
  constructor(text: string) {
    super('w:t');
    this.root.push(new NextAttributeComponent({ space: { key: 'xml:space', value: 'preserve' } }), text);
  }
}

function lineBreak(): BuilderElement {
  return new BuilderElement({ name: 'w:br' });
}

const SEPARATORS = /\t|\r\n|\r|\n/;

/** A run's text as Word content: TAB as a tab, every line break as a line break. */
function runContent(text: string): XmlComponent[] {
  const content: XmlComponent[] = [];
  let rest = xmlSafe(text);
  for (;;) {
    const m = SEPARATORS.exec(rest);
    const piece = m ? rest.slice(0, m.index) : rest;
    if (piece !== '') content.push(new RunText(piece));
    if (!m) return content;
    content.push(m[0] === '\t' ? new Tab() : lineBreak());
    rest = rest.slice(m.index + m[0].length);
  }
}

function textRun(run: DocxRun): TextRun {
  return new TextRun({
    bold: run.bold,
    italics: run.italic,
    underline: run.underline ? { type: UnderlineType.SINGLE } : undefined,
    highlight: run.highlight,
    children: runContent(run.text),
  });
}

function paragraphStyle(layout: DocxLayout): IParagraphStyleOptions {
  return {
    id: layout.styleId,
    name: layout.styleName,
    // One font name fills all four font slots; the size also goes to the
    // complex-script size.
    run: { font: layout.font, size: layout.size as PositiveUniversalMeasure },
    paragraph: {
      ...(layout.lineSpacing === null ? {} : { spacing: { line: layout.lineSpacing, lineRule: LineRuleType.AUTO } }),
      // Left and hanging only: LibreOffice drops the hanging indent when a
      // firstLine of 0 stands beside it, and the columns collapse.
      ...(layout.indent === null ? {} : { indent: { left: layout.indent.left, hanging: layout.indent.hanging } }),
    },
  };
}

/** The Word document of a layout: one style, one section, DEFLATE-packed. */
export async function buildDocxBytes(layout: DocxLayout): Promise<Uint8Array> {
  const tabStops = layout.tabStops.map((stop) => ({
    type: stop.type === 'right' ? TabStopType.RIGHT : TabStopType.LEFT,
    position: stop.position,
  }));
  const document = new Document({
    styles: { paragraphStyles: [paragraphStyle(layout)] },
    sections: [
      {
        children: layout.paragraphs.map(
          (p) =>
            new Paragraph({
              style: layout.styleId,
              tabStops: tabStops.length > 0 ? tabStops : undefined,
              children: p.runs.map(textRun) as ParagraphChild[],
            }),
        ),
      },
    ],
  });
  return Packer.pack(document, 'uint8array');
}
