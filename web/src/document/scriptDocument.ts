import { NodeType, Tree, TreeBuffer, type SyntaxNode, type TreeCursor } from '@lezer/common';
import { ensureSyntaxTree, syntaxTree } from '@codemirror/language';
import type { EditorState } from '@codemirror/state';
import { scriptParser } from '../language/parser';
import { LineReader, compareNames } from '../language/lineIndex';
import { MAX_START_PAGE, labelNumberValue } from '../numbering/numbering';

export interface TextRun {
  text: string;
  bold?: true;
  italic?: true;
}

export interface ScriptTextLine {
  kind: 'text';
  origin: string;
  style: string;
  explicitOrigin: boolean;
  lines: TextRun[][];
  styleBlock: boolean;
}

export interface ScriptSfxLine {
  kind: 'sfx';
  translation: string;
  origin: string | null;
}

export interface ScriptNoteLine {
  kind: 'note';
  text: string;
}

export interface ScriptSourceLine {
  kind: 'source';
  text: string;
}

export type ScriptLine = ScriptTextLine | ScriptSfxLine | ScriptNoteLine | ScriptSourceLine;

export interface ScriptPanel {
  number: number;
  lines: ScriptLine[];
}

export interface ScriptPage {
  number: number;
  spread: boolean;
  panels: ScriptPanel[];
}

export interface ScriptDocument {
  pages: ScriptPage[];
}

export interface SpeakerCount {
  origin: string;
  lines: number;
}

export interface DocumentStats {
  pages: number;
  spreads: number;
  panels: number;
  balloons: number;
  sfx: number;
  notes: number;
  words: number;
  speakers: SpeakerCount[];
  complete: boolean;
}

/** Start page from the first page or spread line, as the numbering reads it. */
function startPageOf(top: SyntaxNode, text: Source): number {
  let node = top.firstChild;
  while (node && node.name !== 'Page' && node.name !== 'Spread') node = node.nextSibling;
  if (!node) return 1;
  const spread = node.name === 'Spread';
  const token = node.firstChild;
  if (!token || token.name !== (spread ? 'SpreadToken' : 'PageToken')) return 1;
  const marker = spread ? '##' : '#';
  if (!startsWith(text, marker, node.from)) return 1;
  let lineStart = node.from;
  while (lineStart > 0 && text.charAt(lineStart - 1) !== '\n' && text.charAt(lineStart - 1) !== '\r') lineStart--;
  if (!/^[ \t]*$/.test(text.slice(lineStart, node.from))) return 1;
  let labelTo = token.to;
  if (labelTo > token.from && text.charAt(labelTo - 1) === '\n') labelTo--;
  const value = labelNumberValue(text.slice(node.from + marker.length, Math.max(labelTo, node.from + marker.length)));
  return value !== null && value >= 1 && value <= MAX_START_PAGE ? value : 1;
}

// Unicode spaces and line terminators, U+FEFF included (what String#trim takes).
const trim = (s: string): string => s.trim();

interface Carry {
  origin: string;
  style: string;
}

/**
 * The runs of the balloon being read: runs gather in `runs` and lines in
 * `lines`, and each is copied out at its size when the balloon ends (a
 * volume has tens of thousands of balloons, so none keeps a grown
 * array's spare room). One balloon is read at a time.
 */
class RunLines implements RunSink {
  // Scratch arrays used up to their counts; they keep their room, and
  // what they still point at is overwritten by the next balloon.
  private readonly lines: TextRun[][] = [];
  private lineCount = 0;
  private readonly runs: TextRun[] = [];
  private runCount = 0;

  push(run: TextRun): void {
    this.runs[this.runCount++] = run;
  }

  run(text: Sliceable, from: number, to: number, bold: boolean, italic: boolean): void {
    const s = text.slice(from, to);
    // One literal per shape: adding a property later would give each run
    // a separate property store.
    if (bold) this.push(italic ? { text: s, bold: true, italic: true } : { text: s, bold: true });
    else this.push(italic ? { text: s, italic: true } : { text: s });
  }

  endLine(): void {
    this.lines[this.lineCount++] = this.runs.slice(0, this.runCount);
    this.runCount = 0;
  }

  clear(): void {
    this.lineCount = 0;
    this.runCount = 0;
  }

