import { describe, expect, test, vi } from 'vitest';
import { computeStats, countWords, emptyStats, parseScript, type ScriptLine } from './scriptDocument';

const lines = (text: string): ScriptLine[] => parseScript(text).pages.flatMap((p) => p.panels.flatMap((pl) => pl.lines));

describe('pages and panels', () => {
  test.each([
    ['no page line', 'A: x\n', []],
    ['start page and a spread', '# Page 12\n- a\n- b\n## x\n# y\n', [[12, false, [1, 2]], [13, true, []], [15, false, []]]],
    ['invalid start pages', '# Page 10000\n# x\n', [[1, false, []], [2, false, []]]],
    ['a word that is no page word', '# p. 12\n', [[1, false, []]]],
    ['lines before the first page are passed over', 'A: x\n! n\n# 3\n# 4\n', [[3, false, []], [4, false, []]]],
  ])('%s', (_name, text, expected) => {
    expect(parseScript(text).pages.map((p) => [p.number, p.spread, p.panels.map((pl) => pl.number)])).toEqual(expected);
  });

  test('an error inside a panel changes nothing', () => {
    expect(lines('# 1\n- 1\nA: x\n\nB: y\n').map((l) => l.kind === 'text' && l.origin)).toEqual(['A', 'B']);
  });
});

describe('lines and carry-over', () => {
  test('origin and style carry across lines, panels and pages', () => {
    const text = '# 1\n- 1\nOsric: one\n: two\n/Big: three\n* BOOM\n! n\n- 2\n: four\n# 2\n- 1\nOsric: five\n';
    const texts = lines(text).filter((l) => l.kind === 'text');
    expect(texts.map((l) => l.kind === 'text' && [l.origin, l.style, l.explicitOrigin])).toEqual([
      ['Osric', '', true], ['Osric', '', false], ['Osric', 'Big', false], ['Osric', 'Big', false], ['Osric', '', true],
    ]);
  });

  test('a carried line before any origin has an empty origin and counts under no speaker', () => {
    const doc = parseScript('# 1\n- 1\n: hi\n');
    expect(lines('# 1\n- 1\n: hi\n')[0]).toMatchObject({ kind: 'text', origin: '' });
    expect(computeStats(doc)).toMatchObject({ balloons: 1, speakers: [] });
  });

  test.each([
    ['* BANG (bakan)', { kind: 'sfx', translation: 'BANG', origin: 'bakan' }],
    ['*(bakan', { kind: 'sfx', translation: '', origin: '(bakan' }],
    ['* ( bakan )', { kind: 'sfx', translation: '', origin: ' bakan ' }],
    ['*', { kind: 'sfx', translation: '', origin: null }],
    ['!  letter small  ', { kind: 'note', text: 'letter small' }],
    ['@ \u3000src\u3000', { kind: 'source', text: 'src' }],
  ])('%j', (line, expected) => {
    expect(lines(`# 1\n- 1\nA: x\n${line}\n`)[1]).toEqual(expected);
  });

  test.each([
    ['*Open* and _then_ **some**', [[{ text: 'Open', bold: true }, { text: ' and ' }, { text: 'then', italic: true }, { text: ' ' }, { text: 'some', bold: true, italic: true }]]],
    ['**ab*', [[{ text: '*ab', bold: true }]]],
    ['*Psst:**', [[{ text: 'Psst:', bold: true }, { text: '*' }]]],
    ['/==/', [[]]],
    ['a: b', [[{ text: 'a' }, { text: ':' }, { text: ' b' }]]],
    ['/= x\ny =/ z', [[{ text: ' x\ny ' }, { text: ' z' }]]],
  ])('runs of %j', (content, expected) => {
    const line = lines(`# 1\n- 1\nSign: ${content}\n`)[0];
    expect(line).toMatchObject({ kind: 'text', lines: expected, styleBlock: false });
  });

  test('a block of three lines, the second blank', () => {
    const line = lines('# 1\n- 1\nVega: *lead*===\none\n\nthree\n=== after\n')[0];
    expect(line).toMatchObject({
      kind: 'text',
      styleBlock: true,
      lines: [[{ text: 'lead', bold: true }, { text: 'one' }], [], [{ text: 'three' }, { text: ' after' }]],
    });
  });
});

