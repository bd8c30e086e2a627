// Speed figures of the markup core on a whole volume: run with `npm run bench`.
import { performance } from 'node:perf_hooks';
import { TreeFragment, type Tree } from '@lezer/common';
import { EditorState, Text } from '@codemirror/state';
import { ensureSyntaxTree } from '@codemirror/language';
import { scriptParser } from '../src/language/parser';
import { scriptLanguageSupport } from '../src/language/language';
import { indexLines } from '../src/language/lineIndex';
import { defaultFindQuery, searchDocument } from '../src/find/find';
import { insertNumbersEdit, removeNumbersEdit } from '../src/numbering/numbering';
import { computeStats, scriptDocumentFromTree } from '../src/document/scriptDocument';
import { buildScript } from './volume';

const PAGES = 2000;

function median(samples: number[]): number {
  const sorted = [...samples].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

function measure(name: string, runs: number, goalMs: number | null, setup: () => () => void): void {
  const samples: number[] = [];
  for (let i = 0; i < runs + 1; i++) {
    const run = setup();
    const start = performance.now();
    run();
    const ms = performance.now() - start;
    if (i > 0) samples.push(ms); // the first run warms the engine up
  }
  const m = median(samples);
  const goal = goalMs === null ? '' : `  (goal < ${goalMs} ms: ${m < goalMs ? 'met' : 'MISSED'})`;
  console.log(`${name.padEnd(44)} ${m.toFixed(2).padStart(9)} ms${goal}`);
}

const text = buildScript(PAGES);
const doc = Text.of(text.split('\n'));
console.log(`script: ${PAGES} pages, ${doc.lines} lines, ${(new TextEncoder().encode(text).length / 1e6).toFixed(2)} MB`);

let tree: Tree = scriptParser.parse(text);
measure('full parse', 7, 300, () => () => {
  tree = scriptParser.parse(text);
});

const mid = text.indexOf(': ', text.length >> 1) + 2;
const edited = text.slice(0, mid) + 'x' + text.slice(mid);
const fragments = TreeFragment.addTree(tree);
measure('incremental reparse, one character in the middle', 21, 1, () => {
  return () => {
    const changed = TreeFragment.applyChanges(fragments, [{ fromA: mid, toA: mid, fromB: mid, toB: mid + 1 }]);
    scriptParser.parse(edited, changed);
  };
});

measure('line index', 11, null, () => () => {
  indexLines(tree, doc);
});
const lines = indexLines(tree, doc);

const word = { ...defaultFindQuery(), text: 'station' };
measure('find all: word', 11, 30, () => () => {
  searchDocument(doc, word, Infinity, lines);
});
const pattern = { ...defaultFindQuery(), text: '\\b(?:night|light)\\b', regex: true };
measure('find all: pattern', 11, 30, () => () => {
  searchDocument(doc, pattern, Infinity, lines);
});
const filtered = { ...defaultFindQuery(), text: 'the', kinds: ['text' as const], origin: 'Mika' };
measure('find all: word in text lines of one Origin', 11, 30, () => () => {
  searchDocument(doc, filtered, Infinity, lines);
});

function parsedState(source: string): EditorState {
  const state = EditorState.create({ doc: source, extensions: [scriptLanguageSupport()] });
  ensureSyntaxTree(state, state.doc.length, 10000);
  return state.update({}).state;
}
// The generated script carries its numbers; the bare one has only markers.
const bare = text.replace(/^(\s*#+|\s*-)[^\n]*$/gm, '$1');
const bareState = parsedState(bare);
const numberedState = parsedState(text);
let gaveUp = 0;
measure('numbering: insert (bare labels)', 5, null, () => () => {
  if (!insertNumbersEdit(bareState)) gaveUp++;
});
measure('numbering: remove', 5, null, () => () => {
  if (!removeNumbersEdit(numberedState)) gaveUp++;
});
if (gaveUp > 0) console.log(`  numbering gave up ${gaveUp} time(s): the reparse took longer than its 1000 ms budget`);

let model = scriptDocumentFromTree(tree, text);
measure('ScriptDocument from the tree', 11, 100, () => () => {
  model = scriptDocumentFromTree(tree, text);
});
measure('DocumentStats', 11, 100, () => () => {
  computeStats(model);
});
