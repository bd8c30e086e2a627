import { describe, expect, test } from 'vitest';
import { EditorSelection, EditorState, type TransactionSpec } from '@codemirror/state';
import { history, undo } from '@codemirror/commands';
import { scriptLanguageSupport } from '../language/language';
import {
  annotateSourcesEdit,
  convertQuotesEdit,
  insertSfxLineEdit,
  insertSourceBoxEdit,
  isValidAttribName,
  normalizeFontSize,
  renameAttribEdit,
} from './commands';

/** State from a text where "|" marks the cursor and [ ] a selection. */
function stateOf(text: string): EditorState {
  let anchor = text.indexOf('[');
  let selection: EditorSelection;
  if (anchor >= 0) {
    text = text.replace('[', '');
    const head = text.indexOf(']');
    text = text.replace(']', '');
    selection = EditorSelection.single(anchor, head);
  } else {
    anchor = Math.max(0, text.indexOf('|'));
    text = text.replace('|', '');
    selection = EditorSelection.single(anchor);
  }
  return EditorState.create({ doc: text, selection, extensions: [scriptLanguageSupport(), history()] });
}

function applied(state: EditorState, edit: TransactionSpec | null): string | null {
  if (!edit) return null;
  const next = state.update(edit).state;
  const { from, to } = next.selection.main;
  const doc = next.doc.toString();
  return from === to ? doc.slice(0, from) + '|' + doc.slice(from) : doc;
}

const P = '# 1\n- 1\n';

describe('quote conversion', () => {
  test.each([
    ['double quotes around a sentence', 'A: "Go away."', 'educate', 'A: \u201cGo away.\u201d'],
    ['apostrophe after a letter', "A: don't", 'educate', 'A: don\u2019t'],
    ['elision word', "A: 'cause I said", 'educate', 'A: \u2019cause I said'],
    ['elision before a quote', "A: \"'em\"", 'educate', 'A: \u201c\u2019em\u201d'],
    ['decade', "A: the '90s were", 'educate', 'A: the \u201990s were'],
    ['longer word is no elision', "A: 'emerald'", 'educate', 'A: \u2018emerald\u2019'],
    ['opening after a dash and a parenthesis', 'A: --"x" ("y")', 'educate', 'A: --\u201cx\u201d (\u201cy\u201d)'],
    ['first character of the content opens', "A:'tis", 'educate', 'A:\u2019tis'],
    ['verbatim run untouched', 'A: /= "b" =/ "c"', 'educate', 'A: /= "b" =/ \u201cc\u201d'],
    ['sound effect, transliteration untouched', '* "BAM" ("ba")', 'educate', '* \u201cBAM\u201d ("ba")'],
    ['note', '! "small"', 'educate', '! \u201csmall\u201d'],
    ['source line untouched', 'A: x\n@ "src"', 'educate', null],
    ['straighten all kinds', 'A: \u201ea\u201c \u201ab\u2018 \u201fc\u201d \u201bd\u2019', 'straighten', 'A: "a" \'b\' "c" \'d\''],
    ['nothing to change', 'A: plain', 'educate', null],
  ])('%s', (_name, line, mode, expected) => {
    const state = stateOf(P + line + '\n');
    const result = applied(state, convertQuotesEdit(state, mode));
    expect(result === null ? null : result.replace('|', '').slice(P.length, -1)).toBe(expected);
  });

  test('a selection starting inside a word counts its first quote as opening', () => {
    const state = stateOf(P + 'A: abc["d"] "e"\n');
    expect(applied(state, convertQuotesEdit(state, 'educate'))).toBe(P + 'A: abc\u201cd\u201d "e"\n');
  });

  test('conversion is an undo step of its own', () => {
    let state = stateOf(P + 'A: "x"|\n');
    state = state.update({ changes: { from: state.doc.length - 1, insert: '!' }, userEvent: 'input.type' }).state;
    state = state.update(convertQuotesEdit(state, 'educate')!).state;
    let undone: EditorState | null = null;
    undo({ state, dispatch: (tr) => (undone = tr.state) });
    expect(undone!.doc.toString()).toBe(P + 'A: "x"!\n');
  });
});

