// The script and the page project describe the same pages: this pairs them
// by position, names where they disagree, and derives from the pairing the
// source lines to insert, a laid-out script skeleton and rebuilt panels.
// Pure functions over one syntax tree and one project.
import { NodeType, Tree, TreeBuffer, type SyntaxNode, type TreeCursor } from '@lezer/common';
import { formatContent, type TextRun } from '../document/scriptDocument';
import { sourceLine } from '../language/sourceLine';
import { pageNumbers, type PageProject, type ProjectBox, type ProjectPage } from './project';
import { groupItemId, panelGroups, reconcileOrder, type GroupItem } from './readingOrder';

export interface LineRange {
  from: number;
  to: number;
  blockTo: number;
}

export interface ScriptPanelRanges {
  texts: LineRange[];
  sfx: LineRange[];
}

export interface ScriptPageRanges {
  ordinal: number;
  spread: boolean;
  panels: ScriptPanelRanges[];
}

export type StaleReason =
  | { kind: 'count'; of: 'text' | 'sfx'; boxes: number; lines: number }
  | { kind: 'panel-count'; onPage: number; inScript: number }
  | { kind: 'no-page' }
  | { kind: 'spread-mismatch' };

export interface StaleSection {
  page: number;
  panel: number | null;
  reason: StaleReason;
  boxIds: string[];
}

export interface Pairing {
  boxToRange: Map<string, LineRange>;
  staleBoxes: Set<string>;
  staleSections: StaleSection[];
}

export interface Annotation {
  at: number;
  source: string;
}

export interface SourceAnnotations {
  annotations: Annotation[];
  alreadyAnnotated: number;
  unread: number;
  stale: number;
}

export type FormattedLines = TextRun[][];

// One line of script text never holds a break: a reading or an Origin
// with one (from the HTTP service or a hand-edited sidecar) would
// otherwise add lines, even page lines, to the script.
const oneLine = (text: string): string => text.replace(/(?:\r\n|[\n\r\u2028\u2029])+/g, ' ');

// ------------------------------------------------------------------ reading the script

interface ScriptPageNodes {
  ordinal: number;
  spread: boolean;
  panels: SyntaxNode[];
}

function children(node: SyntaxNode, name?: string): SyntaxNode[] {
  const out: SyntaxNode[] = [];
  for (let c = node.firstChild; c; c = c.nextSibling) if (name === undefined || c.name === name) out.push(c);
  return out;
}

function scriptPageNodes(tree: Tree): ScriptPageNodes[] {
  const pages: ScriptPageNodes[] = [];
  let ordinal = 1;
  for (const node of children(tree.topNode)) {
    if (node.name !== 'Page' && node.name !== 'Spread') continue;
    const spread = node.name === 'Spread';
    pages.push({ ordinal, spread, panels: children(node, 'Panel') });
    ordinal += spread ? 2 : 1;
  }
  return pages;
}

/** The line ranges of the panel at the cursor; the cursor ends where it started. */
function panelRanges(c: TreeCursor): ScriptPanelRanges {
  const ranges: ScriptPanelRanges = { texts: [], sfx: [] };
  let owner: LineRange | null = null;
  if (!c.firstChild()) return ranges;
  do {
    if (c.name !== 'Line') continue;
    if (!c.firstChild()) {
      owner = null;
      continue;
    }
    const name: string = c.name;
    if (name === 'Text' || name === 'Sfx') {
      owner = { from: c.from, to: c.to, blockTo: c.to };
      (name === 'Text' ? ranges.texts : ranges.sfx).push(owner);
    } else if (name === 'Source') {
      if (owner) owner.blockTo = c.to;
    } else owner = null;
    c.parent();
  } while (c.nextSibling());
  c.parent();
  return ranges;
}

/** The script's pages in document order; a spread takes two ordinals. */
export function scriptPages(tree: Tree): ScriptPageRanges[] {
  // Walked with a cursor: this runs on every edit, over the whole tree.
  const pages: ScriptPageRanges[] = [];
  const c = tree.cursor();
  if (!c.firstChild()) return pages;
  let ordinal = 1;
  do {
    const name: string = c.name;
    if (name !== 'Page' && name !== 'Spread') continue;
    const shape = pageShape(c);
    pages.push({ ordinal, ...shape });
    ordinal += shape.spread ? 2 : 1;
  } while (c.nextSibling());
  return pages;
}

