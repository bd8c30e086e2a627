import { RegExpCursor, SearchCursor } from '@codemirror/search';
import { ensureSyntaxTree, syntaxTree } from '@codemirror/language';
import {
  EditorSelection,
  Prec,
  StateEffect,
  StateField,
  type EditorState,
  type Extension,
  type Text,
} from '@codemirror/state';
import { Decoration, EditorView, keymap, type DecorationSet } from '@codemirror/view';
import { LineIndex, indexLines, type IndexedLine, type LineKind } from '../language/lineIndex';

export interface FindQuery {
  text: string;
  regex: boolean;
  caseSensitive: boolean;
  kinds: LineKind[];
  origin: string;
}

export interface FindMatch {
  from: number;
  to: number;
  /** The match array of a pattern query: whole match, then the groups (absent ones undefined). */
  groups: (string | undefined)[] | null;
}

export interface FindStateValue {
  query: FindQuery;
  matches: FindMatch[];
  current: number;
  capped: boolean;
  complete: boolean;
  error: string | null;
  decorations: DecorationSet;
}

/** Matches kept for highlighting, counting and stepping; Replace All is not capped. */
export const MATCH_LIMIT = 5000;
/** Parse budget before a find command uses the index. */
const FIND_PARSE_BUDGET_MS = 100;
/** Longest selection that seeds the query. */
const SEED_MAX_LENGTH = 200;

export const defaultFindQuery = (): FindQuery => ({ text: '', regex: false, caseSensitive: false, kinds: [], origin: '' });

export const isFiltered = (q: FindQuery): boolean => q.kinds.length > 0 || q.origin !== '';

export function queriesEqual(a: FindQuery, b: FindQuery): boolean {
  if (a.text !== b.text || a.regex !== b.regex || a.caseSensitive !== b.caseSensitive || a.origin !== b.origin) return false;
  if (a.kinds.length !== b.kinds.length) return false;
  const left = [...a.kinds].sort();
  const right = [...b.kinds].sort();
  return left.every((k, i) => k === right[i]);
}

const ENGINE_PREFIX = 'Invalid regular expression: ';

/**
 * An invalid pattern's message without the engine's leading part:
 * "Invalid regular expression: ", then (in some engines only) the pattern
 * between slashes with its flags, a colon and the blanks after it.
 */
export function patternErrorText(message: string, pattern: string): string {
  let rest = message;
  if (rest.startsWith(ENGINE_PREFIX)) {
    rest = rest.slice(ENGINE_PREFIX.length);
    const quoted = '/' + pattern + '/';
    const shown = rest.startsWith(quoted) ? /^[a-z]*:\s*/.exec(rest.slice(quoted.length)) : null;
    if (shown) rest = rest.slice(quoted.length + shown[0].length);
    else rest = rest.replace(/^\/[\s\S]*\/[a-z]*:\s*/, '');
  }
  return rest.trim() === '' ? 'Invalid pattern' : rest;
}

function checkPattern(text: string, flags: string): string | null {
  try {
    new RegExp(text, flags);
    return null;
  } catch (err) {
    return patternErrorText(err instanceof Error ? err.message : String(err), text);
  }
}

const escapePattern = (text: string): string => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

/** A global pattern for a query; used where the editor's cursors are not at hand. */
export function compileSearchPattern(q: Pick<FindQuery, 'text' | 'regex' | 'caseSensitive'>): { re: RegExp | null; error: string | null } {
  const flags = 'g' + (q.caseSensitive ? '' : 'i');
  if (q.regex) {
    const error = checkPattern(q.text, flags);
    if (error !== null) return { re: null, error };
    return { re: new RegExp(q.text, flags), error: null };
  }
  return { re: new RegExp(escapePattern(q.text), flags), error: null };
}

const ASCII = /^[\x00-\x7f]*$/;
const LINE_BREAK_CHAR = /[\n\r]/;

