// The document window's editor beside a bare CodeMirror editor on the same
// 2,000-page script, in jsdom: the synchronous work of one keystroke
// (dispatch with every update listener: snapshot, gutter, line index,
// session state) and the opening of the editor. jsdom does no layout, so
// these are the script's own costs, not the web view's painting.
// Run with `npm run bench:window`.
import { performance } from 'node:perf_hooks';
import { JSDOM } from 'jsdom';

const dom = new JSDOM('<!doctype html><html><body></body></html>', { pretendToBeVisual: true });
const globals = dom.window as unknown as Record<string, unknown>;
for (const key of ['window', 'document', 'navigator', 'Node', 'Element', 'HTMLElement', 'Range', 'MutationObserver',
  'getComputedStyle', 'requestAnimationFrame', 'cancelAnimationFrame', 'KeyboardEvent', 'MouseEvent', 'Event', 'DOMRect']) {
  Object.defineProperty(globalThis, key, { value: globals[key], configurable: true, writable: true });
}

const { EditorState } = await import('@codemirror/state');
const { EditorView } = await import('@codemirror/view');
const { ensureSyntaxTree } = await import('@codemirror/language');
await import('../src/testing/dom');
const { EditorController } = await import('../src/editor/controller');
const { EditorBuffer } = await import('../src/document/buffers');
const { DocumentSession } = await import('../src/document/documentSession');
const { lineMarker } = await import('../src/numbering/gutter');
const { buildScript } = await import('./volume');
const PAGES = 2000;

const text = buildScript(PAGES);

// `--write-script <path>`: writes the script for the open benchmark of the real program and stops.
const writeAt = process.argv.indexOf('--write-script');
if (writeAt > 0) {
  const { writeFileSync } = await import('node:fs');
  writeFileSync(process.argv[writeAt + 1], text);
  process.exit(0);
}
const REPEATS = 60;

function stats(samples: number[]): { median: number; p95: number } {
  const sorted = [...samples].sort((a, b) => a - b);
  return { median: sorted[Math.floor(sorted.length / 2)], p95: sorted[Math.floor(sorted.length * 0.95)] };
}

/** One keystroke after another in each view, the views taking turns, so both see the same load. */
function typeAt(views: InstanceType<typeof EditorView>[], at: number): number[][] {
  const samples: number[][] = views.map(() => []);
  for (let i = 0; i < REPEATS; i++) {
    views.forEach((view, v) => {
      const pos = Math.min(at + i, view.state.doc.length);
      const t0 = performance.now();
      view.dispatch({ changes: { from: pos, insert: 'a' }, selection: { anchor: pos + 1 }, userEvent: 'input.type' });
      samples[v].push(performance.now() - t0);
    });
  }
  return samples;
}

function bare() {
  const parent = document.body.appendChild(document.createElement('div'));
  const t0 = performance.now();
  const view = new EditorView({ state: EditorState.create({ doc: text }), parent });
  return { view, open: performance.now() - t0 };
}

function windowEditor() {
  const parent = document.body.appendChild(document.createElement('div'));
  const buffer = new EditorBuffer();
  const files = { pickOpenPath: async () => null, pickSavePath: async () => null, readFile: async () => '', writeFile: async () => {}, exists: async () => false };
  const session = new DocumentSession(files, { buffer });
  buffer.loadText(text);
  let published = 0;
  session.subscribe(() => {});
  const t0 = performance.now();
  const controller = new EditorController({
    parent,
    doc: buffer.getText(),
    onChange: () => buffer.notifyChanged(),
    onSnapshot: () => published++,
  });
  buffer.attach(controller);
  const open = performance.now() - t0;
  return { view: controller.view, controller, open, published: () => published };
}

const line = (label: string, figure: string, anchor: string): void => console.log(`${label.padEnd(44)}${figure.padStart(12)}   ${anchor}`);
const ms = (n: number): string => `${n.toFixed(2)} ms`;

console.log(`script: ${PAGES} pages, ${(new TextEncoder().encode(text).length / 1e6).toFixed(2)} MB; ${REPEATS} keystrokes per place`);

const b = bare();
const w = windowEditor();
line('open (view made, first snapshot)', ms(w.open), `bare CodeMirror ${ms(b.open)}`);

for (const view of [b.view, w.view]) ensureSyntaxTree(view.state, view.state.doc.length, 20000);
w.view.dispatch({});

for (const [place, at] of [['end', text.length], ['middle', Math.floor(text.length / 2)]] as const) {
  const [bareSamples, windowSamples] = typeAt([b.view, w.view], at);
  const bareFigures = stats(bareSamples);
  const windowFigures = stats(windowSamples);
  line(`keystroke at the ${place}, median`, ms(windowFigures.median), `bare ${ms(bareFigures.median)} (goal <= 2x and < 4 ms)`);
  line(`keystroke at the ${place}, p95`, ms(windowFigures.p95), `bare ${ms(bareFigures.p95)} (goal < 8 ms)`);
}

// The gutter draws the lines on screen; jsdom keeps the screen at the top,
// so the markers of a screen at the end are asked for by hand after each keystroke.
const markerSamples: number[] = [];
for (let i = 0; i < REPEATS; i++) {
  const view = w.view;
  view.dispatch({ changes: { from: view.state.doc.length, insert: 'a' }, userEvent: 'input.type' });
  const doc = view.state.doc;
  const t0 = performance.now();
  for (let n = doc.lines - 40; n <= doc.lines; n++) lineMarker(view, view.lineBlockAt(doc.line(n).from));
  markerSamples.push(performance.now() - t0);
}
const markerFigures = stats(markerSamples);
line('gutter markers of the last 40 lines, median', ms(markerFigures.median), `p95 ${ms(markerFigures.p95)}, after each keystroke`);

const snapshotSamples: number[] = [];
for (let i = 0; i < REPEATS; i++) {
  const t0 = performance.now();
  void w.controller.snapshot;
  snapshotSamples.push(performance.now() - t0);
}
line('snapshot alone, median', ms(stats(snapshotSamples).median), '');

const t0 = performance.now();
const info = w.controller.documentStats();
line('Document Info figures', ms(performance.now() - t0), `goal < 100 ms (${info.pages} pages)`);

b.view.destroy();
w.controller.destroy();
process.exit(0);