/** A script page whose ranges count from an offset given beside it. */
interface PageShape {
  spread: boolean;
  panels: ScriptPanelRanges[];
}

/** The page or spread at the cursor, with the cursor tree's offsets; the cursor ends where it started. */
function pageShape(c: TreeCursor): PageShape {
  const shape: PageShape = { spread: c.name === 'Spread', panels: [] };
  if (!c.firstChild()) return shape;
  do {
    if (c.name === 'Panel') shape.panels.push(panelRanges(c));
  } while (c.nextSibling());
  c.parent();
  return shape;
}

// ------------------------------------------------------------------ pairing

/**
 * Pairs each page's boxes and labels with the script's lines by position;
 * disagreements become stale sections. With a memo kept between calls
 * (`newPairingMemo`) only the pages whose script page or record changed
 * are paired again; the result is the same.
 */
export function pairBoxesWithLines(tree: Tree, project: PageProject, memo?: PairingMemo): Pairing {
  if (memo) return pairKept(tree, project, memo);
  const pairing: Pairing = { boxToRange: new Map(), staleBoxes: new Set(), staleSections: [] };
  const byOrdinal = new Map(scriptPages(tree).map((p) => [p.ordinal, p]));
  const numbers = pageNumbers(project);
  const record = (section: StaleSection) => {
    if (section.boxIds.length === 0) return;
    pairing.staleSections.push(section);
    for (const id of section.boxIds) pairing.staleBoxes.add(id);
  };
  project.pages.forEach((page, index) => {
    const number = numbers[index];
    const script = byOrdinal.get(number);
    const groups = panelGroups(page);
    const allIds = () => groups.flat().map(groupItemId);
    if (!script || script.spread !== page.spread) {
      record({ page: number, panel: null, reason: { kind: script ? 'spread-mismatch' : 'no-page' }, boxIds: allIds() });
      return;
    }
    if (script.panels.length !== groups.length) {
      record({
        page: number,
        panel: null,
        reason: { kind: 'panel-count', onPage: groups.length, inScript: script.panels.length },
        boxIds: allIds(),
      });
      return;
    }
    groups.forEach((group, i) => {
      const texts: string[] = [];
      const labels: string[] = [];
      for (const item of group) {
        if (item.kind === 'text') texts.push(item.box.id);
        else labels.push(item.label.id);
      }
      const panel = script.panels[i];
      for (const [of, ids, ranges] of [['text', texts, panel.texts], ['sfx', labels, panel.sfx]] as const) {
        if (ids.length === ranges.length) for (let k = 0; k < ids.length; k++) pairing.boxToRange.set(ids[k], ranges[k]);
        else record({ page: number, panel: i + 1, reason: { kind: 'count', of, boxes: ids.length, lines: ranges.length }, boxIds: ids });
      }
    });
  });
  return pairing;
}

// ------------------------------------------------------------------ pairing kept between edits

// The pane pairs on every keystroke. A subtree the parser reused after an
// edit is the same object over the same text, and project records are
// replaced, never changed, so each page's pairing is kept by the identity
// of its script page and its record: a keystroke pairs again only the page
// it touched and those whose offsets it moved.

const shapesOfTrees = new WeakMap<Tree, PageShape>();
const shapesOfBuffers = new WeakMap<TreeBuffer, PageShape[]>();

function treeShape(tree: Tree): PageShape {
  let shape = shapesOfTrees.get(tree);
  if (!shape) {
    shape = pageShape(tree.cursor());
    shapesOfTrees.set(tree, shape);
  }
  return shape;
}