/** Pushes the plain matches in from..to; false when the limit stopped it. */
function searchPlain(
  doc: Text,
  text: string,
  from: number,
  to: number,
  fold: ((s: string) => string) | undefined,
  matches: FindMatch[],
  limit: number,
): boolean {
  const push = (mFrom: number, mTo: number): boolean => {
    if (mTo <= mFrom || mFrom < from || mTo > to) return true;
    if (matches.length >= limit) return false;
    matches.push({ from: mFrom, to: mTo, groups: null });
    return true;
  };
  const cursorOver = (cFrom: number, cTo: number): boolean => {
    const cursor = new SearchCursor(doc, text, cFrom, cTo, fold);
    for (let next = cursor.next(); !next.done; next = cursor.next()) {
      if (!push(next.value.from, next.value.to)) return false;
    }
    return true;
  };
  // The cursor folds every character on its own (NFKD, then lower case),
  // which is slow on a whole volume. A one-line query cannot match across
  // a line break, and on an ASCII line folding is plain lower-casing with
  // positions unchanged, so ASCII lines are searched with indexOf; other
  // lines go through the cursor.
  const foldText = fold ?? ((x: string) => x);
  const folded = foldText(text.normalize('NFKD'));
  if (LINE_BREAK_CHAR.test(text) || !ASCII.test(folded) || folded.length === 0) return cursorOver(from, to);
  // On ASCII text a case-insensitive pattern finds the same lines as
  // lower-casing them; only the lines it finds are lower-cased.
  const anyCase = fold ? new RegExp(escapePattern(folded), 'i') : null;
  let lineStart = from;
  const iter = doc.iterRange(from, to);
  for (iter.next(); !iter.done; iter.next()) {
    const value = iter.value;
    if (!iter.lineBreak) {
      if (ASCII.test(value)) {
        if (anyCase && !anyCase.test(value)) {
          lineStart += value.length;
          continue;
        }
        const hay = fold ? value.toLowerCase() : value;
        for (let at = hay.indexOf(folded); at >= 0; at = hay.indexOf(folded, at + folded.length)) {
          if (!push(lineStart + at, lineStart + at + folded.length)) return false;
        }
      } else if (foldText(value.normalize('NFKD')).includes(folded)) {
        // Folding the whole line keeps every ASCII run of the per-character
        // folding intact (only combining marks are reordered), so a line
        // whose folded text lacks the query holds no match.
        if (!cursorOver(lineStart, lineStart + value.length)) return false;
      }
    }
    lineStart += value.length;
  }
  return true;
}

