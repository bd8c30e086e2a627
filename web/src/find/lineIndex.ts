import type { SyntaxNode, Tree } from '@lezer/common';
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

function contentRange(node: SyntaxNode, doc: Text): [number, number] {
  switch (node.name) {
    case 'Text': {
      const content = node.getChild('Content');
      if (content) return [content.from, content.to];
      const attrib = node.getChild('Attrib');
      const at = attrib ? attrib.to : node.from;
      return [at, at];
    }
    case 'Sfx': {
      const star = node.getChild('Star');
      const from = star ? star.to : node.from + 1;
      return [from, backOverBreaks(doc, from, node.to)];
    }
    default: {
      const from = Math.min(node.from + 1, node.to);
      return [from, backOverBreaks(doc, from, node.to)];
    }
  }
}

const trimmed = (doc: Text, node: SyntaxNode): string => doc.sliceString(node.from, node.to).trim();

/** Every text, sound-effect, note and source line inside a panel, in document order. */
export function indexLines(tree: Tree, doc: Text): IndexedLine[] {
  const lines: IndexedLine[] = [];
  let origin = '';
  let style = '';
  for (let page = tree.topNode.firstChild; page; page = page.nextSibling) {
    if (page.name !== 'Page' && page.name !== 'Spread') continue;
    for (let panel = page.firstChild; panel; panel = panel.nextSibling) {
      if (panel.name !== 'Panel') continue;
      let owner = -1;
      for (let line = panel.firstChild; line; line = line.nextSibling) {
        if (line.name !== 'Line') continue;
        const node = line.firstChild;
        if (!node) continue;
        const kind = KINDS[node.name];
        if (!kind) continue;
        const [contentFrom, contentTo] = contentRange(node, doc);
        const record: IndexedLine = {
          kind, from: node.from, to: node.to, contentFrom, contentTo,
          origin: '', style: '', explicitOrigin: false, owner: -1,
        };
        if (kind === 'text') {
          const attrib = node.getChild('Attrib');
          const originNode = attrib?.getChild('Origin');
          const styleNode = attrib?.getChild('Style');
          if (originNode) {
            origin = trimmed(doc, originNode);
            style = '';
          }
          if (styleNode) style = trimmed(doc, styleNode);
          record.origin = origin;
          record.style = style;
          record.explicitOrigin = !!originNode;
        } else if (kind === 'source') {
          record.owner = owner;
          if (owner !== -1) record.origin = lines[owner].origin;
        }
        lines.push(record);
        if (kind === 'text' || kind === 'sfx') owner = lines.length - 1;
        else if (kind === 'note') owner = -1;
      }
    }
  }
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
