import { TreeBuffer, type NodeType, type SyntaxNode, type Tree } from '@lezer/common';
import { ensureSyntaxTree } from '@codemirror/language';
import { isolateHistory } from '@codemirror/commands';
import { ChangeSet, EditorState, Text, type ChangeSpec, type Transaction, type TransactionSpec } from '@codemirror/state';

/** Highest start page; pages after it count on without a bound. */
export const MAX_START_PAGE = 9999;

/** Parse budget of every whole-script numbering edit. */
const NUMBERING_PARSE_BUDGET_MS = 1000;

/** Passes of insert and remove; the last one must find nothing to change. */
const MAX_PASSES = 5;

export interface NodeNumber {
  page: number;
  spread: boolean;
  panel: number | null;
}

export interface FirstPageLine {
  node: SyntaxNode;
  labelFrom: number;
  labelTo: number;
}

// Optional blanks, an optional word, then 12, 12-13, 3.2 or 12-13.4.
const LABEL_NUMBER = /^(\s*)((?:pages?|panels?)\s*)?(\d+(?:[.-]\d+)*)/i;

interface LabelNumber {
  /** Offset of the number inside the label. */
  start: number;
  end: number;
  text: string;
  value: number;
}

function labelNumber(label: string): LabelNumber | null {
  const m = LABEL_NUMBER.exec(label);
  if (!m) return null;
  const start = m[1].length + (m[2]?.length ?? 0);
  const text = m[3];
  return { start, end: start + text.length, text, value: parseInt(/^\d+/.exec(text)![0], 10) };
}

/** The value of the number that begins a label, or null when there is none. */
export function labelNumberValue(label: string): number | null {
  return labelNumber(label)?.value ?? null;
}

function validStart(value: number): boolean {
  return value >= 1 && value <= MAX_START_PAGE;
}

export function pageLabel(n: NodeNumber): string {
  return n.spread ? `${n.page}-${n.page + 1}` : `${n.page}`;
}

export function numberLabel(n: NodeNumber): string {
  return n.panel === null ? pageLabel(n) : `${pageLabel(n)}.${n.panel}`;
}

export function fullLabel(n: NodeNumber): string {
  if (n.panel !== null) return numberLabel(n);
  return (n.spread ? 'Pages ' : 'Page ') + pageLabel(n);
}

function lineStartBlank(doc: Text, pos: number, spacesAndTabsOnly: boolean): boolean {
  const line = doc.lineAt(pos);
  const before = doc.sliceString(line.from, pos);
  return spacesAndTabsOnly ? /^[ \t]*$/.test(before) : /^\s*$/u.test(before);
}

function topOf(node: SyntaxNode): SyntaxNode {
  let top = node;
  while (top.parent) top = top.parent;
  return top;
}

/** The first Page or Spread child of the document node, when it is a proper page line. */
export function firstPageLine(top: SyntaxNode, doc: Text): FirstPageLine | null {
  let node = top.firstChild;
  while (node && node.name !== 'Page' && node.name !== 'Spread') node = node.nextSibling;
  if (!node) return null;
  const spread = node.name === 'Spread';
  const token = node.firstChild;
  if (!token || token.name !== (spread ? 'SpreadToken' : 'PageToken')) return null;
  const marker = spread ? '##' : '#';
  if (doc.sliceString(node.from, node.from + marker.length) !== marker) return null;
  if (!lineStartBlank(doc, node.from, true)) return null;
  let labelTo = token.to;
  if (labelTo > token.from && doc.sliceString(labelTo - 1, labelTo) === '\n') labelTo--;
  return { node, labelFrom: node.from + marker.length, labelTo: Math.max(labelTo, node.from + marker.length) };
}

export function startPage(top: SyntaxNode, doc: Text): number {
  const first = firstPageLine(top, doc);
  if (!first) return 1;
  const num = labelNumber(doc.sliceString(first.labelFrom, first.labelTo));
  return num && validStart(num.value) ? num.value : 1;
}

const isStopper = (node: SyntaxNode): boolean => node.type.isError || node.name.endsWith('Token');

function countOf(node: SyntaxNode): number {
  let count = 1;
  for (let prev = node.prevSibling; prev && !isStopper(prev); prev = prev.prevSibling) {
    count += prev.name === 'Spread' ? 2 : 1;
  }
  return count;
}