/** The pages among a buffer's top nodes; their ranges count from the buffer's start. */
function bufferShapes(buffer: TreeBuffer): PageShape[] {
  let shapes = shapesOfBuffers.get(buffer);
  if (!shapes) {
    shapes = [];
    const c = new Tree(NodeType.none, [buffer], [0], buffer.length).cursor();
    if (c.firstChild()) {
      do {
        const name: string = c.name;
        if (name === 'Page' || name === 'Spread') shapes.push(pageShape(c));
      } while (c.nextSibling());
    }
    shapesOfBuffers.set(buffer, shapes);
  }
  return shapes;
}

/** Each script page in document order with the offset its ranges count from, while `visit` answers true. */
function eachPageShape(tree: Tree, visit: (shape: PageShape, base: number) => boolean): void {
  const walk = (node: Tree, offset: number): boolean => {
    for (let i = 0; i < node.children.length; i++) {
      const child = node.children[i];
      const start = offset + node.positions[i];
      if (child instanceof TreeBuffer) {
        for (const shape of bufferShapes(child)) if (!visit(shape, start)) return false;
      } else if (child.type.isAnonymous) {
        if (!walk(child, start)) return false;
      } else if (child.type.name === 'Page' || child.type.name === 'Spread') {
        if (!visit(treeShape(child), start)) return false;
      }
    }
    return true;
  };
  walk(tree, 0);
}

/** A project page's items by panel group, as the pairing reads them. */
interface PageItems {
  groups: { texts: string[]; labels: string[] }[];
  all: string[];
}

/** One project page's share of a pairing, and what it was made from. */
interface PagePart {
  page: ProjectPage;
  number: number;
  shape: PageShape | undefined;
  base: number;
  pairs: [string, LineRange][];
  sections: StaleSection[];
  /** Where its ranges lie: from the least start to the greatest block end. */
  from: number;
  to: number;
  annotations?: SourceAnnotations;
}

/** What a window's pairings keep from one to the next. */
export interface PairingMemo {
  readonly items: WeakMap<ProjectPage, PageItems>;
  readonly parts: WeakMap<ProjectPage, PagePart>;
  last: { parts: PagePart[]; pairing: Pairing } | null;
}

export const newPairingMemo = (): PairingMemo => ({ items: new WeakMap(), parts: new WeakMap(), last: null });

/** The parts a kept pairing was made of; `unique` when no id is in two of them. */
const partsOfPairings = new WeakMap<Pairing, { parts: PagePart[]; unique: boolean }>();

function itemsOf(page: ProjectPage, memo: PairingMemo): PageItems {
  let items = memo.items.get(page);
  if (!items) {
    const groups = panelGroups(page);
    items = {
      groups: groups.map((group) => {
        const texts: string[] = [];
        const labels: string[] = [];
        for (const item of group) {
          if (item.kind === 'text') texts.push(item.box.id);
          else labels.push(item.label.id);
        }
        return { texts, labels };
      }),
      all: groups.flat().map(groupItemId),
    };
    memo.items.set(page, items);
  }
  return items;
}

/** One page's pairs and sections, as `pairBoxesWithLines` makes them for that page. */
function pairPage(page: ProjectPage, number: number, shape: PageShape | undefined, base: number, memo: PairingMemo): PagePart {
  const part: PagePart = { page, number, shape, base, pairs: [], sections: [], from: Infinity, to: -Infinity };
  const { groups, all } = itemsOf(page, memo);
  const record = (section: StaleSection) => {
    if (section.boxIds.length > 0) part.sections.push(section);
  };
  if (!shape || shape.spread !== page.spread) {
    record({ page: number, panel: null, reason: { kind: shape ? 'spread-mismatch' : 'no-page' }, boxIds: all.slice() });
  } else if (shape.panels.length !== groups.length) {
    record({
      page: number,
      panel: null,
      reason: { kind: 'panel-count', onPage: groups.length, inScript: shape.panels.length },
      boxIds: all.slice(),
    });
  } else {
    groups.forEach((group, i) => {
      const panel = shape.panels[i];
      for (const [of, ids, ranges] of [['text', group.texts, panel.texts], ['sfx', group.labels, panel.sfx]] as const) {
        if (ids.length !== ranges.length) {
          record({ page: number, panel: i + 1, reason: { kind: 'count', of, boxes: ids.length, lines: ranges.length }, boxIds: ids.slice() });
          continue;
        }
        for (let k = 0; k < ids.length; k++) {
          const r = ranges[k];
          const range = { from: base + r.from, to: base + r.to, blockTo: base + r.blockTo };
          part.pairs.push([ids[k], range]);
          part.from = Math.min(part.from, range.from);
          part.to = Math.max(part.to, range.blockTo);
        }
      }
    });
  }
  return part;
}

