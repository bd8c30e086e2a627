import {
  HighlightStyle,
  IndentContext,
  LanguageSupport,
  LRLanguage,
  ensureSyntaxTree,
  indentOnInput,
  indentService,
  indentUnit,
  syntaxTree,
} from '@codemirror/language';
import { EditorState, type Extension } from '@codemirror/state';
import { EditorView, highlightActiveLine, keymap } from '@codemirror/view';
import { defaultKeymap, history, historyKeymap } from '@codemirror/commands';
import { styleTags, tags as t } from '@lezer/highlight';
import { scriptParser } from './parser';
import { incrementalHighlighting } from './highlight';

/** Columns of one indent unit (one tab at tab size 4). */
export const INDENT_WIDTH = 4;

/** Budget for forcing the parse where indentation needs the whole tree. */
const INDENT_PARSE_BUDGET_MS = 5000;

export const scriptLanguage = LRLanguage.define({
  parser: scriptParser.configure({
    props: [
      styleTags({
        'PageToken SpreadToken': t.heading,
        PanelToken: t.labelName,
        Origin: t.variableName,
        Style: t.propertyName,
        AttribToken: t.bitwiseOperator,
        SfxTranslation: t.atom,
        SfxOrigin: t.unit,
        Note: t.comment,
        BlockText: t.blockComment,
        Source: t.meta,
        Ital: t.string,
        Bold: t.number,
        BoldItal: t.regexp,
        '⚠': t.invalid,
        Sfx: t.float,
        Text: t.operator,
        'Content/...': t.literal,
      }),
    ],
  }),
  languageData: {
    indentOnInput: /^\s+[#!]$/,
  },
});

export const scriptHighlightStyle = HighlightStyle.define([
  { tag: t.heading, color: 'var(--syn-structure, #8250df)', fontWeight: 'bold' },
  { tag: t.labelName, color: 'var(--syn-label, #0550ae)', fontWeight: '600' },
  { tag: t.variableName, color: 'var(--syn-origin, #953800)' },
  { tag: t.propertyName, color: 'var(--syn-style, #0550ae)' },
  { tag: t.bitwiseOperator, color: 'var(--syn-punct, #57606a)' },
  { tag: t.atom, color: 'var(--syn-sfx, #0a7ea4)' },
  { tag: t.unit, color: 'var(--syn-punct, #57606a)' },
  { tag: t.comment, color: 'var(--syn-quiet, #6e7781)', fontStyle: 'italic' },
  { tag: t.blockComment, color: 'var(--syn-quiet, #6e7781)' },
  { tag: t.meta, color: 'var(--syn-quiet, #6e7781)' },
  { tag: t.string, fontStyle: 'italic' },
  { tag: t.number, fontWeight: 'bold' },
  { tag: t.regexp, fontWeight: 'bold', fontStyle: 'italic' },
  { tag: t.invalid, color: 'var(--syn-invalid, #cf222e)' },
]);

/** The mark of a line: its first character after spaces and tabs, unless that is another space. */
function lineMark(text: string): string | null {
  const m = /^[ \t]*(.)/u.exec(text);
  if (!m) return null;
  const ch = m[1];
  return /\s/u.test(ch) ? null : ch;
}

/**
 * Indentation in columns for the line at `pos`, or null inside verbatim
 * runs and blocks, whose lines keep what the translator typed.
 */
export function scriptIndent(context: IndentContext, pos: number): number | null {
  const state = context.state;
  const tree = ensureSyntaxTree(state, state.doc.length, INDENT_PARSE_BUDGET_MS) ?? syntaxTree(state);
  for (let node: ReturnType<typeof tree.resolveInner> | null = tree.resolveInner(pos, -1); node; node = node.parent) {
    if (node.name === 'BlockText' || node.name === 'StyleBlock') return null;
  }
  const unit = context.unit;
  const after = context.lineAt(pos, 1);
  const mark = lineMark(after.text);
  if (mark !== null) {
    if (mark === '#' || mark === '!') return 0;
    if (mark === '-') return unit;
    return 2 * unit;
  }
  // An empty line follows the line above it, looking past notes.
  const before = context.lineAt(pos, -1);
  let lineNo = state.doc.lineAt(before.from).number;
  let text = before.text;
  let from = before.from;
  let notesPassed = false;
  while (lineMark(text) === '!') {
    if (lineNo === 1) return 0;
    lineNo--;
    const line = state.doc.line(lineNo);
    text = line.text;
    from = line.from;
    notesPassed = true;
  }
  const reached = lineMark(text);
  if (reached === '#') return unit;
  if (reached === '-') return 2 * unit;
  return notesPassed ? context.lineIndent(from, 1) : context.lineIndent(pos, -1);
}

/** The base extensions: active line, undo history, default and history keys, wrapping. */
export function editorBase(undoHistory: Extension = history()): Extension[] {
  return [
    highlightActiveLine(),
    undoHistory,
    keymap.of([...defaultKeymap, ...historyKeymap]),
    EditorView.lineWrapping,
  ];
}

/** The markup language with its highlighting, indent unit, tab size and indentation rule. */
export function scriptLanguageSupport(): LanguageSupport {
  return new LanguageSupport(scriptLanguage, [
    incrementalHighlighting(scriptHighlightStyle),
    indentUnit.of('\t'),
    EditorState.tabSize.of(INDENT_WIDTH),
    indentService.of(scriptIndent),
    indentOnInput(),
  ]);
}
