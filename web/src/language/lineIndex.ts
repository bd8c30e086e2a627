import type { Tree, TreeCursor } from '@lezer/common';
import { syntaxTree } from '@codemirror/language';
import { StateField, type EditorState, type Text, type Transaction } from '@codemirror/state';

export type LineKind = 'text' | 'sfx' | 'note' | 'source';

export interface IndexedLine {
  kind: LineKind;
  from: number;
  to: number;
  contentFrom: number;
  contentTo: number;
  origin: string;
  style: string;
  explicitOrigin: boolean;
  owner: number;
}

export interface LineIndexValue {
  tree: Tree;
  lines: IndexedLine[];
  origins: string[];
  complete: boolean;
  /** How many lines carry each Origin, so that an edit updates `origins` without a pass over every line. */
  originCounts: ReadonlyMap<string, number>;
}

const KINDS: Record<string, LineKind> = { Text: 'text', Sfx: 'sfx', Note: 'note', Source: 'source' };

const collator = new Intl.Collator();

/** Locale-aware comparison of names in the user's default locale. */
export const compareNames = (a: string, b: string): number => collator.compare(a, b);

/**
 * Reads a document near one line at a time: the index asks for text in
 * document order, so the line last looked up almost always holds the
 * next position too, and no slice of the whole text is made.
 */
class LineReader {
  private from = 0;
  private text = '';
  private valid = false;

  constructor(private readonly doc: Text) {}

  private seek(pos: number): void {
    if (this.valid && pos >= this.from && pos <= this.from + this.text.length) return;
    const line = this.doc.lineAt(pos);
    this.from = line.from;
    this.text = line.text;
    this.valid = true;
  }

  /** The code unit at pos ("\n" at a line's end); pos is inside the document. */
  charAt(pos: number): string {
    this.seek(pos);
    return pos === this.from + this.text.length ? '\n' : this.text[pos - this.from];
  }

  slice(from: number, to: number): string {
    this.seek(from);
    if (to <= this.from + this.text.length) return this.text.slice(from - this.from, to - this.from);
    return this.doc.sliceString(from, to);
  }
}

const isLineBreak = (ch: string): boolean => ch === '\n' || ch === '\r' || ch === '\u2028' || ch === '\u2029';

function backOverBreaks(reader: LineReader, from: number, to: number): number {
  while (to > from && isLineBreak(reader.charAt(to - 1))) to--;
  return to;
}

/**
 * The text line under the cursor (a Text node): fills the record's
 * content range and origin and style, carrying them over from `carry`.
 */
function textLine(c: TreeCursor, reader: LineReader, record: IndexedLine, carry: { origin: string; style: string }): void {
  let attribFrom = -1;
  let attribTo = -1;
  let contentFrom = -1;
  let contentTo = -1;
  let originText: string | null = null;
  let styleText: string | null = null;
  if (c.firstChild()) {
    do {
      const name = c.name;
      if (name === 'Attrib') {
        attribFrom = c.from;
        attribTo = c.to;
        if (c.firstChild()) {
          do {
            const inner = c.name;
            if (inner === 'Origin' && originText === null) originText = reader.slice(c.from, c.to).trim();
            else if (inner === 'Style' && styleText === null) styleText = reader.slice(c.from, c.to).trim();
          } while (c.nextSibling());
          c.parent();
        }
      } else if (name === 'Content' && contentFrom < 0) {
        contentFrom = c.from;
        contentTo = c.to;
      }
    } while (c.nextSibling());
    c.parent();
  }
  if (contentFrom >= 0) {
    record.contentFrom = contentFrom;
    record.contentTo = contentTo;
  } else {
    record.contentFrom = record.contentTo = attribFrom >= 0 ? attribTo : record.from;
  }
  if (originText !== null) {
    carry.origin = originText;
    carry.style = '';
  }
  if (styleText !== null) carry.style = styleText;
  record.origin = carry.origin;
  record.style = carry.style;
  record.explicitOrigin = originText !== null;
}

interface Carry {
  origin: string;
  style: string;
}