function sameReason(a: StaleReason, b: StaleReason): boolean {
  switch (a.kind) {
    case 'count':
      return b.kind === 'count' && a.of === b.of && a.boxes === b.boxes && a.lines === b.lines;
    case 'panel-count':
      return b.kind === 'panel-count' && a.onPage === b.onPage && a.inScript === b.inScript;
    default:
      return a.kind === b.kind;
  }
}

function sameSections(a: readonly StaleSection[], b: readonly StaleSection[]): boolean {
  return (
    a.length === b.length &&
    a.every((x, i) => {
      const y = b[i];
      return x.page === y.page && x.panel === y.panel && sameReason(x.reason, y.reason) &&
        x.boxIds.length === y.boxIds.length && x.boxIds.every((id, k) => id === y.boxIds[k]);
    })
  );
}

function pairKept(tree: Tree, project: PageProject, memo: PairingMemo): Pairing {
  const numbers = pageNumbers(project);
  const lastNumber = numbers.length > 0 ? numbers[numbers.length - 1] : 0;
  const shapes: PageShape[] = [];
  const bases: number[] = [];
  const ordinals: number[] = [];
  let ordinal = 1;
  eachPageShape(tree, (shape, base) => {
    if (ordinal > lastNumber) return false;
    shapes.push(shape);
    bases.push(base);
    ordinals.push(ordinal);
    ordinal += shape.spread ? 2 : 1;
    return true;
  });

  let j = 0;
  const parts = project.pages.map((page, index) => {
    const number = numbers[index];
    while (j < ordinals.length && ordinals[j] < number) j++;
    const found = j < ordinals.length && ordinals[j] === number;
    const shape = found ? shapes[j] : undefined;
    const base = found ? bases[j] : 0;
    const kept = memo.parts.get(page);
    if (kept && kept.number === number && kept.shape === shape && kept.base === base) return kept;
    const part = pairPage(page, number, shape, base, memo);
    // Sections carry no offsets: a page that only moved keeps its sections, and so do the pane's stale marks.
    if (kept && sameSections(kept.sections, part.sections)) part.sections = kept.sections;
    memo.parts.set(page, part);
    return part;
  });

  const last = memo.last;
  if (last && last.parts.length === parts.length && parts.every((part, i) => part === last.parts[i])) return last.pairing;

  const boxToRange = new Map<string, LineRange>();
  let pairCount = 0;
  const staleSections: StaleSection[] = [];
  let staleCount = 0;
  for (const part of parts) {
    for (const [id, range] of part.pairs) boxToRange.set(id, range);
    pairCount += part.pairs.length;
    for (const section of part.sections) {
      staleSections.push(section);
      staleCount += section.boxIds.length;
    }
  }
  const before = last?.pairing;
  const sameStale =
    before !== undefined &&
    before.staleSections.length === staleSections.length &&
    staleSections.every((section, i) => section === before.staleSections[i]);
  const pairing: Pairing = {
    boxToRange,
    staleBoxes: sameStale ? before.staleBoxes : new Set(staleSections.flatMap((s) => s.boxIds)),
    staleSections: sameStale ? before.staleSections : staleSections,
  };
  let unique = boxToRange.size === pairCount && pairing.staleBoxes.size === staleCount;
  if (unique) for (const id of pairing.staleBoxes) if (boxToRange.has(id)) unique = false;
  partsOfPairings.set(pairing, { parts, unique });
  memo.last = { parts, pairing };
  return pairing;
}

/** The parts of a kept pairing of these very project pages, each id in one part; else null. */
function uniqueParts(pairing: Pairing, project: PageProject | null): PagePart[] | null {
  const kept = partsOfPairings.get(pairing);
  if (!kept || !kept.unique) return null;
  if (project && (kept.parts.length !== project.pages.length || kept.parts.some((part, i) => part.page !== project.pages[i]))) return null;
  return kept.parts;
}

