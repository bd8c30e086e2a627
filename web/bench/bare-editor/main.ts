// The anchor of the window benchmark: a bare CodeMirror editor with the
// window editor's basic extensions (active line, undo history, default and
// history keys, line wrapping) and a line-number gutter, no language. It
// starts reading the script named by `?script=` at once and shows it in an
// editor created with the text.
import { EditorState } from '@codemirror/state';
import { EditorView, highlightActiveLine, keymap, lineNumbers } from '@codemirror/view';
import { defaultKeymap, history, historyKeymap } from '@codemirror/commands';

const script = new URLSearchParams(location.search).get('script');
const text = script ? fetch(script).then((response) => response.text()) : Promise.resolve('');
const parent = document.getElementById('editor')!;

text.then((doc) => {
  const view = new EditorView({
    state: EditorState.create({
      doc,
      extensions: [lineNumbers(), highlightActiveLine(), history(), keymap.of([...defaultKeymap, ...historyKeymap]), EditorView.lineWrapping],
    }),
    parent,
  });
  (window as unknown as { benchView: EditorView }).benchView = view;
});
