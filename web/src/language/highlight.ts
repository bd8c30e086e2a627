import { syntaxTree } from '@codemirror/language';
import { Prec, type ChangeSet, type Extension } from '@codemirror/state';
import { Decoration, EditorView, ViewPlugin, type DecorationSet, type PluginValue, type ViewUpdate } from '@codemirror/view';
import { NodeProp, Tree, TreeBuffer, type TreeCursor } from '@lezer/common';
import { getStyleTags, highlightTree as highlightWholeTree, type Highlighter } from '@lezer/highlight';
import type { HighlightStyle } from '@codemirror/language';

/** A stretch of the document, [from, to]. */
export interface Stretch {
  from: number;
  to: number;
}

/** One mark decoration per class, shared by every span of it. */
export type MarkCache = Record<string, Decoration>;

const markFor = (marks: MarkCache, cls: string): Decoration => (marks[cls] ??= Decoration.mark({ class: cls }));

/** A grammar that mounts other trees is highlighted by the library's own walk. */
class MountedTree extends Error {}

/**
 * highlightTree of @lezer/highlight, the same spans, except that it goes
 * straight to the first child that reaches `from` instead of stepping over
 * every child before it: a stretch at the end of a volume would otherwise
 * cost a step for each of its thousands of pages.
 */
export function highlightTree(
  tree: Tree,
  highlighter: Highlighter,
  putStyle: (from: number, to: number, classes: string) => void,
  from = 0,
  to = tree.length,
): void {
  const spans: [number, number, string][] = [];
  let at = from;
  let current = '';
  const flush = (end: number): void => {
    if (end > at && current) spans.push([at, end, current]);
  };
  const startSpan = (pos: number, cls: string): void => {
    if (cls === current) return;
    flush(pos);
    if (pos > at) at = pos;
    current = cls;
  };
  const scoped = (type: Tree['type']): boolean => !highlighter.scope || highlighter.scope(type);
  const range = (cursor: TreeCursor, inherited: string, active: boolean): void => {
    const { type, from: start, to: end } = cursor;
    if (start >= to || end <= from) return;
    if (type.isTop) active = scoped(type);
    let cls = inherited;
    const rule = getStyleTags(cursor);
    const tagCls = active ? highlighter.style(rule ? rule.tags : []) : null;
    if (tagCls) {
      if (cls) cls += ' ';
      cls += tagCls;
      if (rule?.inherit) inherited += (inherited ? ' ' : '') + tagCls;
    }
    startSpan(Math.max(from, start), cls);
    if (rule?.opaque) return;
    if (cursor.tree?.prop(NodeProp.mounted)) throw new MountedTree();
    if (cursor.childAfter(from)) {
      do {
        if (cursor.to <= from) continue;
        if (cursor.from >= to) break;
        range(cursor, inherited, active);
        startSpan(Math.min(to, cursor.to), cls);
      } while (cursor.nextSibling());
      cursor.parent();
    }
  };
  try {
    range(tree.cursor(), '', true);
  } catch (e) {
    if (!(e instanceof MountedTree)) throw e;
    highlightWholeTree(tree, highlighter, putStyle, from, to);
    return;
  }
  flush(to);
  for (const [f, t, cls] of spans) putStyle(f, t, cls);
}

/** The highlighting of the tree over the given stretches, as the editor's own highlighter builds it. */
export function buildHighlights(tree: Tree, visible: readonly Stretch[], style: Highlighter, marks: MarkCache): DecorationSet {
  if (!tree.length) return Decoration.none;
  const spans: ReturnType<Decoration['range']>[] = [];
  for (const { from, to } of visible) {
    highlightTree(tree, style, (f, t, cls) => spans.push(markFor(marks, cls).range(f, t)), from, to);
  }
  return Decoration.set(spans);
}

/** Whether the old tree holds this very subtree at `pos`. */
function heldAt(old: Tree, node: Tree | TreeBuffer, pos: number): boolean {
  let tree = old;
  let offset = 0;
  for (;;) {
    const positions = tree.positions;
    let lo = 0;
    let hi = positions.length - 1;
    let last = -1;
    while (lo <= hi) {
      const mid = (lo + hi) >> 1;
      if (offset + positions[mid] <= pos) {
        last = mid;
        lo = mid + 1;
      } else hi = mid - 1;
    }
    if (last < 0) return false;
    for (let i = last; i >= 0 && offset + positions[i] === pos; i--) if (tree.children[i] === node) return true;
    const child = tree.children[last];
    const start = offset + positions[last];
    if (!(child instanceof Tree) || start + child.length <= pos) return false;
    tree = child;
    offset = start;
  }
}

/**
 * Where the new tree's highlighting may differ from the old one's mapped
 * through the changes, within `within`: the changed text, and everything
 * that no subtree reused from the old tree covers. The parser hands an
 * untouched subtree on as the same object, and the highlighting inside a
 * subtree follows from the subtree alone, so only the nodes it made anew
 * (after a keystroke, those around the edit) are read again. Sorted and
 * merged.
 */