const plural = (n: number, one: string, many: string): string => (n === 1 ? one : many);

/** What the pane shows beside a box of a stale section. */
export function staleSectionMessage(section: StaleSection): string {
  const prefix = `Page ${section.page}` + (section.panel !== null ? `, panel ${section.panel}` : '') + ': ';
  const r = section.reason;
  switch (r.kind) {
    case 'count':
      return r.of === 'text'
        ? prefix + `${r.boxes} text ${plural(r.boxes, 'box', 'boxes')}, ${r.lines} script ${plural(r.lines, 'line', 'lines')}`
        : prefix + `${r.boxes} SFX ${plural(r.boxes, 'label', 'labels')}, ${r.lines} SFX ${plural(r.lines, 'line', 'lines')}`;
    case 'panel-count':
      return prefix + `${r.inScript} ${plural(r.inScript, 'panel', 'panels')} in the script, ${r.onPage} on the page`;
    case 'no-page':
      return prefix + 'no matching page in the script';
    case 'spread-mismatch':
      return prefix + "spread marker doesn't match the script";
  }
}

/** The panels of the page that hold a box or label of a stale section. */
export function stalePanelIds(pairing: Pairing, page: ProjectPage): Set<string> {
  const ids = new Set<string>([...page.texts.map((t) => t.id), ...page.sfx.map((l) => l.id)]);
  const panelOrder = reconcileOrder(page.order.panels, page.panels);
  const out = new Set<string>();
  for (const section of pairing.staleSections) {
    if (!section.boxIds.some((id) => ids.has(id))) continue;
    if (section.panel === null) for (const p of page.panels) out.add(p.id);
    else if (section.panel - 1 < panelOrder.length) out.add(panelOrder[section.panel - 1]);
  }
  return out;
}

/** The panel index (from 0) of the panel section holding the box; −1 for none or a whole-page section. */
export function stalePanelIndex(pairing: Pairing, boxId: string): number {
  const section = pairing.staleSections.find((s) => s.boxIds.includes(boxId));
  return section && section.panel !== null ? section.panel - 1 : -1;
}

/** The first paired id, in pairing order, whose range holds the offset. */
export function boxAtPosition(pairing: Pairing, offset: number): string | null {
  const parts = uniqueParts(pairing, null);
  if (parts) {
    // Pairing order is the parts' order, and a part's ranges lie within its span.
    for (const part of parts) {
      if (offset < part.from || offset >= part.to) continue;
      for (const [id, range] of part.pairs) if (range.from <= offset && offset < range.blockTo) return id;
    }
    return null;
  }
  for (const [id, range] of pairing.boxToRange) if (range.from <= offset && offset < range.blockTo) return id;
  return null;
}

// ------------------------------------------------------------------ source lines

/** The readings to put under paired text lines that have no source line yet. */
export function sourceAnnotations(pairing: Pairing, project: PageProject): SourceAnnotations {
  const parts = uniqueParts(pairing, project);
  if (parts) {
    // Each page's share is kept with its part: with every id in one part, a page's own pairs and sections answer for its boxes.
    const out: SourceAnnotations = { annotations: [], alreadyAnnotated: 0, unread: 0, stale: 0 };
    for (const part of parts) {
      part.annotations ??= pageAnnotations(
        part.page,
        new Map(part.pairs),
        new Set(part.sections.flatMap((s) => s.boxIds)),
      );
      const own = part.annotations;
      for (const a of own.annotations) out.annotations.push(a);
      out.alreadyAnnotated += own.alreadyAnnotated;
      out.unread += own.unread;
      out.stale += own.stale;
    }
    return out;
  }
  const out: SourceAnnotations = { annotations: [], alreadyAnnotated: 0, unread: 0, stale: 0 };
  for (const page of project.pages) addPageAnnotations(out, page, pairing.boxToRange, pairing.staleBoxes);
  return out;
}