/**
 * A stretch of the document node's children as the count back sees it:
 * whether it holds a token or an error node, and the weight after the
 * last of them (all of its weight when it holds none).
 */
export interface PageRun {
  stop: boolean;
  tail: number;
}

const NO_RUN: PageRun = { stop: false, tail: 0 };

function joinRuns(a: PageRun, b: PageRun): PageRun {
  if (b.stop) return b;
  if (b.tail === 0) return a;
  return { stop: a.stop, tail: a.tail + b.tail };
}

function itemRun(type: NodeType): PageRun {
  if (type.isError || type.name.endsWith('Token')) return { stop: true, tail: 0 };
  return { stop: false, tail: type.name === 'Spread' ? 2 : 1 };
}

// A subtree that the parser reused after an edit is the same object, so
// the runs of the unnamed nodes that hold a volume's pages are kept by
// identity: after a keystroke only the nodes on the path to it are read.
const runsOfTrees = new WeakMap<Tree, PageRun>();
const runsOfBuffers = new WeakMap<TreeBuffer, PageRun>();

function bufferRun(buffer: TreeBuffer, from: number, to: number): PageRun {
  const data = buffer.buffer;
  let run = NO_RUN;
  for (let i = from; i < to; i = data[i + 3]) {
    const type = buffer.set.types[data[i]];
    run = joinRuns(run, type.isAnonymous ? bufferRun(buffer, i + 4, data[i + 3]) : itemRun(type));
  }
  return run;
}

/** The run of one child of the document node, or of an unnamed node among them. */
function childRun(child: Tree | TreeBuffer): PageRun {
  if (child instanceof TreeBuffer) {
    let run = runsOfBuffers.get(child);
    if (!run) runsOfBuffers.set(child, (run = bufferRun(child, 0, child.buffer.length)));
    return run;
  }
  if (!child.type.isAnonymous) return itemRun(child.type);
  let run = runsOfTrees.get(child);
  if (!run) {
    run = NO_RUN;
    for (const part of child.children) run = joinRuns(run, childRun(part));
    runsOfTrees.set(child, run);
  }
  return run;
}

/**
 * The run of the document node's children before the page or spread
 * from..to of that name, read down the path to it (unnamed nodes entered
 * as the syntax nodes' sibling steps enter them); null when it is not
 * found there.
 */
export function runBeforePage(tree: Tree, name: string, from: number, to: number): PageRun | null {
  let run = NO_RUN;
  let node: Tree = tree;
  let offset = 0;
  for (;;) {
    let inside: Tree | null = null;
    for (let i = 0; i < node.children.length; i++) {
      const child = node.children[i];
      const start = offset + node.positions[i];
      const end = start + child.length;
      if (end <= from && start < from) {
        run = joinRuns(run, childRun(child));
        continue;
      }
      if (child instanceof TreeBuffer) {
        if (start > from || to > end) return null;
        return pageInBuffer(child, start, 0, child.buffer.length, run, name, from, to);
      }
      if (child.type.isAnonymous) {
        if (start > from || to > end) return null;
        inside = child;
        offset = start;
        break;
      }
      if (start === from && end === to && child.type.name === name) return run;
      return null;
    }
    if (!inside) return null;
    node = inside;
  }
}

function pageInBuffer(buffer: TreeBuffer, offset: number, i: number, end: number, before: PageRun, name: string, from: number, to: number): PageRun | null {
  const data = buffer.buffer;
  let run = before;
  for (; i < end; i = data[i + 3]) {
    const type = buffer.set.types[data[i]];
    const start = offset + data[i + 1];
    const stop = offset + data[i + 2];
    if (stop <= from && start < from) {
      run = joinRuns(run, type.isAnonymous ? bufferRun(buffer, i + 4, data[i + 3]) : itemRun(type));
      continue;
    }
    if (type.isAnonymous) {
      if (start > from || to > stop) return null;
      return pageInBuffer(buffer, offset, i + 4, data[i + 3], run, name, from, to);
    }
    if (start === from && stop === to && type.name === name) return run;
    return null;
  }
  return null;
}

/** Siblings counted back before the runs of the tree are used instead. */
const SHORT_COUNT = 4;