/**
 * Indexes the top-level node under the cursor (a page or spread; anything
 * else holds no lines), appending its lines and carrying the Origin and
 * Style on from `carry`. The cursor ends where it started.
 */
function indexTopNode(c: TreeCursor, reader: LineReader, lines: IndexedLine[], carry: Carry): void {
  /** The line under the cursor (a Line node); returns the owner for the lines after it. */
  const line = (owner: number): number => {
    if (!c.firstChild()) return owner;
    const kind = KINDS[c.name];
    if (kind) {
      const from = c.from;
      const to = c.to;
      const record: IndexedLine = {
        kind, from, to, contentFrom: from, contentTo: from,
        origin: '', style: '', explicitOrigin: false, owner: -1,
      };
      if (kind === 'text') textLine(c, reader, record, carry);
      else {
        let contentFrom = Math.min(from + 1, to);
        if (kind === 'sfx') {
          let starTo = -1;
          if (c.firstChild()) {
            do {
              if (c.name === 'Star' && starTo < 0) starTo = c.to;
            } while (c.nextSibling());
            c.parent();
          }
          contentFrom = starTo >= 0 ? starTo : from + 1;
        }
        record.contentFrom = contentFrom;
        record.contentTo = backOverBreaks(reader, contentFrom, to);
        if (kind === 'source') {
          record.owner = owner;
          if (owner !== -1) record.origin = lines[owner].origin;
        }
      }
      lines.push(record);
      if (kind === 'text' || kind === 'sfx') owner = lines.length - 1;
      else if (kind === 'note') owner = -1;
    }
    c.parent();
    return owner;
  };
  const page: string = c.name;
  if (page !== 'Page' && page !== 'Spread') return;
  if (!c.firstChild()) return;
  do {
    const panel: string = c.name;
    if (panel !== 'Panel') continue;
    if (!c.firstChild()) continue;
    let owner = -1;
    do {
      const name: string = c.name;
      if (name === 'Line') owner = line(owner);
    } while (c.nextSibling());
    c.parent();
  } while (c.nextSibling());
  c.parent();
}

/**
 * Every text, sound-effect, note and source line inside a panel, in
 * document order. Walks with one tree cursor: this runs on every edit of
 * a whole volume, so it allocates no node objects.
 */
export function indexLines(tree: Tree, doc: Text): IndexedLine[] {
  const lines: IndexedLine[] = [];
  const carry: Carry = { origin: '', style: '' };
  const reader = new LineReader(doc);
  const c = tree.cursor();
  if (!c.firstChild()) return lines;
  do indexTopNode(c, reader, lines, carry);
  while (c.nextSibling());
  return lines;
}

/** The Origin and Style carried past the lines before index `end`. */
function carryBefore(lines: readonly IndexedLine[], end: number): Carry {
  for (let i = end - 1; i >= 0; i--) {
    if (lines[i].kind === 'text') return { origin: lines[i].origin, style: lines[i].style };
  }
  return { origin: '', style: '' };
}