  /** The balloon's lines; starts the next balloon. */
  take(): TextRun[][] {
    this.endLine();
    const lines = this.lines.slice(0, this.lineCount);
    this.clear();
    return lines;
  }
}

const balloonRuns = new RunLines();

/** The document's text, as a whole string or through a slicer over an editor's document. */
interface Sliceable {
  slice(from: number, to: number): string;
}

/** What the model reads of a text: a whole string, or an editor's document read a line at a time. */
interface Source extends Sliceable {
  /** The code unit at pos, inside the text. */
  charAt(pos: number): string;
}

const startsWith = (text: Source, marker: string, at: number): boolean => text.slice(at, at + marker.length) === marker;

/** A whole string as a source. */
class StringSource implements Source {
  constructor(private readonly text: string) {}

  slice(from: number, to: number): string {
    return this.text.slice(from, to);
  }

  charAt(pos: number): string {
    return this.text[pos];
  }
}

/** Where the runs of a text line go: the model's run lists, or the word count of the statistics. */
interface RunSink {
  /** The run text[from, to), not empty. */
  run(text: Sliceable, from: number, to: number, bold: boolean, italic: boolean): void;
  /** Ends a line of the text line (a line break inside a "===" block). */
  endLine(): void;
}

/** Adds the run of text[from, to) unless it is empty. */
function pushRun(lines: RunSink, text: Sliceable, from: number, to: number, bold: boolean, italic: boolean): void {
  if (to > from) lines.run(text, from, to, bold, italic);
}

/** A marked run without its markers; too short to hold them, unchanged. */
function pushMarked(lines: RunSink, c: TreeCursor, text: Sliceable, marker: number, bold: boolean, italic: boolean): void {
  const from = c.from;
  const to = c.to;
  if (to - from < 2 * marker) pushRun(lines, text, from, to, bold, italic);
  else pushRun(lines, text, from + marker, to - marker, bold, italic);
}

/** Runs of the cursor's children (a Content or a StyleBlock); true when a block was met. */
function contentRuns(c: TreeCursor, text: Sliceable, lines: RunSink): boolean {
  let styleBlock = false;
  if (!c.firstChild()) return false;
  do {
    switch (c.name) {
      case 'StyleBlock':
        styleBlock = true;
        contentRuns(c, text, lines);
        break;
      case 'Newline':
        lines.endLine();
        break;
      case 'Bold':
        pushMarked(lines, c, text, 1, true, false);
        break;
      case 'Ital':
        pushMarked(lines, c, text, 1, false, true);
        break;
      case 'BoldItal':
        pushMarked(lines, c, text, 2, true, true);
        break;
      case 'BlockText':
        pushMarked(lines, c, text, 2, false, false);
        break;
      case 'UnstyledText':
      case 'Star':
      case 'Colon':
      case 'DoubleStar':
      case 'Underscore':
        pushRun(lines, text, c.from, c.to, false, false);
        break;
      default:
        break;
    }
  } while (c.nextSibling());
  c.parent();
  return styleBlock;
}

/** The trimmed text of the first child of the cursor's node with that name, or null. */
function childText(c: TreeCursor, text: Source, name: string): string | null {
  let found: string | null = null;
  if (!c.firstChild()) return null;
  do {
    if (c.name === name) {
      found = trim(text.slice(c.from, c.to));
      break;
    }
  } while (c.nextSibling());
  c.parent();
  return found;
}