describe('statistics', () => {
  test.each([
    ['Wait... what?!', 2],
    ['—', 0],
    ['...', 0],
    ['', 0],
    ['一 二\u3000三', 3],
  ])('countWords(%j) = %i', (text, n) => {
    expect(countWords(text)).toBe(n);
  });

  test('countWords reads spaces, letters and numbers as the Unicode patterns do', () => {
    // Pieces between runs of spaces that hold a letter or a number, straight from the definition.
    const reference = (text: string): number => text.split(/[\s\uFEFF]+/u).filter((p) => /[\p{L}\p{N}]/u.test(p)).length;
    const texts = [
      'a\u00a0b\u2007c\u202fd\u205fe\u3000f\ufeffg\u2028h\u2029i\u1680j\vk\fl\rm',
      'x\u180ey \u200bz \u0085w', '\u001cq\u001fr', '\u{1d400}\u{1d401} \u{1f600} \u{10107}',
      '\ud835 \udc00 a\ud835', 'é e\u0301 \u0301', '— … ‘’ 1st ٣ ½ Ⅻ', ' \t\n ', '__*__ :: 7',
    ];
    for (const text of texts) expect(countWords(text), JSON.stringify(text)).toBe(reference(text));
  });

  test("a text line's words count its content only", () => {
    expect(computeStats(parseScript("# 1\n- 1\nOsric: I can't see it.\n")).words).toBe(4);
  });

  test('figures and speaker order', () => {
    const text = [
      '## 1', '- 1', 'Osric: one *two*', ': three', '@ not counted words here', 'Pell: a', 'Nell: b', '* BAM', '! note',
      '- 2', 'Pell: c', 'Nell: d', '# x', '- 1', ': e',
      '',
    ].join('\n');
    expect(computeStats(parseScript(text))).toEqual({
      pages: 3, spreads: 1, panels: 3, balloons: 7, sfx: 1, notes: 1, words: 8,
      speakers: [{ origin: 'Nell', lines: 3 }, { origin: 'Osric', lines: 2 }, { origin: 'Pell', lines: 2 }],
      complete: true,
    });
  });

  test('empty statistics and a partial tree', () => {
    expect(emptyStats()).toEqual({ pages: 0, spreads: 0, panels: 0, balloons: 0, sfx: 0, notes: 0, words: 0, speakers: [], complete: true });
    expect(computeStats(parseScript(''), false)).toMatchObject({ pages: 0, complete: false });
  });
});