/** The index of the first line that starts at or after pos. */
function firstLineFrom(lines: readonly IndexedLine[], pos: number): number {
  let lo = 0;
  let hi = lines.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (lines[mid].from < pos) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

/**
 * The lines after an edit, reading only the pages around it: the lines
 * before the page ahead of the first change are kept, the pages from there
 * are read anew until one lies past the changes, matches a page of the old
 * tree and starts with the same carried Origin and Style; the old lines
 * from that page on are kept, moved by the edit. Null when the new tree
 * does not reach as far as the old one (then the caller reads it all).
 */
interface LinesUpdate {
  lines: IndexedLine[];
  /** The old lines from `keep` to `resumed` were replaced by the new lines from `keep` to `readTo`. */
  keep: number;
  resumed: number;
  readTo: number;
}

function updatedLines(value: LineIndexValue, tree: Tree, tr: Transaction): LinesUpdate | null {
  const old = value.tree;
  const oldLines = value.lines;
  const changes = tr.changes;
  const oldEnd = changes.mapPos(old.length, 1);
  if (tree.length < oldEnd) return null;
  let dirtyFrom = Infinity;
  let dirtyTo = -1;
  changes.iterChangedRanges((_fromA, _toA, fromB, toB) => {
    dirtyFrom = Math.min(dirtyFrom, fromB);
    dirtyTo = Math.max(dirtyTo, toB);
  });
  if (tree.length > oldEnd) {
    // The parse went further: its old last page may have been cut short.
    const last = old.topNode.lastChild;
    dirtyFrom = Math.min(dirtyFrom, last ? changes.mapPos(last.from, -1) : 0);
    dirtyTo = Math.max(dirtyTo, tree.length);
  }
  if (dirtyTo < 0) return null;

  // Start one page ahead of the change: a node that ends at the change may read differently now.
  const top = tree.topNode;
  let first = top.childBefore(dirtyFrom) ?? top.firstChild;
  if (first?.prevSibling) first = first.prevSibling;
  if (!first) return null;
  const keep = firstLineFrom(oldLines, first.from);
  const lines = oldLines.slice(0, keep);
  const carry = carryBefore(lines, lines.length);
  const reader = new LineReader(tr.state.doc);
  const delta = tr.state.doc.length - tr.startState.doc.length;

  const c = first.cursor();
  for (;;) {
    if (c.from >= dirtyTo) {
      // Past the edit: an unchanged page of the old tree with the same carry ends the reading.
      const oldFrom = c.from - delta;
      const twin = old.topNode.childAfter(oldFrom);
      if (twin && twin.from === oldFrom && twin.to - twin.from === c.to - c.from && twin.name === c.name) {
        const k = firstLineFrom(oldLines, oldFrom);
        const before = carryBefore(oldLines, k);
        if (before.origin === carry.origin && before.style === carry.style) {
          const readTo = lines.length;
          const shift = lines.length - k;
          for (let i = k; i < oldLines.length; i++) {
            const line = oldLines[i];
            lines.push(delta === 0 && shift === 0 ? line : {
              kind: line.kind,
              from: line.from + delta,
              to: line.to + delta,
              contentFrom: line.contentFrom + delta,
              contentTo: line.contentTo + delta,
              origin: line.origin,
              style: line.style,
              explicitOrigin: line.explicitOrigin,
              owner: line.owner === -1 ? -1 : line.owner + shift,
            });
          }
          return { lines, keep, resumed: k, readTo };
        }
      }
    }
    indexTopNode(c, reader, lines, carry);
    if (!c.nextSibling()) break;
  }
  return { lines, keep, resumed: oldLines.length, readTo: lines.length };
}

function countOrigins(counts: Map<string, number>, lines: readonly IndexedLine[], from: number, to: number, by: number): void {
  for (let i = from; i < to; i++) {
    const origin = lines[i].origin;
    if (!origin) continue;
    const n = (counts.get(origin) ?? 0) + by;
    if (n > 0) counts.set(origin, n);
    else counts.delete(origin);
  }
}

function indexValue(tree: Tree, lines: IndexedLine[], counts: Map<string, number>, docLength: number): LineIndexValue {
  return { tree, lines, origins: [...counts.keys()].sort(compareNames), complete: tree.length >= docLength, originCounts: counts };
}

function buildIndex(state: EditorState): LineIndexValue {
  const tree = syntaxTree(state);
  const lines = indexLines(tree, state.doc);
  const counts = new Map<string, number>();
  countOrigins(counts, lines, 0, lines.length, 1);
  return indexValue(tree, lines, counts, state.doc.length);
}

/** The line index of the editor's current syntax tree, brought up to date when the text or the tree changes. */
export const LineIndex = StateField.define<LineIndexValue>({
  create: buildIndex,
  update(value, tr) {
    const tree = syntaxTree(tr.state);
    if (!tr.docChanged && tree === value.tree) return value;
    const update = updatedLines(value, tree, tr);
    if (!update) return buildIndex(tr.state);
    const counts = new Map(value.originCounts);
    countOrigins(counts, value.lines, update.keep, update.resumed, -1);
    countOrigins(counts, update.lines, update.keep, update.readTo, 1);
    return indexValue(tree, update.lines, counts, tr.state.doc.length);
  },
});
