// @vitest-environment jsdom
import '../testing/dom';
import { expect, test, vi } from 'vitest';
import { EditorState } from '@codemirror/state';
import { EditorView } from '@codemirror/view';
import { ensureSyntaxTree, syntaxTree } from '@codemirror/language';
import { scriptLanguageSupport } from '../language/language';
import { findExtension } from '../find/find';
import { LineIndex } from '../language/lineIndex';
import { backgroundParse } from './backgroundParse';

function parsedInSlices(doc: string): EditorView {
  return new EditorView({
    parent: document.body,
    state: EditorState.create({ doc, extensions: [scriptLanguageSupport(), findExtension(), backgroundParse] }),
  });
}

test('the background parse grows the tree to the end and the line index follows', async () => {
  const page = '# p\n\t- 1\n\t\tMika: ' + 'word '.repeat(30) + '\n\t\t* BANG (don)\n';
  const doc = page.repeat(4000);
  const view = parsedInSlices(doc);
  try {
    expect(syntaxTree(view.state).length).toBeLessThan(doc.length);
    expect(view.state.field(LineIndex).complete).toBe(false);
    await vi.waitFor(() => expect(view.state.field(LineIndex).complete).toBe(true), { timeout: 20000, interval: 50 });
    expect(view.state.field(LineIndex).lines.length).toBe(8000);
  } finally {
    view.destroy();
  }
  // On a busy machine the slices come slower; the wait above carries the real bound.
}, 30000);

test('a window that draws no frame (out of sight) still parses to the end', async () => {
  vi.stubGlobal('requestAnimationFrame', () => 1);
  vi.stubGlobal('cancelAnimationFrame', () => {});
  const doc = '# p\n\t- 1\n\t\tMika: Hello there.\n'.repeat(3000);
  const view = parsedInSlices(doc);
  try {
    await vi.waitFor(() => expect(syntaxTree(view.state).length).toBe(doc.length), { timeout: 20000, interval: 50 });
  } finally {
    view.destroy();
    vi.unstubAllGlobals();
  }
}, 30000);

// Blocks and verbatim runs many stretches long, so stretch ends fall inside them.
const longBlock = '# Page 1\n\t- 1\n\t\tMika: ===\n' + '\t\tSaid on and on, *loud* and _soft_.\n'.repeat(3000) + '===\n';
const longVerbatim = '# Page 1\n\t- 1\n\t\tOsric: /= ' + 'raw text: not # a page\n'.repeat(3000) + ' =/ done.\n';
const pages = Array.from({ length: 1500 }, (_, i) => `# Page ${i + 1}\n\t- ${i + 1}.1\n\t\tNell/Loud: Hey!\n\t\t! Note\n\t\t@ 原文\n`).join('');

test.each([
  ['many pages', pages],
  ['a block longer than a stretch', pages + longBlock + pages],
  ['a verbatim run longer than a stretch', longVerbatim + pages],
  ['an unclosed block to the end', pages + '# Page 9\n\t- 1\n\t\tMika: ===\n' + '\t\tOn and on.\n'.repeat(5000)],
])('the tree parsed in slices is the tree of one whole parse: %s', async (_, doc) => {
  const whole = ensureSyntaxTree(EditorState.create({ doc, extensions: [scriptLanguageSupport()] }), doc.length, 1e9)!;
  const view = parsedInSlices(doc);
  try {
    await vi.waitFor(() => expect(syntaxTree(view.state).length).toBe(doc.length), { timeout: 60000, interval: 50 });
    expect(syntaxTree(view.state).toString()).toBe(whole.toString());
  } finally {
    view.destroy();
  }
}, 90000);