/** The line of the cursor's Line node; the cursor ends where it started. */
function scriptLine(c: TreeCursor, text: Source, carry: Carry): ScriptLine | null {
  if (!c.firstChild()) return null;
  let line: ScriptLine | null = null;
  switch (c.name) {
    case 'Text': {
      let origin: string | null = null;
      let style: string | null = null;
      let attribSeen = false;
      let contentSeen = false;
      const runs = balloonRuns;
      let styleBlock = false;
      if (c.firstChild()) {
        do {
          const name: string = c.name;
          if (name === 'Attrib' && !attribSeen) {
            attribSeen = true;
            origin = childText(c, text, 'Origin');
            style = childText(c, text, 'Style');
          } else if (name === 'Content' && !contentSeen) {
            contentSeen = true;
            styleBlock = contentRuns(c, text, runs);
          }
        } while (c.nextSibling());
        c.parent();
      }
      if (origin !== null) {
        carry.origin = origin;
        carry.style = '';
      }
      if (style !== null) carry.style = style;
      const lines = runs.take();
      line = { kind: 'text', origin: carry.origin, style: carry.style, explicitOrigin: origin !== null, lines, styleBlock };
      break;
    }
    case 'Sfx': {
      const translation = childText(c, text, 'SfxTranslation');
      let origin = childText(c, text, 'SfxOrigin');
      if (origin !== null && origin.startsWith('(') && origin.endsWith(')') && origin.length >= 2) origin = origin.slice(1, -1);
      line = { kind: 'sfx', translation: translation ?? '', origin };
      break;
    }
    case 'Note':
      line = { kind: 'note', text: trim(text.slice(Math.min(c.from + 1, c.to), c.to)) };
      break;
    case 'Source':
      line = { kind: 'source', text: trim(text.slice(Math.min(c.from + 1, c.to), c.to)) };
      break;
    default:
      break;
  }
  c.parent();
  return line;
}

/** The model of a script from a tree of its text; the tree may cover only the start. */
export function scriptDocumentFromTree(tree: Tree, text: string): ScriptDocument {
  return documentFrom(tree, new StringSource(text));
}

function documentFrom(tree: Tree, text: Source): ScriptDocument {
  let number = startPageOf(tree.topNode, text);
  const carry: Carry = { origin: '', style: '' };
  const pages: ScriptPage[] = [];
  const panelLines: ScriptLine[] = [];
  balloonRuns.clear();
  const c = tree.cursor();
  if (!c.firstChild()) return { pages };
  do {
    if (c.name !== 'Page' && c.name !== 'Spread') continue;
    const spread = c.name === 'Spread';
    // Error recovery can wrap stray lines in a page that has no page line
    // (no marker); that is no page of the script.
    if (!startsWith(text, spread ? '##' : '#', c.from)) continue;
    const page: ScriptPage = { number, spread, panels: [] };
    number += spread ? 2 : 1;
    if (c.firstChild()) {
      do {
        const name: string = c.name;
        if (name !== 'Panel') continue;
        let count = 0;
        if (c.firstChild()) {
          do {
            const lineName: string = c.name;
            if (lineName !== 'Line') continue;
            const line = scriptLine(c, text, carry);
            if (line) panelLines[count++] = line;
          } while (c.nextSibling());
          c.parent();
        }
        // Copied at its size, like a balloon's runs.
        page.panels.push({ number: page.panels.length + 1, lines: panelLines.slice(0, count) });
      } while (c.nextSibling());
      c.parent();
    }
    pages.push(page);
  } while (c.nextSibling());
  return { pages };
}

/** The formatted lines of a `Content` node; `slice` gives the document's text between two offsets. */
export function formatContent(content: SyntaxNode, slice: (from: number, to: number) => string): { lines: TextRun[][]; styleBlock: boolean } {
  const lines = new RunLines();
  const styleBlock = contentRuns(content.cursor(), { slice }, lines);
  return { lines: lines.take(), styleBlock };
}

export function parseScript(text: string): ScriptDocument {
  return scriptDocumentFromTree(scriptParser.parse(text), text);
}

export function emptyStats(): DocumentStats {
  return { pages: 0, spreads: 0, panels: 0, balloons: 0, sfx: 0, notes: 0, words: 0, speakers: [], complete: true };
}

const SPACE = /[\s\uFEFF]/u;
const WORD = /[\p{L}\p{N}]/u;

/** ASCII code units: 1 a space, 2 a letter or digit, 0 anything else. */
const ASCII_SORT = new Uint8Array(128);
for (const c of [9, 10, 11, 12, 13, 32]) ASCII_SORT[c] = 1;
for (const [from, to] of [[48, 57], [65, 90], [97, 122]]) ASCII_SORT.fill(2, from, to + 1);

/**
 * Counts the pieces between runs of spaces that hold a letter or a
 * number, fed text by text: a volume's balloons are counted without
 * joining their runs into strings and splitting those again.
 */
class WordCounter {
  count = 0;
  private wordy = false;