describe('statistics of an editor state', () => {
  test('empty text, whole text', async () => {
    const { EditorState } = await import('@codemirror/state');
    const { scriptLanguageSupport } = await import('../language/language');
    const { editorDocumentStats } = await import('./scriptDocument');
    const make = (doc: string) => EditorState.create({ doc, extensions: [scriptLanguageSupport()] });
    expect(editorDocumentStats(make(''))).toEqual(emptyStats());
    expect(editorDocumentStats(make('# 1\n- 1\nA: one two\n'))).toMatchObject({ balloons: 1, words: 2, complete: true });
  });

  test('the editor reads its document as the text would be read', async () => {
    const { EditorState } = await import('@codemirror/state');
    const { ensureSyntaxTree } = await import('@codemirror/language');
    const { scriptLanguageSupport } = await import('../language/language');
    const { editorDocumentStats } = await import('./scriptDocument');
    const text = [
      'A: before any page', '  # Page 7', '\t- 1', '\t\tMika/Loud: *Hey* _you_ **there** a:b', '\t\t@ 原文', '\t\t: and\u3000more',
      '\t\t* BANG (bakan)', '\t\t*(kishi', '\t\t! a note  ', '\t\tVega:===', 'line one', '', 'line *two*', '===',
      '\t\tSign: /= verbatim', 'still =/ after', '## 8-9', '- x', '\t\tOsric: last', '# 10', '- 1', 'Pell: no line break',
    ].join('\n');
    const state = EditorState.create({ doc: text, extensions: [scriptLanguageSupport()] });
    ensureSyntaxTree(state, state.doc.length, 60_000);
    const stats = editorDocumentStats(state);
    expect(stats).toEqual(computeStats(parseScript(text)));
    expect(stats).toMatchObject({ pages: 4, spreads: 1, balloons: 6, sfx: 2, notes: 1 });
  });

  test('figures kept from the subtrees an edited editor reuses equal a full count', async () => {
    const { EditorState } = await import('@codemirror/state');
    const { ensureSyntaxTree } = await import('@codemirror/language');
    const { scriptLanguageSupport } = await import('../language/language');
    const { editorDocumentStats } = await import('./scriptDocument');
    let seed = 11;
    const rnd = () => ((seed = (seed * 1664525 + 1013904223) >>> 0) / 0x100000000);
    const page = (n: number) =>
      `${n % 5 === 2 ? '##' : '#'} ${n}\n\t- 1\n\t\t${n % 3 ? ': carried' : 'Mika: named'} *one* two\n\t\t@ src\n\t\t* BANG\n` +
      `\t- 2\n\t\t! note\n\t\t${n % 4 ? 'Osric' : ''}: three ===\nfour\n===\n`;
    // Typing mostly, and now and then pieces that move pages, panels, lines and the carried Origin.
    const pieces = ['\n', '# ', '## ', '\t- ', 'Amy: ', ': ', '===', '\n===\n', '@ ', '* ', '! ', ':', '/='];
    let state = EditorState.create({ doc: Array.from({ length: 70 }, (_, i) => page(i + 1)).join(''), extensions: [scriptLanguageSupport()] });
    ensureSyntaxTree(state, state.doc.length, 60_000);
    for (let step = 0; step < 60; step++) {
      const from = Math.floor(rnd() * state.doc.length);
      const r = rnd();
      const change = r < 0.7
        ? { from, insert: 'x' }
        : r < 0.9
          ? { from, insert: pieces[Math.floor(rnd() * pieces.length)] }
          : { from, to: Math.min(state.doc.length, from + 1 + Math.floor(rnd() * 60)) };
      state = state.update({ changes: change }).state;
      expect(editorDocumentStats(state)).toEqual(computeStats(parseScript(state.doc.toString())));
    }
  });

  test('pages counted ahead in slices give the figures of a whole count', async () => {
    const { EditorState } = await import('@codemirror/state');
    const { ensureSyntaxTree } = await import('@codemirror/language');
    const { scriptLanguageSupport } = await import('../language/language');
    const { editorDocumentStats, prepareEditorStats } = await import('./scriptDocument');
    const page = (n: number) => `# ${n}\n- 1\n${n % 3 ? ':' : 'Mika:'} one two\n* BANG\n! note\n${n % 4 ? '' : 'Osric: '}three\n`;
    const text = Array.from({ length: 1500 }, (_, i) => page(i + 1)).join('');
    const opened = EditorState.create({ doc: text, extensions: [scriptLanguageSupport()] });
    // Half the script first, all counted; then the rest, whose parse builds
    // new nodes above the pages already counted.
    ensureSyntaxTree(opened, text.length >> 1, 60_000);
    const half = opened.update({}).state;
    while (!prepareEditorStats(half, 0));
    ensureSyntaxTree(half, text.length, 60_000);
    // The state after the parse's last step, which carries the whole tree.
    const state = half.update({}).state;
    let slices = 1;
    while (!prepareEditorStats(state, 0)) slices++;
    expect(slices).toBeGreaterThan(1);
    expect(editorDocumentStats(state)).toEqual(computeStats(parseScript(text)));
  });

  test('equal the statistics of the model after random edits, on whole and partial trees', async () => {
    const { EditorState } = await import('@codemirror/state');
    const { syntaxTree } = await import('@codemirror/language');
    const { scriptLanguageSupport } = await import('../language/language');
    const { editorDocumentStats, scriptDocumentFromTree } = await import('./scriptDocument');
    let seed = 5;
    const rnd = () => ((seed = (seed * 1664525 + 1013904223) >>> 0) / 0x100000000);
    const page = (n: number) =>
      `# Page ${n}\n\t- 1\n\t\tMika/Loud: Hello *there* _you_ **two** a:b\n\t\t@ source\n\t\t: carried\u3000on\n\t\t* BANG (bang)\n` +
      `\t\t! a note\n\t- 2\n\t\tOsric: Again ===\nblock *b*\n\n===\n\t\t/Whisper: /= verbatim\nrun =/ after\n## ${n}\n- x\n\t\t: spread\n`;
    const pieces = ['\n', '# ', '## ', '\t- ', 'Amy: ', ': ', '/Big', '===', '\n===\n', '@ ', '* ', '! ', 'x', ':', '/=', '=/', '*', '_', ' ', '\u3000'];
    // Lines before the first page line, which the parser wraps in a page without its marker.
    let text = 'A: x\n- 1\nB: y\n' + Array.from({ length: 30 }, (_, i) => page(i + 1)).join('');
    for (let step = 0; step < 40; step++) {
      const from = Math.floor(rnd() * text.length);
      text = rnd() < 0.6
        ? text.slice(0, from) + pieces[Math.floor(rnd() * pieces.length)] + text.slice(from)
        : text.slice(0, from) + text.slice(Math.min(text.length, from + 1 + Math.floor(rnd() * 30)));
      expect(editorDocumentStats(EditorState.create({ doc: text, extensions: [scriptLanguageSupport()] }))).toEqual(computeStats(parseScript(text)));
      const state = EditorState.create({ doc: text, extensions: [scriptLanguageSupport()] });
      // A parse whose budget runs out at once: the tree parsed when the editor opened, short of the end.
      const realNow = Date.now;
      let t = realNow();
      const clock = vi.spyOn(Date, 'now').mockImplementation(() => (t += 10000));
      let cut;
      try {
        cut = editorDocumentStats(state);
      } finally {
        clock.mockRestore();
      }
      expect(syntaxTree(state).length).toBeLessThan(text.length);
      expect(cut).toEqual(computeStats(scriptDocumentFromTree(syntaxTree(state), text), false));
    }
  });
});
