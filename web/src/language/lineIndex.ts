import type { Tree, TreeCursor } from '@lezer/common';
import { syntaxTree } from '@codemirror/language';
import { StateField, type EditorState, type Text } from '@codemirror/state';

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

/**
 * Every text, sound-effect, note and source line inside a panel, in
 * document order. Walks with one tree cursor: this runs on every edit of
 * a whole volume, so it allocates no node objects.
 */
export function indexLines(tree: Tree, doc: Text): IndexedLine[] {
  const lines: IndexedLine[] = [];
  const carry = { origin: '', style: '' };
  const reader = new LineReader(doc);
  const c = tree.cursor();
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
  if (!c.firstChild()) return lines;
  do {
    const page: string = c.name;
    if (page !== 'Page' && page !== 'Spread') continue;
    if (!c.firstChild()) continue;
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
  } while (c.nextSibling());
  return lines;
}

function buildIndex(state: EditorState): LineIndexValue {
  const tree = syntaxTree(state);
  const lines = indexLines(tree, state.doc);
  const set = new Set<string>();
  for (const line of lines) if (line.origin) set.add(line.origin);
  return { tree, lines, origins: [...set].sort(compareNames), complete: tree.length >= state.doc.length };
}

/** The line index of the editor's current syntax tree, rebuilt when the text or the tree changes. */
export const LineIndex = StateField.define<LineIndexValue>({
  create: buildIndex,
  update(value, tr) {
    if (!tr.docChanged && syntaxTree(tr.state) === value.tree) return value;
    return buildIndex(tr.state);
  },
});