/**
 * countOf of a page or spread. A page near the end of a volume, which the
 * gutter asks for on every keystroke there, is read from the runs of its
 * tree rather than counted back over every page before it.
 */
function pageCount(node: SyntaxNode, top: SyntaxNode): number {
  let count = 1;
  let steps = 0;
  for (let prev = node.prevSibling; prev && !isStopper(prev); prev = prev.prevSibling) {
    count += prev.name === 'Spread' ? 2 : 1;
    if (++steps === SHORT_COUNT) return longPageCount(node, top);
  }
  return count;
}

function longPageCount(node: SyntaxNode, top: SyntaxNode): number {
  const tree = top.tree;
  if (!tree || node.parent?.parent || tree.length !== top.to || node.from === node.to) return countOf(node);
  const run = runBeforePage(tree, node.name, node.from, node.to);
  return run ? 1 + run.tail : countOf(node);
}

/** The numbering of a Page or Spread node of the document node `top`, whose pages start at `start`. */
export function pageNumberFrom(node: SyntaxNode, top: SyntaxNode, start: number): NodeNumber {
  return { page: start + pageCount(node, top) - 1, spread: node.name === 'Spread', panel: null };
}

/** A panel's number within its page, counted back over its siblings. */
export const panelCount = (node: SyntaxNode): number => countOf(node);

/** The numbering of a Page, Spread or Panel node as the gutter and the commands see it. */
export function nodeNumber(node: SyntaxNode, doc: Text): NodeNumber | null {
  if (node.name === 'Page' || node.name === 'Spread') {
    const top = topOf(node);
    return pageNumberFrom(node, top, startPage(top, doc));
  }
  if (node.name === 'Panel') {
    const parent = node.parent;
    if (!parent || (parent.name !== 'Page' && parent.name !== 'Spread')) return null;
    const page = nodeNumber(parent, doc)!;
    return { page: page.page, spread: page.spread, panel: panelCount(node) };
  }
  return null;
}

interface NumberedLine {
  number: NodeNumber;
  isFirstPageLine: boolean;
  /** Start of the line's marker. */
  from: number;
  markerLength: number;
  labelFrom: number;
  labelTo: number;
  /**
   * The line's token holds nothing but the marker, the label and the
   * line break, so the label parsed as one plain run (or none).
   */
  plainToken: boolean;
}

const MARKERS: Record<string, string> = { Page: '#', Spread: '##', Panel: '-' };

interface NumberedLines {
  lines: NumberedLine[];
  start: number;
}

/**
 * Every numbered page, spread and panel line, in one walk: counts run over
 * siblings and restart after a token or an error node, as nodeNumber's do.
 */
function numberedLines(tree: Tree, doc: Text): NumberedLines {
  const top = tree.topNode;
  const start = startPage(top, doc);
  const first = firstPageLine(top, doc);
  const lines: NumberedLine[] = [];
  const visit = (parent: SyntaxNode, parentNumber: NodeNumber | null): void => {
    let running = 0;
    for (let child = parent.firstChild; child; child = child.nextSibling) {
      if (isStopper(child)) {
        running = 0;
        visit(child, null);
        continue;
      }
      const count = running + 1;
      running += child.name === 'Spread' ? 2 : 1;
      if (child.name === 'Line') continue;
      let number: NodeNumber | null = null;
      if (child.name === 'Page' || child.name === 'Spread') {
        number = { page: start + count - 1, spread: child.name === 'Spread', panel: null };
      } else if (child.name === 'Panel' && parentNumber && (parent.name === 'Page' || parent.name === 'Spread')) {
        number = { page: parentNumber.page, spread: parentNumber.spread, panel: count };
      }
      if (number) {
        const marker = MARKERS[child.name];
        if (
          doc.sliceString(child.from, child.from + marker.length) === marker &&
          lineStartBlank(doc, child.from, false)
        ) {
          const labelFrom = child.from + marker.length;
          const labelTo = Math.max(labelFrom, doc.lineAt(child.from).to);
          const token = child.firstChild;
          lines.push({
            number,
            isFirstPageLine: first !== null && first.node.from === child.from && first.node.name === child.name,
            from: child.from,
            markerLength: marker.length,
            labelFrom,
            labelTo,
            plainToken:
              token !== null &&
              token.name === child.name + 'Token' &&
              token.from === child.from &&
              token.to === labelTo + 1 &&
              labelTo < doc.length &&
              token.firstChild === null,
          });
        }
      }
      visit(child, number);
    }
  };
  visit(top, null);
  return { lines, start };
}