function pageAnnotations(page: ProjectPage, ranges: ReadonlyMap<string, LineRange>, stale: ReadonlySet<string>): SourceAnnotations {
  const out: SourceAnnotations = { annotations: [], alreadyAnnotated: 0, unread: 0, stale: 0 };
  addPageAnnotations(out, page, ranges, stale);
  return out;
}

function addPageAnnotations(
  out: SourceAnnotations,
  page: ProjectPage,
  ranges: ReadonlyMap<string, LineRange>,
  stale: ReadonlySet<string>,
): void {
  for (const box of page.texts) {
    const range = ranges.get(box.id);
    if (!range) {
      if (stale.has(box.id)) out.stale++;
    } else if (range.blockTo !== range.to) out.alreadyAnnotated++;
    else if (box.ocrText === undefined) out.unread++;
    else out.annotations.push({ at: range.from, source: box.ocrText });
  }
}

/** Inserts a source line under the line holding each annotation (the first one for a line wins); null when none. */
export function insertSourceAnnotations(text: string, annotations: readonly Annotation[]): string | null {
  const inserts: { at: number; line: string }[] = [];
  const taken = new Set<number>();
  for (const { at, source } of annotations) {
    if (!(at >= 0 && at <= text.length)) continue;
    const start = at === 0 ? 0 : text.lastIndexOf('\n', at - 1) + 1;
    if (taken.has(start)) continue;
    taken.add(start);
    const next = text.indexOf('\n', at);
    const end = next < 0 ? text.length : next;
    const indent = /^[ \t]*/.exec(text.slice(start, end))![0];
    inserts.push({ at: end, line: '\n' + sourceLine(indent, source) });
  }
  if (inserts.length === 0) return null;
  inserts.sort((a, b) => a.at - b.at);
  const parts: string[] = [];
  let last = 0;
  for (const { at, line } of inserts) {
    parts.push(text.slice(last, at), line);
    last = at;
  }
  parts.push(text.slice(last));
  return parts.join('');
}

// ------------------------------------------------------------------ laying out

function newTextLines(box: ProjectBox, origin: string): string {
  const line = '\t\t' + oneLine(origin) + ': ';
  return box.ocrText === undefined ? line : line + '\n' + sourceLine('\t\t', box.ocrText);
}

/** A script skeleton from the project: page lines, panel lines, a text line per box and an SFX line per label. */
export function layOutScript(project: PageProject): string {
  const lines: string[] = [];
  const numbers = pageNumbers(project);
  project.pages.forEach((page, index) => {
    lines.push(`${page.spread ? '##' : '#'} Page ${numbers[index]}`);
    for (const group of panelGroups(page)) {
      lines.push('\t-');
      for (const item of group) lines.push(item.kind === 'text' ? newTextLines(item.box, project.origin) : '\t\t* ');
    }
  });
  return lines.join('\n') + '\n';
}

// ------------------------------------------------------------------ panel rebuild

export interface TranslationBlock {
  attribution: string;
  content: string;
  sources: string[];
}

interface Sound {
  line: string;
  sources: string[];
  bare: boolean;
}

export type RebuildResult = { ok: true; from: number; to: number; insert: string } | { ok: false; reason: string };
export type MatchResult = { ok: true; carried: Map<string, TranslationBlock> } | { ok: false; reason: string };

const AMBIGUOUS = 'A line here matches more than one text box. Edit this panel by hand.';

/** Edit distance over code points divided by the longer length; 1 when either text is empty. */
export function distanceRatio(a: string, b: string): number {
  const x = Array.from(a);
  const y = Array.from(b);
  if (x.length === 0 || y.length === 0) return 1;
  let previous = Array.from({ length: y.length + 1 }, (_, j) => j);
  let current = new Array<number>(y.length + 1);
  for (let i = 1; i <= x.length; i++) {
    current[0] = i;
    for (let j = 1; j <= y.length; j++) {
      const substitution = previous[j - 1] + (x[i - 1] === y[j - 1] ? 0 : 1);
      current[j] = Math.min(previous[j] + 1, current[j - 1] + 1, substitution);
    }
    [previous, current] = [current, previous];
  }
  return previous[y.length] / Math.max(x.length, y.length);
}