// The editor's pattern cursor switches to a multi-line search for these.
const MULTILINE_PATTERN = /\\[sWDnr]|\n|\r|\[\^/;
// Non-ASCII text and the escapes that name code points or properties.
const CODE_POINT_PATTERN = /[^\x00-\x7f]|\\[uxpPc]/;

/** Code-unit position past any low surrogates at pos, as the editor's cursors step. */
function toCharEnd(doc: Text, line: { from: number; text: string }, pos: number): number {
  if (pos >= doc.length) return pos;
  let text = line.text;
  let lineFrom = line.from;
  if (pos > lineFrom + text.length) {
    const at = doc.lineAt(pos);
    text = at.text;
    lineFrom = at.from;
  }
  const end = lineFrom + text.length;
  while (pos < end) {
    const next = text.charCodeAt(pos - lineFrom);
    if (next < 0xdc00 || next >= 0xe000) break;
    pos++;
  }
  return pos;
}

/**
 * Pushes the pattern matches in from..to; false when the limit stopped
 * it. Matches line by line exactly as the editor's pattern cursor does,
 * but a line of ASCII text is searched without the unicode flag when the
 * pattern is ASCII and names no code point: there both read the same
 * (case folding and word characters differ only beyond ASCII), and a
 * case-insensitive unicode search is several times slower.
 */
function searchPatternLines(
  doc: Text,
  query: string,
  caseSensitive: boolean,
  from: number,
  to: number,
  push: (from: number, to: number, groups: RegExpExecArray) => boolean,
): boolean {
  const flags = caseSensitive ? '' : 'i';
  const full = new RegExp(query, 'gmu' + flags);
  let ascii: RegExp | null = null;
  if (!CODE_POINT_PATTERN.test(query)) {
    try {
      ascii = new RegExp(query, 'gm' + flags);
    } catch {
      ascii = null;
    }
  }
  const first = doc.lineAt(from);
  const iter = doc.iterLines(first.number);
  const line = { from: first.from, text: '' };
  let matchPos = toCharEnd(doc, first, from);
  for (iter.next(); ; iter.next()) {
    line.text = iter.value;
    const lineStart = line.from;
    let text = line.text;
    if (lineStart + text.length > to) text = text.slice(0, to - lineStart);
    const lineEnd = lineStart + text.length;
    const re = ascii && ASCII.test(text) ? ascii : full;
    let off = Math.max(0, matchPos - lineStart);
    while (matchPos <= to) {
      re.lastIndex = off;
      const match = re.exec(text);
      if (!match) break;
      const mFrom = lineStart + match.index;
      const mTo = mFrom + match[0].length;
      matchPos = toCharEnd(doc, line, mTo + (mFrom === mTo ? 1 : 0));
      if (mFrom < mTo && !push(mFrom, mTo, match)) return false;
      if (mFrom === lineEnd) break;
      off = matchPos - lineStart;
    }
    if (lineEnd >= to) return true;
    line.from += line.text.length + 1;
  }
}

export interface SearchResult {
  matches: FindMatch[];
  capped: boolean;
  error: string | null;
}

/** All matches of a query over a document, narrowed to the given lines when the query is filtered. */
export function searchDocument(doc: Text, query: FindQuery, limit: number, lines: readonly IndexedLine[]): SearchResult {
  const matches: FindMatch[] = [];
  if (query.text === '') return { matches, capped: false, error: null };
  if (query.regex) {
    const error = checkPattern(query.text, 'gmu' + (query.caseSensitive ? '' : 'i'));
    if (error !== null) return { matches, capped: false, error };
  }
  const ranges: [number, number][] = [];
  if (!isFiltered(query)) ranges.push([0, doc.length]);
  else {
    for (const line of lines) {
      if (query.kinds.length > 0 && !query.kinds.includes(line.kind)) continue;
      if (query.origin !== '' && line.origin !== query.origin) continue;
      if (line.contentTo > line.contentFrom) ranges.push([line.contentFrom, line.contentTo]);
    }
  }
  const fold = query.caseSensitive ? undefined : (s: string) => s.toLowerCase();
  for (const [from, to] of ranges) {
    if (query.regex && !MULTILINE_PATTERN.test(query.text)) {
      const more = searchPatternLines(doc, query.text, query.caseSensitive, from, to, (mFrom, mTo, match) => {
        if (mFrom < from || mTo > to) return true;
        if (matches.length >= limit) return false;
        matches.push({ from: mFrom, to: mTo, groups: match });
        return true;
      });
      if (!more) return { matches, capped: true, error: null };
    } else if (query.regex) {
      const cursor = new RegExpCursor(doc, query.text, { ignoreCase: !query.caseSensitive }, from, to);
      for (;;) {
        const next = cursor.next();
        if (next.done) break;
        const { from: mFrom, to: mTo, match } = next.value;
        if (mTo <= mFrom || mFrom < from || mTo > to) continue;
        if (matches.length >= limit) return { matches, capped: true, error: null };
        // The exec array itself: a group that took no part is undefined there.
        matches.push({ from: mFrom, to: mTo, groups: match });
      }
    } else if (!searchPlain(doc, query.text, from, to, fold, matches, limit)) {
      return { matches, capped: true, error: null };
    }
  }
  return { matches, capped: false, error: null };
}

/** The text that replaces one match: "$$", "$&", "$1".."$99" in pattern queries, the template as typed otherwise. */
export function expandReplacement(template: string, groups: readonly (string | undefined)[] | null): string {
  if (!groups) return template;
  const count = groups.length - 1;
  let out = '';
  for (let i = 0; i < template.length; i++) {
    const ch = template[i];
    if (ch !== '$' || i === template.length - 1) {
      out += ch;
      continue;
    }
    const next = template[i + 1];
    if (next === '$') {
      out += '$';
      i++;
      continue;
    }
    if (next === '&') {
      out += groups[0] ?? '';
      i++;
      continue;
    }
    const two = /^\d\d/.exec(template.slice(i + 1, i + 3));
    if (two) {
      const n = parseInt(two[0], 10);
      if (n >= 1 && n <= count) {
        out += groups[n] ?? '';
        i += 2;
        continue;
      }
    }
    if (/\d/.test(next)) {
      const n = parseInt(next, 10);
      if (n >= 1 && n <= count) {
        out += groups[n] ?? '';
        i++;
        continue;
      }
    }
    out += '$';
  }
  return out;
}

export const setFindQueryEffect = StateEffect.define<FindQuery>();
export const setCurrentMatchEffect = StateEffect.define<number>();

const matchMark = Decoration.mark({ class: 'cm-quibbet-find' });
const currentMark = Decoration.mark({ class: 'cm-quibbet-find-current' });

function buildDecorations(matches: readonly FindMatch[], current: number): DecorationSet {
  return Decoration.set(matches.map((m, i) => (i === current ? currentMark : matchMark).range(m.from, m.to)));
}

const clampIndex = (index: number, count: number): number => (count === 0 || index < 0 ? -1 : Math.min(index, count - 1));

function linesOf(state: EditorState): IndexedLine[] {
  return state.field(LineIndex, false)?.lines ?? [];
}

export const FindState = StateField.define<FindStateValue>({
  create: () => ({
    query: defaultFindQuery(),
    matches: [],
    current: -1,
    capped: false,
    complete: true,
    error: null,
    decorations: Decoration.none,
  }),
  update(value, tr) {
    let query = value.query;
    let currentEffect: number | null = null;
    for (const effect of tr.effects) {
      if (effect.is(setFindQueryEffect)) query = effect.value;
      else if (effect.is(setCurrentMatchEffect)) currentEffect = effect.value;
    }
    const filtered = isFiltered(query);
    const index = tr.state.field(LineIndex, false);
    const sameIndex = !filtered || index === tr.startState.field(LineIndex, false);
    if (queriesEqual(query, value.query) && !tr.docChanged && sameIndex) {
      if (currentEffect === null) return value;
      const current = clampIndex(currentEffect, value.matches.length);
      if (current === value.current) return value;
      return { ...value, current, decorations: buildDecorations(value.matches, current) };
    }
    const result = searchDocument(tr.state.doc, query, MATCH_LIMIT, filtered ? linesOf(tr.state) : []);
    let current: number;
    if (currentEffect !== null) current = clampIndex(currentEffect, result.matches.length);
    else if (value.current === -1 || result.matches.length === 0) current = -1;
    else {
      const old = value.matches[value.current];
      const mapped = tr.changes.mapPos(old.from, 1);
      const at = result.matches.findIndex((m) => m.from >= mapped);
      current = at === -1 ? 0 : at;
    }
    return {
      query,
      matches: result.matches,
      current,
      capped: result.capped,
      complete: filtered ? (index?.complete ?? false) : true,
      error: result.error,
      decorations: buildDecorations(result.matches, current),
    };
  },
  provide: (field) => EditorView.decorations.from(field, (value) => value.decorations),
});

const findTheme = EditorView.baseTheme({
  '.cm-quibbet-find': { backgroundColor: 'var(--find-match, rgba(255, 213, 0, 0.4))' },
  '.cm-quibbet-find-current': {
    backgroundColor: 'var(--find-current, rgba(255, 145, 0, 0.7))',
    outline: '1px solid var(--find-current-outline, rgba(170, 90, 0, 0.9))',
  },
});

/** The line index and the find state with its decorations and theme. */
export function findExtension(): Extension {
  return [LineIndex, FindState, findTheme];
}

/** Gives the parser up to 100 ms to finish when the index is missing or partial. */
export function ensureIndex(view: EditorView): void {
  const index = view.state.field(LineIndex, false);
  if (!index || !index.complete) ensureSyntaxTree(view.state, view.state.doc.length, FIND_PARSE_BUDGET_MS);
}

function findStateOf(state: EditorState): FindStateValue | null {
  return state.field(FindState, false) ?? null;
}

export function setFindQuery(view: EditorView, query: FindQuery): void {
  ensureIndex(view);
  view.dispatch({ effects: setFindQueryEffect.of(query), userEvent: 'find.query' });
}

function selectMatch(view: EditorView, index: number): void {
  const match = findStateOf(view.state)!.matches[index];
  view.dispatch({
    selection: EditorSelection.single(match.from, match.to),
    scrollIntoView: true,
    effects: setCurrentMatchEffect.of(index),
    userEvent: 'select.search',
  });
}

export function findNext(view: EditorView): void {
  ensureIndex(view);
  const find = findStateOf(view.state);
  if (!find || find.matches.length === 0) return;
  const end = view.state.selection.main.to;
  const at = find.matches.findIndex((m) => m.from >= end);
  selectMatch(view, at === -1 ? 0 : at);
}

export function findPrevious(view: EditorView): void {
  ensureIndex(view);
  const find = findStateOf(view.state);
  if (!find || find.matches.length === 0) return;
  const start = view.state.selection.main.from;
  let at = -1;
  for (let i = find.matches.length - 1; i >= 0; i--) {
    if (find.matches[i].to <= start) {
      at = i;
      break;
    }
  }
  selectMatch(view, at === -1 ? find.matches.length - 1 : at);
}

export function replaceCurrent(view: EditorView, template: string): void {
  ensureIndex(view);
  const find = findStateOf(view.state);
  if (!find || find.matches.length === 0) return;
  let index = find.current;
  if (index === -1) {
    const start = view.state.selection.main.from;
    index = find.matches.findIndex((m) => m.from >= start);
    if (index === -1) index = 0;
  }
  const match = find.matches[index];
  const insert = expandReplacement(template, match.groups);
  view.dispatch({
    changes: { from: match.from, to: match.to, insert },
    selection: EditorSelection.cursor(match.from + insert.length),
    scrollIntoView: true,
    userEvent: 'input.replace',
  });
}

export function replaceAll(view: EditorView, template: string): void {
  const state = view.state;
  const find = findStateOf(state);
  const query = find?.query ?? defaultFindQuery();
  if (query.text === '' || find?.error) return;
  let lines: readonly IndexedLine[] = [];
  if (isFiltered(query)) {
    const index = state.field(LineIndex, false);
    if (index && index.complete) lines = index.lines;
    else {
      const tree = ensureSyntaxTree(state, state.doc.length, FIND_PARSE_BUDGET_MS) ?? syntaxTree(state);
      lines = indexLines(tree, state.doc);
    }
  }
  const result = searchDocument(state.doc, query, Infinity, lines);
  if (result.error !== null || result.matches.length === 0) return;
  view.dispatch({
    changes: result.matches.map((m) => ({ from: m.from, to: m.to, insert: expandReplacement(template, m.groups) })),
    userEvent: 'input.replace.all',
  });
}

const LINE_BREAK = /[\n\r\u2028\u2029]/;

/** Seeds the query from a short one-line selection. */
export function requestFind(view: EditorView): void {
  const { state } = view;
  const sel = state.selection.main;
  if (sel.empty || sel.to - sel.from > SEED_MAX_LENGTH) return;
  const text = state.sliceDoc(sel.from, sel.to);
  const current = findStateOf(state)?.query ?? defaultFindQuery();
  if (LINE_BREAK.test(text) || text === current.text) return;
  ensureIndex(view);
  view.dispatch({ effects: setFindQueryEffect.of({ ...current, text }), userEvent: 'find.query' });
}

/** Mod-f: seed the query, then let the window show the Find panel. */
export function findKeymap(onFindRequested?: () => void): Extension {
  return Prec.high(
    keymap.of([
      {
        key: 'Mod-f',
        preventDefault: true,
        run: (view) => {
          requestFind(view);
          onFindRequested?.();
          return true;
        },
      },
    ]),
  );
}
