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
  /** Built on first use: an edit keeps the lines it does not touch as moved runs of the old list. */
  readonly lines: IndexedLine[];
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
export class LineReader {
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
    const end = this.from + this.text.length;
    if (to <= end) return this.text.slice(from - this.from, to - this.from);
    // A line's node ends just after its line break.
    if (to === end + 1) return this.text.slice(from - this.from) + '\n';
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

/**
 * A run of stored lines, `src[start..end)`, whose positions are moved by
 * `delta` and whose owners by `ownerShift` (an owner of -1 stays -1).
 */
interface Piece {
  readonly src: readonly IndexedLine[];
  readonly start: number;
  readonly end: number;
  readonly delta: number;
  readonly ownerShift: number;
}

/** Past this many pieces a list is copied out whole, so lookups stay short. */
const MAX_PIECES = 64;

function moved(line: IndexedLine, delta: number, ownerShift: number): IndexedLine {
  const owner = line.owner === -1 ? -1 : line.owner + ownerShift;
  if (delta === 0 && owner === line.owner) return line;
  return {
    kind: line.kind,
    from: line.from + delta,
    to: line.to + delta,
    contentFrom: line.contentFrom + delta,
    contentTo: line.contentTo + delta,
    origin: line.origin,
    style: line.style,
    explicitOrigin: line.explicitOrigin,
    owner,
  };
}

/**
 * The lines of an index as runs of earlier lists. An edit reads the pages
 * around it anew and keeps the rest as runs of the old list, moved by the
 * edit, so a keystroke costs the pages it touches, not a copy of every
 * line of the volume; the plain list is made when someone reads it.
 */
class LineList {
  readonly length: number;
  private pieces: Piece[];
  /** Index in the list of each piece's first line. */
  private starts: number[];
  private flat: IndexedLine[] | null = null;

  constructor(pieces: Piece[]) {
    const kept = pieces.filter((p) => p.end > p.start);
    this.starts = [];
    let n = 0;
    for (const piece of kept) {
      this.starts.push(n);
      n += piece.end - piece.start;
    }
    this.length = n;
    this.pieces = kept;
    if (kept.length > MAX_PIECES) this.toArray();
  }

  static of(lines: IndexedLine[]): LineList {
    return new LineList([{ src: lines, start: 0, end: lines.length, delta: 0, ownerShift: 0 }]);
  }

  private pieceAt(i: number): number {
    const starts = this.starts;
    let lo = 0;
    let hi = starts.length - 1;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (starts[mid] <= i) lo = mid;
      else hi = mid - 1;
    }
    return lo;
  }

  /** The stored record of line i: its kind, Origin and Style hold, its positions and owner may not. */
  stored(i: number): IndexedLine {
    const k = this.pieceAt(i);
    const piece = this.pieces[k];
    return piece.src[piece.start + i - this.starts[k]];
  }

  from(i: number): number {
    const k = this.pieceAt(i);
    const piece = this.pieces[k];
    return piece.src[piece.start + i - this.starts[k]].from + piece.delta;
  }

  /** The lines from..to of this list as pieces, moved by delta and their owners by ownerShift. */
  section(from: number, to: number, delta: number, ownerShift: number): Piece[] {
    const out: Piece[] = [];
    if (to <= from) return out;
    for (let k = this.pieceAt(from); k < this.pieces.length && this.starts[k] < to; k++) {
      const piece = this.pieces[k];
      const base = this.starts[k];
      const a = Math.max(from, base) - base + piece.start;
      const b = Math.min(to, base + piece.end - piece.start) - base + piece.start;
      if (b > a) out.push({ src: piece.src, start: a, end: b, delta: piece.delta + delta, ownerShift: piece.ownerShift + ownerShift });
    }
    return out;
  }

  /** The plain list, made once; the list then holds it as its only piece. */
  toArray(): IndexedLine[] {
    if (this.flat) return this.flat;
    const flat: IndexedLine[] = new Array(this.length);
    let n = 0;
    for (const piece of this.pieces) {
      for (let i = piece.start; i < piece.end; i++) flat[n++] = moved(piece.src[i], piece.delta, piece.ownerShift);
    }
    this.flat = flat;
    this.pieces = [{ src: flat, start: 0, end: flat.length, delta: 0, ownerShift: 0 }];
    this.starts = [0];
    return flat;
  }
}

/** The Origin and Style carried past the lines before index `end`. */
function carryBefore(lines: LineList, end: number): Carry {
  for (let i = end - 1; i >= 0; i--) {
    const line = lines.stored(i);
    if (line.kind === 'text') return { origin: line.origin, style: line.style };
  }
  return { origin: '', style: '' };
}