const hasContent = (block: TranslationBlock): boolean => block.content.trim() !== '';

/** Carries each translated block to the read text box whose reading is its source line. */
export function matchTranslations(blocks: readonly TranslationBlock[], boxes: readonly ProjectBox[]): MatchResult {
  const carried = new Map<string, TranslationBlock>();
  const free = boxes.filter((b) => b.ocrText !== undefined);
  const take = (box: ProjectBox, block: TranslationBlock) => {
    carried.set(box.id, block);
    free.splice(free.indexOf(box), 1);
  };
  let remaining: TranslationBlock[] = [];
  for (const block of blocks) {
    if (block.sources.length === 1 && block.sources[0] !== '') remaining.push(block);
    else if (hasContent(block)) return { ok: false, reason: 'A translated line has no plain source to match on. Edit this panel by hand.' };
  }
  const exactLeft: TranslationBlock[] = [];
  for (const block of remaining) {
    const same = free.filter((b) => b.ocrText === block.sources[0]);
    if (same.length === 1) take(same[0], block);
    else if (same.length > 1) {
      if (hasContent(block)) return { ok: false, reason: AMBIGUOUS };
    } else exactLeft.push(block);
  }
  remaining = exactLeft;
  let matched = true;
  while (matched && remaining.length > 0) {
    matched = false;
    for (const block of remaining.slice()) {
      const ranked = free
        .map((box) => ({ box, ratio: distanceRatio(block.sources[0], box.ocrText!) }))
        .sort((a, b) => a.ratio - b.ratio);
      if (ranked.length === 0 || ranked[0].ratio > 1 / 3) continue;
      if (ranked.length > 1 && ranked[1].ratio - ranked[0].ratio < 0.2) return { ok: false, reason: AMBIGUOUS };
      const best = ranked[0].box;
      const rivals = remaining
        .map((other) => ({ other, ratio: distanceRatio(other.sources[0], best.ocrText!) }))
        .sort((a, b) => a.ratio - b.ratio);
      if (rivals[0].other !== block || (rivals.length > 1 && rivals[1].ratio - rivals[0].ratio < 0.2)) {
        return { ok: false, reason: AMBIGUOUS };
      }
      take(best, block);
      remaining.splice(remaining.indexOf(block), 1);
      matched = true;
    }
  }
  if (remaining.some(hasContent)) {
    return {
      ok: false,
      reason:
        "A translation here matches no text box's source text (a box was deleted, or its OCR changed). " +
        'Edit the panel by hand, or select the box and press Enter to add it.',
    };
  }
  return { ok: true, carried };
}

const nodeText = (text: string, node: SyntaxNode | null): string => (node ? text.slice(node.from, node.to) : '');
const withoutBreak = (s: string): string => s.replace(/\r?\n$/, '');

