// @vitest-environment jsdom
import '../testing/dom';
import { expect, test, vi } from 'vitest';
import { EditorState } from '@codemirror/state';
import { EditorView } from '@codemirror/view';
import { syntaxTree } from '@codemirror/language';
import { scriptLanguageSupport } from '../language/language';
import { findExtension } from '../find/find';
import { LineIndex } from '../language/lineIndex';
import { backgroundParse } from './backgroundParse';

test('the background parse grows the tree to the end and the line index follows', async () => {
  const page = '# p\n\t- 1\n\t\tMika: ' + 'word '.repeat(30) + '\n\t\t* BANG (don)\n';
  const doc = page.repeat(4000);
  const view = new EditorView({
    parent: document.body,
    state: EditorState.create({ doc, extensions: [scriptLanguageSupport(), findExtension(), backgroundParse] }),
  });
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