  feed(s: string): void {
    for (let i = 0; i < s.length; i++) {
      const c = s.charCodeAt(i);
      if (c < 128) {
        const sort = ASCII_SORT[c];
        if (sort === 1) this.endPiece();
        else if (sort === 2) this.wordy = true;
        continue;
      }
      // Beyond ASCII the patterns decide, a code point at a time.
      let ch = s[i];
      if (c >= 0xd800 && c < 0xdc00 && i + 1 < s.length) {
        const low = s.charCodeAt(i + 1);
        if (low >= 0xdc00 && low < 0xe000) ch = s.slice(i, ++i + 1);
      }
      if (SPACE.test(ch)) this.endPiece();
      else if (!this.wordy && WORD.test(ch)) this.wordy = true;
    }
  }

  endPiece(): void {
    if (this.wordy) this.count++;
    this.wordy = false;
  }
}

/** Pieces between runs of spaces that hold a letter or a number. */
export function countWords(text: string): number {
  const counter = new WordCounter();
  counter.feed(text);
  counter.endPiece();
  return counter.count;
}

export function computeStats(doc: ScriptDocument, complete = true): DocumentStats {
  const stats = emptyStats();
  stats.complete = complete;
  const speakers = new Map<string, number>();
  const words = new WordCounter();
  for (const page of doc.pages) {
    stats.pages += page.spread ? 2 : 1;
    if (page.spread) stats.spreads++;
    stats.panels += page.panels.length;
    for (const panel of page.panels) {
      for (const line of panel.lines) {
        if (line.kind === 'sfx') stats.sfx++;
        else if (line.kind === 'note') stats.notes++;
        else if (line.kind === 'text') {
          stats.balloons++;
          // The words of the runs joined, the lines joined with line breaks.
          for (let i = 0; i < line.lines.length; i++) {
            if (i > 0) words.endPiece();
            for (const run of line.lines[i]) words.feed(run.text);
          }
          words.endPiece();
          if (line.origin !== '') speakers.set(line.origin, (speakers.get(line.origin) ?? 0) + 1);
        }
      }
    }
  }
  stats.words = words.count;
  stats.speakers = speakerList(speakers);
  return stats;
}

/** Most lines first, equal counts by Origin in the user's locale order. */
function speakerList(speakers: ReadonlyMap<string, number>): SpeakerCount[] {
  return [...speakers]
    .map(([origin, lines]) => ({ origin, lines }))
    .sort((a, b) => b.lines - a.lines || compareNames(a.origin, b.origin));
}

/** The runs of text lines counted for their words, without keeping them. */
class WordSink implements RunSink {
  readonly words = new WordCounter();

  run(text: Sliceable, from: number, to: number): void {
    this.words.feed(text.slice(from, to));
  }

  endLine(): void {
    this.words.endPiece();
  }
}

/**
 * The figures of a run of pages, read straight from the tree (the walk of
 * scriptDocumentFromTree with the text lines' runs fed to the word count,
 * and no model built only to be counted). Runs join in document order, so
 * the figures of a volume are those of its subtrees joined.
 */
interface StatsRun extends Omit<DocumentStats, 'speakers' | 'complete'> {
  /** Text lines before the first that names an Origin: they count under the Origin carried into the run. */
  carried: number;
  /** Text lines under an Origin named inside the run, by Origin. */
  speakers: ReadonlyMap<string, number>;
  /** The Origin in force at the run's end when the run names one (possibly empty), else null. */
  last: string | null;
}

const NO_SPEAKERS: ReadonlyMap<string, number> = new Map();

const EMPTY_RUN: StatsRun = {
  pages: 0, spreads: 0, panels: 0, balloons: 0, sfx: 0, notes: 0, words: 0, carried: 0, speakers: NO_SPEAKERS, last: null,
};

function addSpeaker(speakers: Map<string, number>, origin: string, lines: number): void {
  if (origin !== '' && lines > 0) speakers.set(origin, (speakers.get(origin) ?? 0) + lines);
}

