import type { SyntaxNode, Tree } from '@lezer/common';
import { EditorSelection, Prec, type Extension, type Text } from '@codemirror/state';
import { EditorView, keymap } from '@codemirror/view';
import { navigationTree } from './completion';

export type FieldKind = 'origin' | 'style' | 'content' | 'sfx' | 'sfxOrigin' | 'note';

export interface Field {
  kind: FieldKind;
  from: number;
  to: number;
}

function trimEnd(doc: Text, from: number, to: number): number {
  while (to > from && /\s/u.test(doc.sliceString(to - 1, to))) to--;
  return to;
}

function trimStart(doc: Text, from: number, to: number): number {
  while (from < to && /\s/u.test(doc.sliceString(from, from + 1))) from++;
  return from;
}

function textFields(node: SyntaxNode, doc: Text, out: Field[]): void {
  const attrib = node.getChild('Attrib');
  const origin = attrib?.getChild('Origin');
  const style = attrib?.getChild('Style');
  if (origin) out.push({ kind: 'origin', from: origin.from, to: origin.to });
  else {
    const at = attrib ? attrib.from : node.from;
    out.push({ kind: 'origin', from: at, to: at });
  }
  if (style) out.push({ kind: 'style', from: style.from, to: style.to });
  const content = node.getChild('Content');
  if (content) out.push({ kind: 'content', from: content.from, to: trimEnd(doc, content.from, content.to) });
  else {
    const at = attrib ? attrib.to : node.from;
    out.push({ kind: 'content', from: at, to: at });
  }
}

function sfxFields(node: SyntaxNode, doc: Text, out: Field[]): void {
  const translation = node.getChild('SfxTranslation');
  if (translation) {
    const from = trimStart(doc, translation.from, translation.to);
    out.push({ kind: 'sfx', from, to: trimEnd(doc, from, translation.to) });
  } else {
    const star = node.getChild('Star');
    const at = star ? star.to : node.from + 1;
    out.push({ kind: 'sfx', from: at, to: at });
  }
  const origin = node.getChild('SfxOrigin');
  if (origin) {
    const from = origin.from + 1;
    const closed = doc.sliceString(origin.to - 1, origin.to) === ')' && origin.to - 1 >= from;
    out.push({ kind: 'sfxOrigin', from, to: closed ? origin.to - 1 : trimEnd(doc, from, node.to) });
  }
}

/** The editable fields of the script's lines, in document order. */
export function collectFields(tree: Tree, doc: Text): Field[] {
  const out: Field[] = [];
  tree.iterate({
    enter: (ref) => {
      switch (ref.name) {
        case 'Text':
          textFields(ref.node, doc, out);
          return false;
        case 'Sfx':
          sfxFields(ref.node, doc, out);
          return false;
        case 'Note': {
          const from = trimStart(doc, Math.min(ref.from + 1, ref.to), ref.to);
          out.push({ kind: 'note', from, to: trimEnd(doc, from, ref.to) });
          return false;
        }
        case 'Source':
          return false;
        default:
          return undefined;
      }
    },
  });
  return out;
}

const SELECTED_WHOLE = new Set<FieldKind>(['origin', 'style', 'sfxOrigin']);

function goToField(view: EditorView, field: Field): void {
  const selection = SELECTED_WHOLE.has(field.kind)
    ? EditorSelection.single(field.from, field.to)
    : EditorSelection.cursor(field.to);
  view.dispatch({ selection, scrollIntoView: true, userEvent: 'select' });
}

export function nextField(view: EditorView): boolean {
  const head = view.state.selection.main.head;
  const field = collectFields(navigationTree(view.state), view.state.doc).find((f) => f.from > head);
  if (field) goToField(view, field);
  return true;
}

export function previousField(view: EditorView): boolean {
  const head = view.state.selection.main.head;
  const fields = collectFields(navigationTree(view.state), view.state.doc);
  for (let i = fields.length - 1; i >= 0; i--) {
    if (fields[i].to < head) {
      goToField(view, fields[i]);
      break;
    }
  }
  return true;
}

function textLines(view: EditorView): { from: number; to: number }[] {
  const lines: { from: number; to: number }[] = [];
  navigationTree(view.state).iterate({
    enter: (ref) => {
      if (ref.name === 'Text') lines.push({ from: ref.from, to: ref.to });
    },
  });
  return lines;
}

function goToTextLine(view: EditorView, line: { from: number; to: number }): void {
  const endsWithFeed = line.to > line.from && view.state.sliceDoc(line.to - 1, line.to) === '\n';
  view.dispatch({
    selection: EditorSelection.cursor(endsWithFeed ? line.to - 1 : line.to),
    scrollIntoView: true,
    userEvent: 'select',
  });
}

export function nextTextLine(view: EditorView): boolean {
  const head = view.state.selection.main.head;
  const line = textLines(view).find((l) => l.from > head);
  if (!line) return false;
  goToTextLine(view, line);
  return true;
}

export function previousTextLine(view: EditorView): boolean {
  const head = view.state.selection.main.head;
  const lines = textLines(view);
  for (let i = lines.length - 1; i >= 0; i--) {
    if (lines[i].to <= head) {
      goToTextLine(view, lines[i]);
      return true;
    }
  }
  return false;
}

/** Tab and Shift-Tab between fields, Mod-ArrowDown and Mod-ArrowUp between text lines. */
export function fieldNavigation(): Extension {
  return Prec.high(
    keymap.of([
      { key: 'Tab', run: nextField, shift: previousField, preventDefault: true },
      { key: 'Mod-ArrowDown', run: nextTextLine },
      { key: 'Mod-ArrowUp', run: previousTextLine },
    ]),
  );
}