/** The label with its number written in (insert label function). */
export function insertLabel(label: string, n: NodeNumber): string {
  const num = labelNumber(label);
  if (num) {
    let replacement: string;
    if (n.panel !== null) replacement = /^\d+$/.test(num.text) ? `${n.panel}` : numberLabel(n);
    else replacement = pageLabel(n);
    return label.slice(0, num.start) + replacement + label.slice(num.end);
  }
  if (/^\s*$/u.test(label)) return ' ' + fullLabel(n);
  const lead = /^\s*/u.exec(label)![0];
  return (lead || ' ') + fullLabel(n) + ' ' + label.slice(lead.length);
}

/** The label with its leading numbers taken out (remove label function). */
export function removeLabel(label: string, keepStart: boolean): string {
  if (keepStart) {
    const num = labelNumber(label);
    if (num && validStart(num.value) && num.value !== 1) return label;
  }
  let rest = label;
  let removed = false;
  for (let num = labelNumber(rest); num; num = labelNumber(rest)) {
    rest = rest.slice(num.end);
    removed = true;
  }
  if (!removed) return label;
  rest = rest.replace(/^\s+/u, '');
  if (rest === '') return '';
  const lead = /^\s*/u.exec(label)![0];
  return (lead || ' ') + rest;
}

/** The smallest replacement that turns old into new at `from`. */
function smallestChange(from: number, oldText: string, newText: string): ChangeSpec | null {
  if (oldText === newText) return null;
  let head = 0;
  const max = Math.min(oldText.length, newText.length);
  while (head < max && oldText.charCodeAt(head) === newText.charCodeAt(head)) head++;
  let tail = 0;
  while (
    tail < max - head &&
    oldText.charCodeAt(oldText.length - 1 - tail) === newText.charCodeAt(newText.length - 1 - tail)
  ) tail++;
  return { from: from + head, to: from + oldText.length - tail, insert: newText.slice(head, newText.length - tail) };
}

type LabelFunction = (label: string, line: NumberedLine) => string;

/**
 * Labels that keep the tree's shape when one is written over another:
 * after the blanks, nothing or a letter or digit and then only letters,
 * digits, blanks and a few marks, so the label is one plain run up to the
 * line break whatever it says.
 */