/** The index of the first line that starts at or after pos. */
function firstLineFrom(lines: LineList, pos: number): number {
  let lo = 0;
  let hi = lines.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (lines.from(mid) < pos) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

/**
 * The lines after an edit, reading only the pages around it: the lines
 * before the page ahead of the first change are kept, the pages from there
 * are read anew until one lies past the changes, matches a page of the old
 * tree and starts with the same carried Origin and Style; the old lines
 * from that page on are kept, moved by the edit. Null when there is
 * nothing to go by (then the caller reads it all).
 */
interface LinesUpdate {
  lines: LineList;
  /** The old lines from `keep` to `resumed` were replaced by `read`, which starts at `keep`. */
  keep: number;
  resumed: number;
  read: IndexedLine[];
}

function updatedLines(value: IndexValue, tree: Tree, tr: Transaction): LinesUpdate | null {
  const old = value.tree;
  const oldLines = value.list;
  const changes = tr.changes;
  const oldEnd = changes.mapPos(old.length, 1);
  // The parse stopped short of where the old tree reached (its time ran
  // out): the lines from the change to the new tree's end are read anew
  // and none of the old ones after it are kept.
  const short = tree.length < oldEnd;
  let dirtyFrom = short ? tree.length : Infinity;
  let dirtyTo = -1;
  changes.iterChangedRanges((_fromA, _toA, fromB, toB) => {
    dirtyFrom = Math.min(dirtyFrom, fromB);
    dirtyTo = Math.max(dirtyTo, toB);
  });
  if (short) dirtyTo = Infinity;
  else if (tree.length > oldEnd) {
    // The parse went further: its old last page may have been cut short.
    const last = old.topNode.lastChild;
    dirtyFrom = Math.min(dirtyFrom, last ? changes.mapPos(last.from, -1) : 0);
    dirtyTo = Math.max(dirtyTo, tree.length);
  }
  if (dirtyTo < 0) return null;

  // Start at the page the change begins in, or the one that ends where it begins (which may read differently now).
  const top = tree.topNode;
  const first = top.childBefore(dirtyFrom) ?? top.firstChild;
  if (!first) return null;
  const keep = firstLineFrom(oldLines, first.from);
  // The lines read anew; their owners count from `keep` on.
  const read: IndexedLine[] = [];
  const carry = carryBefore(oldLines, keep);
  const reader = new LineReader(tr.state.doc);
  const delta = tr.state.doc.length - tr.startState.doc.length;
  const readPiece = (): Piece => ({ src: read, start: 0, end: read.length, delta: 0, ownerShift: keep });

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
          const shift = keep + read.length - k;
          const lines = new LineList([
            ...oldLines.section(0, keep, 0, 0),
            readPiece(),
            ...oldLines.section(k, oldLines.length, delta, shift),
          ]);
          return { lines, keep, resumed: k, read };
        }
      }
    }
    indexTopNode(c, reader, read, carry);
    if (!c.nextSibling()) break;
  }
  const lines = new LineList([...oldLines.section(0, keep, 0, 0), readPiece()]);
  return { lines, keep, resumed: oldLines.length, read };
}

function countOrigins(counts: Map<string, number>, origin: string, by: number): void {
  if (!origin) return;
  const n = (counts.get(origin) ?? 0) + by;
  if (n > 0) counts.set(origin, n);
  else counts.delete(origin);
}

/** The field's value: the lines are made into a plain list only when read. */
class IndexValue implements LineIndexValue {
  readonly origins: string[];
  readonly complete: boolean;

  constructor(
    readonly tree: Tree,
    readonly list: LineList,
    readonly originCounts: Map<string, number>,
    docLength: number,
  ) {
    this.origins = [...originCounts.keys()].sort(compareNames);
    this.complete = tree.length >= docLength;
  }

  get lines(): IndexedLine[] {
    return this.list.toArray();
  }
}

function buildIndex(state: EditorState): IndexValue {
  const tree = syntaxTree(state);
  const lines = indexLines(tree, state.doc);
  const counts = new Map<string, number>();
  for (const line of lines) countOrigins(counts, line.origin, 1);
  return new IndexValue(tree, LineList.of(lines), counts, state.doc.length);
}

/** The line index of the editor's current syntax tree, brought up to date when the text or the tree changes. */
export const LineIndex = StateField.define<LineIndexValue>({
  create: buildIndex,
  update(value, tr) {
    const tree = syntaxTree(tr.state);
    if (!tr.docChanged && tree === value.tree) return value;
    const update = value instanceof IndexValue ? updatedLines(value, tree, tr) : null;
    if (!update) return buildIndex(tr.state);
    const counts = new Map(value.originCounts);
    const old = (value as IndexValue).list;
    // The old lines that were read anew leave the counts, the lines read in their place enter them.
    for (let i = update.keep; i < update.resumed; i++) countOrigins(counts, old.stored(i).origin, -1);
    for (const line of update.read) countOrigins(counts, line.origin, 1);
    return new IndexValue(tree, update.lines, counts, tr.state.doc.length);
  },
});
