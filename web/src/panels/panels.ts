// The side panels' texts and rules, kept apart from their views so tests can read them.
import type { LineKind } from '../language/lineIndex';
import type { DocumentStats } from '../document/scriptDocument';
import type { EditorSnapshot } from '../editor/controller';
import { isValidAttribName, type RenameKind } from '../editor/commands';

export interface KindButton {
  kind: LineKind;
  text: string;
  label: string;
}

/** The Find panel's kind filters, in the order shown. */
export const KIND_BUTTONS: readonly KindButton[] = [
  { kind: 'text', text: 'Text', label: 'Search dialogue lines' },
  { kind: 'sfx', text: 'SFX', label: 'Search sound effect lines' },
  { kind: 'source', text: '@', label: 'Search source-language lines' },
  { kind: 'note', text: '!', label: 'Search notes' },
];

/** A kind switched off when present, else appended last. */
export function toggleKind(kinds: readonly LineKind[], kind: LineKind): LineKind[] {
  return kinds.includes(kind) ? kinds.filter((k) => k !== kind) : [...kinds, kind];
}

/**
 * A function that answers the value it answered last while the next one
 * equals it. A snapshot is made anew on every keystroke; a panel's view of
 * it then keeps its identity while what the panel shows is unchanged, and
 * the panel is not drawn again for nothing.
 */
export function keepEqual<T>(same: (a: T, b: T) => boolean): (next: T) => T {
  let last: { value: T } | null = null;
  return (next) => {
    if (last && same(last.value, next)) return last.value;
    last = { value: next };
    return next;
  };
}

export const sameList = <T>(a: readonly T[], b: readonly T[]): boolean => a.length === b.length && a.every((x, i) => x === b[i]);

/** Whether two find states of snapshots show the same, kinds in the same order included. */
export function sameFind(a: EditorSnapshot['find'], b: EditorSnapshot['find']): boolean {
  const p = a.query;
  const q = b.query;
  return (
    p.text === q.text && p.regex === q.regex && p.caseSensitive === q.caseSensitive && p.origin === q.origin &&
    sameList(p.kinds, q.kinds) && a.matches === b.matches && a.current === b.current && a.capped === b.capped &&
    a.complete === b.complete && a.error === b.error && sameList(a.origins, b.origins)
  );
}

/** The Find panel's count for the snapshot's find state. */
export function findCountText(find: EditorSnapshot['find']): string {
  if (find.query.text === '') return '';
  if (find.error !== null) return 'Bad pattern';
  if (find.matches === 0) return find.complete ? 'No results' : 'No results yet';
  const n = `${find.matches}${find.capped ? '+' : ''}`;
  const count = find.current >= 0 ? `${find.current + 1} of ${n}` : `${n} matches`;
  return find.complete ? count : `${count} · counting…`;
}

export interface Glyph {
  glyph: string;
  name: string;
}

/** The Glyphs palette, in the order shown. */
export const GLYPHS: readonly Glyph[] = [
  { glyph: '\u2661', name: 'White heart' },
  { glyph: '\u2665\uFE0E', name: 'Black heart' },
  { glyph: '\u2606', name: 'White star' },
  { glyph: '\u2605', name: 'Black star' },
  { glyph: '\u266A', name: 'Eighth note' },
  { glyph: '\u266B', name: 'Beamed eighth notes' },
  { glyph: '\u00A5', name: 'Yen sign' },
];

export const emptyListText = (kind: RenameKind): string => `No ${kind} yet.`;

export const renameTooltip = (name: string): string => `Double-click to rename ${name} throughout the script`;

export const renameFieldLabel = (kind: RenameKind, name: string): string =>
  `Rename ${kind === 'origins' ? 'origin' : 'style'} ${name}`;

/** The alert under a list whose typed name was refused, in pieces; the `code` pieces are set as code. */
export const RENAME_ALERT: readonly { text: string; code?: true }[] = [
  { text: "A name can't contain " },
  { text: ':', code: true },
  { text: ' or ' },
  { text: '/', code: true },
  { text: ', or start or end with a space.' },
];

export type RenameOutcome = { kind: 'unchanged' } | { kind: 'refused' } | { kind: 'rename'; name: string };

/** What committing a typed name does: nothing for the same or an empty name, a refusal for a bad one. */
export function renameOutcome(oldName: string, typed: string): RenameOutcome {
  const name = typed.trim();
  if (name === '' || name === oldName) return { kind: 'unchanged' };
  if (!isValidAttribName(name)) return { kind: 'refused' };
  return { kind: 'rename', name };
}

export interface InfoLine {
  label: string;
  value: number;
  tooltip?: string;
  indented?: boolean;
}

export const NOTHING_TO_COUNT = 'Nothing to count yet.';
export const UNDERCOUNT_NOTE = 'The script was too long to parse in full — these are an undercount.';

/** Whether the Document Info panel has figures to show. */
export const hasFigures = (stats: DocumentStats): boolean => stats.pages > 0 || stats.balloons > 0;

/** The Document Info figures, in the order shown. */
export function infoLines(stats: DocumentStats): InfoLine[] {
  const lines: InfoLine[] = [{ label: 'Pages', value: stats.pages }];
  if (stats.spreads > 0) lines.push({ label: 'spreads', value: stats.spreads, indented: true });
  lines.push(
    { label: 'Panels', value: stats.panels },
    { label: 'Text lines', value: stats.balloons, tooltip: "Text lines — Quibbet's `Origin: …` dialogue lines" },
    { label: 'SFX', value: stats.sfx },
    { label: 'Notes', value: stats.notes },
    { label: 'Words', value: stats.words, tooltip: 'Words of Text-line content — not attributions, SFX, notes or source text' },
  );
  return lines;
}

const figureFormat = new Intl.NumberFormat();

/** A figure with the grouping of the user's locale. */
export const formatFigure = (n: number): string => figureFormat.format(n);

/** Debounce of the Document Info figures after the last snapshot. */
export const INFO_DELAY_MS = 250;

/** Longest slice of counting ahead of the Document Info figures. */
export const INFO_SLICE_MS = 8;