describe('renaming', () => {
  const doc = P + 'Osric: a\n: b\n  Osric  /Big: c\nPell/Osric: d\n';
  test('renames every written Origin, blanks kept, carried lines untouched', () => {
    const state = stateOf(doc);
    expect(applied(state, renameAttribEdit(state, 'origins', 'Osric', 'Oz'))?.replace('|', '')).toBe(
      P + 'Oz: a\n: b\n  Oz  /Big: c\nPell/Osric: d\n',
    );
    expect(applied(state, renameAttribEdit(state, 'styles', 'Osric', 'Loud'))?.replace('|', '')).toBe(
      P + 'Osric: a\n: b\n  Osric  /Big: c\nPell/Loud: d\n',
    );
  });

  test.each([['Oz '], ['O:z'], ['O/z'], [''], ['Osric']])('refuses %j', (name) => {
    expect(renameAttribEdit(stateOf(doc), 'origins', 'Osric', name)).toBeNull();
  });

  test('no occurrence, no change', () => {
    expect(renameAttribEdit(stateOf(doc), 'origins', 'Nobody', 'X')).toBeNull();
  });

  test.each([
    ['A', true], ['Big Guy', true], ["O'Neil & Co-op", true], ['Ünal', true], ['ミカ', true],
    [' A', false], ['A ', false], ['-A', false], ['A.B', false], ['A\u2028B', false], ['A\tB', false], ['', false],
  ])('name rule %j', (name, valid) => {
    expect(isValidAttribName(name)).toBe(valid);
  });
});

describe('lines for boxes', () => {
  test.each([
    ['blank indented line is replaced', '\t\t|\n', 'Mika', 'hello ', '\t\tMika: |\n\t\t@ hello\n'],
    ['added under a line', '\t\tA: x|\n\t\t@ old\n', 'Mika', null, '\t\tA: x\n\t\tMika: |\n\t\t@ old\n'],
    ['empty source', '|', 'Mika', '', 'Mika: |\n@'],
    ['line breaks in the source stay on one line', '\t\t|', 'M', 'one\ntwo\r\n three\n\n', '\t\tM: |\n\t\t@ one two  three'],
    ['an ideographic space ending the reading goes', '|', 'M', 'よみ\u3000', 'M: |\n@ よみ'],
  ])('insertSourceBox: %s', (_name, doc, origin, source, expected) => {
    const state = stateOf(doc);
    expect(applied(state, insertSourceBoxEdit(state, origin, source))).toBe(expected);
  });

  test.each([
    ['past the source lines', '\t\tA: x|\n\t\t@ one\n\t\t@ two\n\t\tB: y\n', '\t\tA: x\n\t\t@ one\n\t\t@ two\n\t\t* |\n\t\tB: y\n'],
    ['blank line', '\t\t|\n', '\t\t* |\n'],
  ])('insertSfxLine: %s', (_name, doc, expected) => {
    const state = stateOf(doc);
    expect(applied(state, insertSfxLineEdit(state))).toBe(expected);
  });

  test('annotateSources: one source line per line, first entry wins, sorted', () => {
    const state = stateOf('\t\tA: x\n\t\tB: y\n\t\t@ old\n');
    const edit = annotateSourcesEdit(state, [
      { at: 10, source: 'b' },
      { at: 2, source: 'a' },
      { at: 4, source: 'again' },
    ]);
    expect(state.update(edit!).state.doc.toString()).toBe('\t\tA: x\n\t\t@ a\n\t\tB: y\n\t\t@ b\n\t\t@ old\n');
    expect(edit!.selection).toBeUndefined();
  });

  test('annotateSources: stale positions are skipped and line breaks kept inside the line', () => {
    const state = stateOf('A: x');
    expect(annotateSourcesEdit(state, [{ at: 99, source: 'a' }, { at: -1, source: 'b' }, { at: 1.5, source: 'c' }])).toBeNull();
    const edit = annotateSourcesEdit(state, [{ at: 4, source: 'one\ntwo\u2028three' }, { at: 50, source: 'x' }]);
    expect(state.update(edit!).state.doc.toString()).toBe('A: x\n@ one two three');
    expect(annotateSourcesEdit(state, [])).toBeNull();
  });
});

describe('font size', () => {
  test.each([[14, 14], [40, 32], [7, 8], [12.6, 13], [Number.NaN, 14], [Infinity, 14]])('%d becomes %d', (v, e) => {
    expect(normalizeFontSize(v)).toBe(e);
  });
});