export function freshStretches(tree: Tree, old: Tree, changes: ChangeSet, within: Stretch): Stretch[] {
  const out: Stretch[] = [];
  const mark = (from: number, to: number): void => {
    if (to < within.from || from > within.to) return;
    out.push({ from, to });
  };
  changes.iterChangedRanges((_fromA, _toA, fromB, toB) => mark(fromB, toB));
  // Past the end of a parse cut short, nothing is highlighted.
  if (tree.length < within.to) mark(tree.length, within.to);
  const back = changes.invertedDesc;
  const reused = (node: Tree | TreeBuffer, start: number): boolean => {
    const from = back.mapPos(start, 1);
    return back.mapPos(start + node.length, -1) - from === node.length && heldAt(old, node, from);
  };
  const walk = (node: Tree, offset: number): void => {
    // Below a node whose style runs on into its children, everything is read again.
    if (!node.type.isAnonymous && getStyleTags(node.topNode)?.inherit) {
      mark(offset, offset + node.length);
      return;
    }
    let at = offset;
    for (let i = 0; i < node.children.length; i++) {
      const child = node.children[i];
      const start = offset + node.positions[i];
      const end = start + child.length;
      // Text between children is the node's own.
      if (start > at) mark(at, start);
      at = Math.max(at, end);
      if (end < within.from || start > within.to || reused(child, start)) continue;
      if (child instanceof Tree) walk(child, start);
      else mark(start, end);
    }
    if (offset + node.length > at) mark(at, offset + node.length);
  };
  walk(tree, 0);
  out.sort((a, b) => a.from - b.from);
  const merged: Stretch[] = [];
  for (const s of out) {
    const last = merged[merged.length - 1];
    if (last && s.from <= last.to) last.to = Math.max(last.to, s.to);
    else merged.push({ ...s });
  }
  return merged;
}

/**
 * The highlighting of the new tree from that of the old one (a whole build
 * over the same stretches, mapped through the changes): the fresh
 * stretches are highlighted again, each widened to the spans that touch
 * it, so that runs of one class join as a whole build joins them. Equal
 * to buildHighlights of the new tree.
 */
export function spliceHighlights(
  decorations: DecorationSet,
  old: Tree,
  tree: Tree,
  changes: ChangeSet,
  visible: readonly Stretch[],
  style: Highlighter,
  marks: MarkCache,
): DecorationSet {
  if (!visible.length || !tree.length) return buildHighlights(tree, visible, style, marks);
  let decos = decorations.map(changes);
  const fresh = freshStretches(tree, old, changes, { from: visible[0].from, to: visible[visible.length - 1].to });
  for (const range of visible) {
    for (const stretch of fresh) {
      let from = Math.max(stretch.from, range.from);
      let to = Math.min(stretch.to, range.to);
      if (from > to) continue;
      decos.between(from, to, (f, t) => {
        from = Math.max(range.from, Math.min(from, f));
        to = Math.min(range.to, Math.max(to, t));
      });
      const add: ReturnType<Decoration['range']>[] = [];
      highlightTree(tree, style, (f, t, cls) => add.push(markFor(marks, cls).range(f, t)), from, to);
      const a = from;
      const b = to;
      decos = decos.update({ add, filterFrom: a, filterTo: b, filter: (f, t) => t <= a || f >= b });
    }
  }
  return decos;
}

/**
 * The editor's syntax highlighting, as CodeMirror's own highlighter draws
 * it, kept up to date a stretch at a time: after a keystroke only what the
 * parser made anew is highlighted again, not every line on screen.
 */
export function incrementalHighlighting(style: HighlightStyle): Extension {
  const plugin = ViewPlugin.fromClass(
    class implements PluginValue {
      decorations: DecorationSet;
      private tree: Tree;
      private decoratedTo: number;
      /** The decorations are a whole build of `tree` over `visible`, so the next one may be spliced. */
      private exact = true;
      private visible: Stretch[];
      private readonly marks: MarkCache = Object.create(null);

      constructor(view: EditorView) {
        this.tree = syntaxTree(view.state);
        this.visible = [...view.visibleRanges];
        this.decorations = buildHighlights(this.tree, this.visible, style, this.marks);
        this.decoratedTo = view.viewport.to;
      }

      update(update: ViewUpdate): void {
        const tree = syntaxTree(update.state);
        const { viewport } = update.view;
        const decoratedToMapped = update.changes.mapPos(this.decoratedTo, 1);
        // While the parse has not reached the end of the screen, the old highlighting moves with the text.
        if (tree.length < viewport.to && tree.type === this.tree.type && decoratedToMapped >= viewport.to) {
          this.decorations = this.decorations.map(update.changes);
          this.decoratedTo = decoratedToMapped;
          this.exact = false;
        } else if (tree !== this.tree || update.viewportChanged) {
          const visible = [...update.view.visibleRanges];
          const moved = this.visible.map((r) => ({ from: update.changes.mapPos(r.from, -1), to: update.changes.mapPos(r.to, 1) }));
          const same = moved.length === visible.length && moved.every((r, i) => r.from === visible[i].from && r.to === visible[i].to);
          this.decorations =
            this.exact && same
              ? spliceHighlights(this.decorations, this.tree, tree, update.changes, visible, style, this.marks)
              : buildHighlights(tree, visible, style, this.marks);
          this.tree = tree;
          this.visible = visible;
          this.exact = true;
          this.decoratedTo = viewport.to;
        }
      }
    },
    { decorations: (v) => v.decorations },
  );
  const module = style.module;
  // At the precedence of the editor's own highlighter, so marks nest as they did.
  return [module ? EditorView.styleModule.of(module) : [], Prec.high(plugin)];
}
