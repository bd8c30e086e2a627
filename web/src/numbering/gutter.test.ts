// @vitest-environment jsdom
import '../testing/dom';
import { describe, expect, test } from 'vitest';
import type { EditorView } from '@codemirror/view';
import { undo } from '@codemirror/commands';
import { ensureSyntaxTree, forceParsing } from '@codemirror/language';
import { EditorState } from '@codemirror/state';
import { scriptViewOpener } from '../testing/editor';
import { scriptLanguageSupport } from '../language/language';
import { markerOfLine, markersIn, parseStartPage } from './gutter';

const open = scriptViewOpener();

/** The gutter's text per line, with "[n]" for the first page number field. */
function gutterTexts(view: EditorView): string[] {
  return [...view.dom.querySelectorAll('.cm-quibbet-structure .cm-gutterElement')]
    .filter((el) => (el as HTMLElement).style.height !== '0px' || el.childNodes.length > 0)
    .map((el) => {
      const input = el.querySelector('input');
      if (input) return `[${input.value}]` + (el.textContent ?? '');
      return el.textContent ?? '';
    })
    .filter((t) => t !== '' && t !== '888.88');
}

const input = (view: EditorView): HTMLInputElement => view.dom.querySelector('.cm-quibbet-start-input')!;

describe('numbering gutter', () => {
  test('numbers follow the structure', () => {
    const view = open('# Page 5\n  # plain\n\t## spread\n\t- a\n\t\tA: x\n');
    expect(gutterTexts(view)).toEqual(['[5]', '6', '7-8', '7-8.1']);
    const panel = [...view.dom.querySelectorAll('.cm-quibbet-panel-number')].find((el) => el.textContent !== '888.88')!;
    expect(panel.querySelector('.cm-quibbet-panel-page')?.textContent).toBe('7-8.');
  });

  test('numbers change after edits', () => {
    const view = open('# 1\n- a\n- b\n# 2\n');
    expect(gutterTexts(view)).toEqual(['[1]', '1.1', '1.2', '2']);
    // A loaded machine can leave the parse short of the end after an edit;
    // the gutter follows the tree, so finish it as the editor would.
    view.dispatch({ changes: { from: 4, insert: '## new\n' } });
    forceParsing(view, view.state.doc.length, 10_000);
    expect(gutterTexts(view)).toEqual(['[1]', '2-3', '2-3.1', '2-3.2', '4']);
    view.dispatch({ changes: { from: 0, to: 3, insert: '# 40' } });
    forceParsing(view, view.state.doc.length, 10_000);
    expect(gutterTexts(view)).toEqual(['[40]', '41-42', '41-42.1', '41-42.2', '43']);
  });

  test('a spread first line shows its second page after the field', () => {
    expect(gutterTexts(open('## 3\n'))).toEqual(['[3]-4']);
  });

  test('typing a number and leaving the field sets the start page, one undo step', () => {
    const view = open('# Title\n# next\n');
    const field = input(view);
    field.focus();
    field.value = '3x';
    field.dispatchEvent(new Event('input'));
    expect(field.value).toBe('3');
    field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', cancelable: true }));
    field.blur();
    expect(view.state.doc.toString()).toBe('# Page 3 Title\n# next\n');
    expect(gutterTexts(view)).toEqual(['[3]', '4']);
    undo(view);
    expect(view.state.doc.toString()).toBe('# Title\n# next\n');
  });

  test.each(['0', '', '10000'])('a value of %j is not applied', (value) => {
    const view = open('# Page 4\n');
    const field = input(view);
    field.focus();
    field.value = value;
    field.blur();
    expect(view.state.doc.toString()).toBe('# Page 4\n');
    expect(input(view).value).toBe('4');
  });

  test('escape restores the number without a change', () => {
    const view = open('# Page 4\n');
    const field = input(view);
    field.focus();
    field.value = '9';
    field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', cancelable: true }));
    field.blur();
    expect(view.state.doc.toString()).toBe('# Page 4\n');
    expect(input(view).value).toBe('4');
  });

  test('arrows and steppers step at once, within 1..9999', () => {
    const view = open('# Page 1\n');
    const steppers = () => [...view.dom.querySelectorAll<HTMLButtonElement>('.cm-quibbet-start-step')];
    expect(steppers()[1].getAttribute('aria-disabled')).toBe('true');
    steppers()[1].click();
    expect(view.state.doc.toString()).toBe('# Page 1\n');
    steppers()[0].click();
    expect(view.state.doc.toString()).toBe('# Page 2\n');
    input(view).dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowUp', cancelable: true }));
    expect(view.state.doc.toString()).toBe('# Page 3\n');
    view.dispatch({ changes: { from: 7, to: 8, insert: '9999' } });
    input(view).dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowUp', cancelable: true }));
    expect(view.state.doc.toString()).toBe('# Page 9999\n');
    expect(steppers()[0].getAttribute('aria-disabled')).toBe('true');
    expect(steppers()[0].getAttribute('aria-label')).toBe('Start numbering one page later');
  });

  test.each([
    ['12', 12], ['0', null], ['10000', null], ['', null], ['1e3', null], ['٣', null],
  ])('parseStartPage(%j)', (value, expected) => {
    expect(parseStartPage(value)).toBe(expected);
  });
});

describe('markers of the lines on screen', () => {
  test('read in one walk, they equal each line read on its own after random edits', () => {
    let seed = 23;
    const rnd = () => ((seed = (seed * 1664525 + 1013904223) >>> 0) / 0x100000000);
    const page = (n: number) => `${n % 6 === 3 ? '##' : '#'} ${n === 1 ? 'Page 4' : 'x'}\n\t- a\n\t\tA: line\n  - b\n\t\t! note\n`;
    // Pieces that make and break page and panel lines, indent them and leave stray lines.
    const pieces = ['\n', '# ', '## ', '- ', '\t- ', '  ', 'x', ')', 'A: ', '\n# 2\n', '\n\n'];
    let state = EditorState.create({ doc: 'stray\n' + Array.from({ length: 70 }, (_, i) => page(i + 1)).join(''), extensions: [scriptLanguageSupport()] });
    const same = (a: ReturnType<typeof markerOfLine> | undefined, b: ReturnType<typeof markerOfLine>) => a === b || (!!a && !!b && a.eq(b) && b.eq(a));
    for (let step = 0; step < 40; step++) {
      const from = Math.floor(rnd() * state.doc.length);
      const to = rnd() < 0.3 ? Math.min(state.doc.length, from + Math.floor(rnd() * 40)) : from;
      state = state.update({ changes: { from, to, insert: pieces[Math.floor(rnd() * pieces.length)] } }).state;
      // Mostly parsed to the end; now and then only as far as the editor's own parse got.
      if (rnd() < 0.8) ensureSyntaxTree(state, state.doc.length, 60_000);
      // A stretch that begins and ends inside lines, as the screen's does.
      const a = Math.floor(rnd() * state.doc.length);
      const b = Math.min(state.doc.length, a + Math.floor(rnd() * 3000));
      const marks = markersIn(state, a, b);
      for (let n = state.doc.lineAt(a).number; n <= state.doc.lineAt(b).number; n++) {
        const line = state.doc.line(n);
        expect(same(marks.get(line.from), markerOfLine(state, line.from)), `line ${n}: ${line.text}`).toBe(true);
      }
    }
  });
});