/** The figures of run a followed by run b. */
function joinStats(a: StatsRun, b: StatsRun): StatsRun {
  if (b === EMPTY_RUN) return a;
  if (a === EMPTY_RUN) return b;
  let speakers: ReadonlyMap<string, number>;
  const handOver = a.last !== null && a.last !== '' && b.carried > 0;
  if (a.speakers.size === 0 && !handOver) speakers = b.speakers;
  else if (b.speakers.size === 0 && !handOver) speakers = a.speakers;
  else {
    const joined = new Map(a.speakers);
    for (const [origin, lines] of b.speakers) addSpeaker(joined, origin, lines);
    if (handOver) addSpeaker(joined, a.last!, b.carried);
    speakers = joined;
  }
  return {
    pages: a.pages + b.pages,
    spreads: a.spreads + b.spreads,
    panels: a.panels + b.panels,
    balloons: a.balloons + b.balloons,
    sfx: a.sfx + b.sfx,
    notes: a.notes + b.notes,
    words: a.words + b.words,
    carried: a.last === null ? a.carried + b.carried : a.carried,
    speakers,
    last: b.last ?? a.last,
  };
}

/** The figures of the page or spread under the cursor; nothing for any other node. */
function pageStats(c: TreeCursor, text: Source): StatsRun {
  if (c.name !== 'Page' && c.name !== 'Spread') return EMPTY_RUN;
  const spread = c.name === 'Spread';
  // Error recovery can wrap stray lines in a page without its marker: no page of the script.
  if (!startsWith(text, spread ? '##' : '#', c.from)) return EMPTY_RUN;
  const run = { ...EMPTY_RUN, pages: spread ? 2 : 1, spreads: spread ? 1 : 0 };
  const speakers = new Map<string, number>();
  const sink = new WordSink();
  let origin: string | null = null;
  if (c.firstChild()) {
    do {
      const panel: string = c.name;
      if (panel !== 'Panel') continue;
      run.panels++;
      if (!c.firstChild()) continue;
      do {
        const line: string = c.name;
        if (line !== 'Line' || !c.firstChild()) continue;
        const kind: string = c.name;
        if (kind === 'Sfx') run.sfx++;
        else if (kind === 'Note') run.notes++;
        else if (kind === 'Text') {
          let attribSeen = false;
          let contentSeen = false;
          if (c.firstChild()) {
            do {
              const name: string = c.name;
              if (name === 'Attrib' && !attribSeen) {
                attribSeen = true;
                const named = childText(c, text, 'Origin');
                if (named !== null) origin = named;
              } else if (name === 'Content' && !contentSeen) {
                contentSeen = true;
                contentRuns(c, text, sink);
              }
            } while (c.nextSibling());
            c.parent();
          }
          sink.words.endPiece();
          run.balloons++;
          if (origin === null) run.carried++;
          else addSpeaker(speakers, origin, 1);
        }
        c.parent();
      } while (c.nextSibling());
      c.parent();
    } while (c.nextSibling());
    c.parent();
  }
  run.words = sink.words.count;
  run.speakers = speakers.size ? speakers : NO_SPEAKERS;
  run.last = origin;
  return run;
}

/** A document's text from a subtree's start: the subtree's positions are relative to it. */
class ShiftedSource implements Source {
  constructor(
    private readonly text: Source,
    private readonly offset: number,
  ) {}

  slice(from: number, to: number): string {
    return this.text.slice(this.offset + from, this.offset + to);
  }

  charAt(pos: number): string {
    return this.text.charAt(this.offset + pos);
  }
}

// A subtree that the parser reused after an edit is the same object and
// covers the same text, so its figures are kept by identity: after a
// keystroke only the page it touched and the unnamed nodes above it are
// counted again.
const statsOfTrees = new WeakMap<Tree, StatsRun>();
const statsOfBuffers = new WeakMap<TreeBuffer, StatsRun>();

/** The figures of the children of the cursor's node, which are top-level nodes of the document. */
function childrenStats(c: TreeCursor, text: Source): StatsRun {
  let run = EMPTY_RUN;
  if (!c.firstChild()) return run;
  do run = joinStats(run, pageStats(c, text));
  while (c.nextSibling());
  c.parent();
  return run;
}

