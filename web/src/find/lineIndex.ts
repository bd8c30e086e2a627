import type { Tree } from '@lezer/common';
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

const isLineBreak = (ch: string): boolean => ch === '\n' || ch === '\r' || ch === '\u2028' || ch === '\u2029';

function backOverBreaks(doc: Text, from: number, to: number): number {
  while (to > from && isLineBreak(doc.sliceString(to - 1, to))) to--;
  return to;
}

const trimmedSlice = (doc: Text, from: number, to: number): string => doc.sliceString(from, to).trim();

/**
 * Every text, sound-effect, note and source line inside a panel, in
 * document order. Walks with one tree cursor: this runs on every edit of
 * a whole volume, so it allocates no node objects.
 */
export function indexLines(tree: Tree, doc: Text): IndexedLine[] {
  const lines: IndexedLine[] = [];
  let origin = '';
  let style = '';
  const c = tree.cursor();
  const eachChild = (fn: () => void): void => {
    if (!c.firstChild()) return;
    do fn();
    while (c.nextSibling());
    c.parent();
  };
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
      if (kind === 'text') {
        let attribFrom = -1;
        let attribTo = -1;
        let contentFrom = -1;
        let contentTo = -1;
        let originText: string | null = null;
        let styleText: string | null = null;
        eachChild(() => {
          if (c.name === 'Attrib') {
            attribFrom = c.from;
            attribTo = c.to;
            eachChild(() => {
              if (c.name === 'Origin' && originText === null) originText = trimmedSlice(doc, c.from, c.to);
              else if (c.name === 'Style' && styleText === null) styleText = trimmedSlice(doc, c.from, c.to);
            });
          } else if (c.name === 'Content' && contentFrom < 0) {
            contentFrom = c.from;
            contentTo = c.to;
          }
        });
        if (contentFrom >= 0) {
          record.contentFrom = contentFrom;
          record.contentTo = contentTo;
        } else {
          record.contentFrom = record.contentTo = attribFrom >= 0 ? attribTo : from;
        }
        if (originText !== null) {
          origin = originText;
          style = '';
        }
        if (styleText !== null) style = styleText;
        record.origin = origin;
        record.style = style;
        record.explicitOrigin = originText !== null;
      } else {
        let contentFrom = Math.min(from + 1, to);
        if (kind === 'sfx') {
          let starTo = -1;
          eachChild(() => {
            if (c.name === 'Star' && starTo < 0) starTo = c.to;
          });
          contentFrom = starTo >= 0 ? starTo : from + 1;
        }
        record.contentFrom = contentFrom;
        record.contentTo = backOverBreaks(doc, contentFrom, to);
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
  eachChild(() => {
    if (c.name !== 'Page' && c.name !== 'Spread') return;
    eachChild(() => {
      if (c.name !== 'Panel') return;
      let owner = -1;
      eachChild(() => {
        if (c.name === 'Line') owner = line(owner);
      });
    });
  });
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