const SHAPE_KEEPING_LABEL = /^[ \t]*(?:[A-Za-z0-9][A-Za-z0-9 \t.,'&-]*)?$/;

interface LabelPass {
  changes: ChangeSpec[];
  /** Every changed label was, and stays, a plain run in a plain token. */
  shapeKept: boolean;
  /** The first page line's label changed. */
  firstChanged: boolean;
}

function labelChanges(lines: readonly NumberedLine[], doc: Text, fn: LabelFunction): LabelPass {
  const changes: ChangeSpec[] = [];
  let shapeKept = true;
  let firstChanged = false;
  for (const line of lines) {
    const label = doc.sliceString(line.labelFrom, line.labelTo);
    const next = fn(label, line);
    const change = smallestChange(line.labelFrom, label, next);
    if (!change) continue;
    changes.push(change);
    if (line.isFirstPageLine) firstChanged = true;
    if (shapeKept && !(line.plainToken && SHAPE_KEEPING_LABEL.test(label) && SHAPE_KEEPING_LABEL.test(next))) {
      shapeKept = false;
    }
  }
  return { changes, shapeKept, firstChanged };
}

/**
 * The numbered lines of the changed text without a reparse, for changes
 * that kept the tree's shape: the same nodes with their positions moved,
 * and the numbers moved with the start page when the first page line
 * changed.
 */
function movedLines(old: NumberedLines, changes: ChangeSet, doc: Text, firstChanged: boolean): NumberedLines {
  // Lines and changes both run in document order, and no change touches a
  // marker, so a line moves by the length difference of the changes
  // before it.
  const ends: number[] = [];
  const shifts: number[] = [];
  let shift = 0;
  changes.iterChangedRanges((fromA, toA, fromB, toB) => {
    shift += toB - fromB - (toA - fromA);
    ends.push(toA);
    shifts.push(shift);
  });
  let next = 0;
  let delta = 0;
  const moved = old.lines.map((line) => {
    while (next < ends.length && ends[next] <= line.from) delta = shifts[next++];
    const from = line.from + delta;
    const labelFrom = from + line.markerLength;
    return { ...line, from, labelFrom, labelTo: Math.max(labelFrom, doc.lineAt(from).to) };
  });
  let start = old.start;
  if (firstChanged) {
    const first = moved.find((line) => line.isFirstPageLine)!;
    const num = labelNumber(doc.sliceString(first.labelFrom, first.labelTo));
    start = num && validStart(num.value) ? num.value : 1;
  }
  if (start !== old.start) {
    for (const line of moved) line.number = { ...line.number, page: line.number.page - old.start + start };
  }
  return { lines: moved, start };
}

function renumber(state: EditorState, fn: LabelFunction): TransactionSpec | null {
  // `working` holds the text with the changes made before `pending`; it is
  // brought up to date only when a pass has to parse again.
  let working = state;
  let pending: ChangeSet | null = null;
  let doc = state.doc;
  let total: ChangeSet | null = null;
  let lines: NumberedLines | null = null;
  for (let pass = 1; pass <= MAX_PASSES; pass++) {
    if (!lines) {
      if (pending) working = working.update({ changes: pending }).state;
      pending = null;
      const tree = ensureSyntaxTree(working, working.doc.length, NUMBERING_PARSE_BUDGET_MS);
      if (!tree) return null;
      lines = numberedLines(tree, working.doc);
    }
    const result = labelChanges(lines.lines, doc, fn);
    if (result.changes.length === 0) break;
    if (pass === MAX_PASSES) return null;
    const set = ChangeSet.of(result.changes, doc.length);
    total = total ? total.compose(set) : set;
    pending = pending ? pending.compose(set) : set;
    doc = set.apply(doc);
    // A label rewritten within one plain run leaves every node where it
    // was, so the next pass needs no parse; anything else parses again.
    lines = result.shapeKept ? movedLines(lines, set, doc, result.firstChanged) : null;
  }
  return total ? { changes: total, annotations: isolateHistory.of('before'), userEvent: 'input.numbers' } : null;
}

/** Changes that write every page, spread and panel number into its label, or null. */
export function insertNumbersEdit(state: EditorState): TransactionSpec | null {
  return renumber(state, (label, line) => insertLabel(label, line.number));
}

/** Changes that take the numbers out of every label, or null. */
export function removeNumbersEdit(state: EditorState): TransactionSpec | null {
  return renumber(state, (label, line) => removeLabel(label, line.isFirstPageLine && line.number.panel === null));
}

/** The transaction that makes the first page line start the numbering at n, or null. */
export function setStartPage(state: EditorState, n: number): Transaction | null {
  if (!Number.isInteger(n) || !validStart(n)) return null;
  const tree = ensureSyntaxTree(state, state.doc.length, NUMBERING_PARSE_BUDGET_MS);
  if (!tree) return null;
  const first = firstPageLine(tree.topNode, state.doc);
  if (!first) return null;
  const label = state.doc.sliceString(first.labelFrom, first.labelTo);
  const num = labelNumber(label);
  if (num && num.value === n) return null;
  if (n === 1 && !num) return null;
  const change = smallestChange(
    first.labelFrom,
    label,
    insertLabel(label, { page: n, spread: first.node.name === 'Spread', panel: null }),
  );
  if (!change) return null;
  return state.update({ changes: change, annotations: isolateHistory.of('full'), userEvent: 'input.numbers' });
}

/** Writes the numbers into every label; true when the script changed. */
export function insertNumbers(view: { state: EditorState; dispatch: (edit: TransactionSpec) => void }): boolean {
  const edit = insertNumbersEdit(view.state);
  if (!edit) return false;
  view.dispatch(edit);
  return true;
}

/** Takes the numbers out of every label; true when the script changed. */
export function removeNumbers(view: { state: EditorState; dispatch: (edit: TransactionSpec) => void }): boolean {
  const edit = removeNumbersEdit(view.state);
  if (!edit) return false;
  view.dispatch(edit);
  return true;
}
