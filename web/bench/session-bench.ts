// Speed figures of the document lifecycle on a whole volume, each beside the
// bare operation it builds on. Run:
//   npx vite build --config bench/vite.session-bench.config.ts --logLevel warn && node bench/dist/session-bench.mjs
import { performance } from 'node:perf_hooks';
import { EditorState, type Text } from '@codemirror/state';
import { decodeScriptText, decodeUtf8Strict, encodeScriptText } from '../src/document/codec';
import { EditorBuffer, type BufferEditor } from '../src/document/buffers';
import { DocumentSession, type SessionFileService } from '../src/document/documentSession';

const PAGES = 2000;

function buildScript(): string {
  const lines: string[] = [];
  for (let page = 1; page <= PAGES; page++) {
    lines.push(`# Page ${page}`);
    for (let panel = 1; panel <= 4; panel++) {
      lines.push(`- Panel ${panel}`);
      for (let n = 0; n < 5; n++) lines.push(`Mika: Line ${n} of panel ${panel}, where everyone waits for the last train home in the rain.`);
      lines.push('* KRAK (crack)');
      lines.push('! Letterer: keep the sign in the background legible.');
    }
  }
  return lines.join('\n');
}

function figures(samples: number[]): string {
  const sorted = [...samples].sort((a, b) => a - b);
  const at = (q: number) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return `median ${at(0.5).toFixed(3)} ms, p95 ${at(0.95).toFixed(3)} ms`;
}

function time(runs: number, work: () => void): number[] {
  const samples: number[] = [];
  for (let i = 0; i < runs; i++) {
    const start = performance.now();
    work();
    samples.push(performance.now() - start);
  }
  return samples;
}

const text = buildScript();
const raw = '\uFEFF' + text.replace(/\n/g, '\r\n');
const bytes = new TextEncoder().encode(raw);
console.log(`script: ${PAGES} pages, ${(bytes.length / 1e6).toFixed(2)} MB with BOM and CRLF breaks`);

// Codec: opening and saving the file's text.
const bareDecode = time(15, () => new TextDecoder('utf-8', { fatal: true, ignoreBOM: true }).decode(bytes));
const decode = time(15, () => decodeScriptText(decodeUtf8Strict(bytes, 'vol.quibbet')));
console.log(`decode (strict UTF-8 + BOM/breaks): ${figures(decode)}  | anchor, bare fatal TextDecoder: ${figures(bareDecode)}`);
const format = decodeScriptText(raw).format;
const bareEncode = time(15, () => new TextEncoder().encode(raw));
const encode = time(15, () => new TextEncoder().encode(encodeScriptText(text, format)));
console.log(`encode (breaks + BOM restored, to bytes): ${figures(encode)}  | anchor, bare TextEncoder: ${figures(bareEncode)}`);

// The session's share of one keystroke: the state that goes to the window
// on every change of the editor's document.
const files: SessionFileService = {
  pickOpenPath: async () => null,
  pickSavePath: async () => null,
  readFile: async () => raw,
  writeFile: async () => {},
  exists: async () => true,
};
const editor = {
  view: { state: EditorState.create({ doc: '' }) },
  getText: () => editor.view.state.doc.toString(),
  loadDocument(t: string) {
    editor.view = { state: EditorState.create({ doc: t }) };
  },
  setContent() {},
};
const buffer = new EditorBuffer();
const session = new DocumentSession(files, { buffer });
buffer.attach(editor as unknown as BufferEditor);
let dirtyStates = 0;
session.subscribe((state) => {
  if (state.isDirty) dirtyStates++;
});
await session.openPath('/bench/vol.quibbet');

/** The session's work for 200 keystrokes at a position, typing a letter and deleting it again. */
function keystrokes(at: number): number[] {
  const samples: number[] = [];
  for (let k = 0; k < 200; k++) {
    const state = editor.view.state;
    const change = k % 2 === 0 ? { from: at, insert: 'x' } : { from: at, to: at + 1 };
    editor.view = { state: state.update({ changes: change }).state };
    const start = performance.now();
    buffer.notifyChanged();
    samples.push(performance.now() - start);
  }
  return samples;
}

/** The anchor: what the same keystrokes would cost if every state built the whole text and compared it. */
function wholeTextKeystrokes(at: number): number[] {
  let state = editor.view.state;
  const saved = session.state.savedContent;
  const samples: number[] = [];
  for (let k = 0; k < 200; k++) {
    const change = k % 2 === 0 ? { from: at, insert: 'x' } : { from: at, to: at + 1 };
    state = state.update({ changes: change }).state;
    const doc: Text = state.doc;
    const start = performance.now();
    void (doc.toString() === saved);
    samples.push(performance.now() - start);
  }
  return samples;
}

for (const [where, at] of [
  ['middle', Math.floor(text.length / 2)],
  ['end', text.length],
] as const) {
  const ours = keystrokes(at);
  const anchor = wholeTextKeystrokes(at);
  console.log(`keystroke, session state at the ${where}: ${figures(ours)}  | anchor, whole text built and compared: ${figures(anchor)}`);
}
console.log(`(${dirtyStates} dirty states of ${2 * 200} changes, as expected: every other one)`);