/** Rewrites one script panel from its boxes, carrying the translations already typed. */
export function rebuildPanel(tree: Tree, text: string, project: PageProject, pageIndex: number, panelIndex: number): RebuildResult {
  const page = project.pages[pageIndex];
  if (!page) return { ok: false, reason: 'That page is no longer in the project.' };
  const number = pageNumbers(project)[pageIndex];
  const script = scriptPageNodes(tree).find((p) => p.ordinal === number);
  if (!script || script.spread !== page.spread) {
    return {
      ok: false,
      reason: `The script's pages don't line up with page ${number}. Fix the page/spread markers, or regenerate the whole script.`,
    };
  }
  const panel = script.panels[panelIndex];
  if (!panel) {
    return {
      ok: false,
      reason: `Page ${number} has fewer panels in the script than in the project. Regenerate the whole script, or add the missing panel by hand.`,
    };
  }

  const blocks: TranslationBlock[] = [];
  const sounds: Sound[] = [];
  let current: { sources: string[] } | null = null;
  for (const line of children(panel, 'Line')) {
    const inner = line.firstChild;
    if (inner?.name === 'Text') {
      const block: TranslationBlock = {
        attribution: nodeText(text, inner.getChild('Attrib')),
        content: nodeText(text, inner.getChild('Content')),
        sources: [],
      };
      blocks.push(block);
      current = block;
    } else if (inner?.name === 'Sfx') {
      const translation = inner.getChild('SfxTranslation');
      const sound: Sound = {
        line: withoutBreak(nodeText(text, inner)),
        sources: [],
        bare: inner.getChild('SfxOrigin') === null && (translation === null || nodeText(text, translation).trim() === ''),
      };
      sounds.push(sound);
      current = sound;
    } else if (inner?.name === 'Source') {
      current?.sources.push(nodeText(text, inner).replace(/\n$/, '').replace(/^@ ?/, ''));
    } else {
      if (inner?.name === 'Note') {
        return { ok: false, reason: 'This panel has a note line — rebuilding would drop it. Edit it by hand.' };
      }
      current = null;
    }
  }

  const group: GroupItem[] = panelGroups(page)[panelIndex] ?? [];
  const boxes = group.flatMap((item) => (item.kind === 'text' ? [item.box] : []));
  const labels = group.length - boxes.length;
  const soundsMatch = sounds.length === labels;
  if (!soundsMatch && sounds.some((s) => !s.bare || s.sources.length > 0)) {
    const reason =
      labels === 0
        ? 'This panel has SFX lines and no SFX labels on the page — rebuilding would drop them. Edit it by hand, or mark the sounds with the SFX tool first.'
        : sounds.length > labels
          ? 'This panel has more SFX lines than SFX labels — rebuilding would drop a sound. Edit it by hand.'
          : 'This panel has more SFX labels than SFX lines, and nothing says which sound is whose. Select the new label and press Enter to add its line.';
    return { ok: false, reason };
  }
  const match = matchTranslations(blocks, boxes);
  if (!match.ok) return match;

  const withSources = (first: string, sources: readonly string[]) =>
    [first, ...sources.map((s) => sourceLine('\t\t', s))].join('\n');
  let nextSound = 0;
  const parts = group.map((item) => {
    if (item.kind === 'text') {
      const block = match.carried.get(item.box.id);
      return block ? withSources('\t\t' + block.attribution + block.content, block.sources) : newTextLines(item.box, project.origin);
    }
    if (!soundsMatch) return '\t\t* ';
    const sound = sounds[nextSound++];
    return withSources('\t\t' + sound.line, sound.sources);
  });
  const token = panel.firstChild;
  return {
    ok: true,
    from: token ? token.to : panel.from,
    to: panel.to,
    insert: parts.length === 0 ? '' : parts.join('\n') + '\n',
  };
}

// ------------------------------------------------------------------ preview

/** The formatted translation of each paired text box, for lettering over the page. */
export function previewLines(
  tree: Tree,
  slice: (from: number, to: number) => string,
  pairing: Pairing,
  boxIds: Iterable<string>,
): Map<string, FormattedLines> {
  const out = new Map<string, FormattedLines>();
  for (const id of boxIds) {
    const range = pairing.boxToRange.get(id);
    if (!range) continue;
    let node: SyntaxNode | null = tree.resolveInner(range.from, 1);
    while (node && node.name !== 'Text') node = node.parent;
    const content = node?.getChild('Content');
    if (!content) continue;
    const { lines } = formatContent(content, slice);
    if (lines.some((line) => line.length > 0)) out.set(id, lines);
  }
  return out;
}

/** The largest font size, down from `largest` in fortieths, at which the lines fill the box. */
export function fitPreviewFont(lines: FormattedLines, width: number, height: number, largest: number): number {
  const smallest = 0.35 * largest;
  if (!(width > 0 && height > 0)) return smallest;
  const lengths = lines.map((runs) => runs.reduce((n, run) => n + run.text.length, 0));
  const step = largest / 40;
  for (let k = 0; ; k++) {
    const size = largest - k * step;
    if (!(size > smallest)) break;
    const rows = lengths.reduce((sum, n) => sum + Math.max(1, Math.ceil((n * 0.44 * size) / width)), 0);
    if (rows * 1.2 * size <= height) return size;
  }
  return smallest;
}