/** The figures of one child of the document node, or of an unnamed node among them, at `offset`. */
function topChildStats(child: Tree | TreeBuffer, offset: number, text: Source): StatsRun {
  if (child instanceof TreeBuffer) {
    let run = statsOfBuffers.get(child);
    if (!run) {
      const holder = new Tree(NodeType.none, [child], [0], child.length);
      run = childrenStats(holder.cursor(), new ShiftedSource(text, offset));
      statsOfBuffers.set(child, run);
    }
    return run;
  }
  const name = child.type.name;
  if (!child.type.isAnonymous && name !== 'Page' && name !== 'Spread') return EMPTY_RUN;
  let run = statsOfTrees.get(child);
  if (!run) {
    if (child.type.isAnonymous) {
      run = EMPTY_RUN;
      for (let i = 0; i < child.children.length; i++) {
        run = joinStats(run, topChildStats(child.children[i], offset + child.positions[i], text));
      }
    } else {
      run = pageStats(child.cursor(), new ShiftedSource(text, offset));
    }
    statsOfTrees.set(child, run);
  }
  return run;
}

/** The statistics of a tree of the text, as computeStats of scriptDocumentFromTree gives them. */
function statsFromTree(tree: Tree, text: Source, complete: boolean): DocumentStats {
  let run = EMPTY_RUN;
  for (let i = 0; i < tree.children.length; i++) run = joinStats(run, topChildStats(tree.children[i], tree.positions[i], text));
  const { pages, spreads, panels, balloons, sfx, notes, words } = run;
  return { pages, spreads, panels, balloons, sfx, notes, words, speakers: speakerList(run.speakers), complete };
}

/** Parse budget of the statistics; past it they come from the part parsed. */
const STATS_PARSE_BUDGET_MS = 5000;

/** The statistics of an editor's text, from its tree parsed as far as the budget allows. */
export function editorDocumentStats(state: EditorState): DocumentStats {
  if (state.doc.length === 0) return emptyStats();
  const tree = ensureSyntaxTree(state, state.doc.length, STATS_PARSE_BUDGET_MS) ?? syntaxTree(state);
  // Read a line at a time: the whole text as one string would be built for this alone.
  return statsFromTree(tree, new LineReader(state.doc), tree.length >= state.doc.length);
}

/**
 * The pages and runs of pages of the tree whose figures are not kept yet,
 * each unnamed node above them after its children: its figures then join
 * kept ones, and a parse that rebuilt those nodes is joined in slices too.
 */
function uncounted(tree: Tree): [Tree | TreeBuffer, number][] {
  const out: [Tree | TreeBuffer, number][] = [];
  const visit = (node: Tree, offset: number): void => {
    for (let i = 0; i < node.children.length; i++) {
      const child = node.children[i];
      const start = offset + node.positions[i];
      if (child instanceof TreeBuffer) {
        if (!statsOfBuffers.has(child)) out.push([child, start]);
      } else if (child.type.isAnonymous) {
        if (!statsOfTrees.has(child)) {
          visit(child, start);
          out.push([child, start]);
        }
      } else if ((child.type.name === 'Page' || child.type.name === 'Spread') && !statsOfTrees.has(child)) {
        out.push([child, start]);
      }
    }
  };
  visit(tree, 0);
  return out;
}

/** Below this much text left to count, a count on demand is quick anyway (a keystroke leaves a few pages). */
const LITTLE_UNCOUNTED = 1 << 15;
/** Unnamed nodes above a few edited pages; a parse that rebuilt the tree leaves many more. */
const FEW_JOINS = 64;

/**
 * Counts pages of the editor's tree as far as it is parsed (nothing is
 * forced) that no count has read yet, for at most `budgetMs`, so that the
 * statistics asked for later read kept figures instead of counting a whole
 * volume at once. True when what is left is quickly counted on demand.
 */
export function prepareEditorStats(state: EditorState, budgetMs: number): boolean {
  const left = uncounted(syntaxTree(state));
  let length = 0;
  let joins = 0;
  for (const [node] of left) {
    if (node instanceof TreeBuffer || !node.type.isAnonymous) length += node.length;
    else joins += 1;
  }
  if (length <= LITTLE_UNCOUNTED && joins <= FEW_JOINS) return true;
  const text = new LineReader(state.doc);
  const end = performance.now() + budgetMs;
  for (const [node, offset] of left) {
    topChildStats(node, offset, text);
    if (performance.now() > end) return false;
  }
  return true;
}
