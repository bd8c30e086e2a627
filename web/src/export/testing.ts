// Shared by the export tests: the worked example script and a compact
// reading of a layout's paragraphs.
import type { DocxLayout, DocxParagraph } from './layout';

/** Page 1 with two panels, then a spread: every kind of line once. */
export const EXAMPLE_SCRIPT = [
  '# 1',
  '- 1',
  'Ann: Hi *there*',
  '@ やあ',
  ': Bye',
  '* BAM (ban)',
  '! check',
  '- 2',
  'Bob/Shout: No!',
  '## 2',
  '- 1',
  'Ann/Narration: Later.',
  '',
].join('\n');

/**
 * One text per paragraph: TAB as "⇥", bold runs in "*", italic in "_";
 * "(underlined)" and "(yellow)" after a paragraph holding such runs.
 */
export function showParagraph(p: DocxParagraph): string {
  if (p.runs.length === 0) return '(empty)';
  let text = '';
  for (const run of p.runs) {
    let t = run.text.replaceAll('\t', '⇥');
    if (run.italic) t = `_${t}_`;
    if (run.bold) t = `*${t}*`;
    text += t;
  }
  if (p.runs.some((r) => r.underline)) text += ' (underlined)';
  if (p.runs.some((r) => r.highlight === 'yellow')) text += ' (yellow)';
  return text;
}

export function show(layout: DocxLayout): string[] {
  return layout.paragraphs.map(showParagraph);
}
