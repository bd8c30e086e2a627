import { describe, expect, it } from 'vitest';
import { EditorState } from '@codemirror/state';
import { ensureSyntaxTree } from '@codemirror/language';
import { scriptLanguageSupport } from '../language/language';
import { scriptParser } from '../language/parser';
import {
  boxAtPosition,
  distanceRatio,
  fitPreviewFont,
  insertSourceAnnotations,
  layOutScript,
  matchTranslations,
  newPairingMemo,
  pairBoxesWithLines,
  previewLines,
  rebuildPanel,
  scriptPages,
  sourceAnnotations,
  stalePanelIds,
  stalePanelIndex,
  staleSectionMessage,
  type TranslationBlock,
} from './correspondence';
import type { PageProject, ProjectBox, ProjectPage } from './project';
import { sketchPage, sketchProject } from './testPages';

const parse = (text: string) => scriptParser.parse(text);
const pair = (text: string, project: ReturnType<typeof sketchProject>) => pairBoxesWithLines(parse(text), project);
const messages = (text: string, project: ReturnType<typeof sketchProject>) =>
  pair(text, project).staleSections.map(staleSectionMessage);

// Three panels stacked down the page, each wide enough for two balloons side by side.
const rows: [number, number, number, number][] = [
  [0, 0, 1000, 400],
  [0, 500, 1000, 900],
  [0, 1000, 1000, 1400],
];

describe('scriptPages', () => {
  it('counts a spread as two ordinals and ties source lines to the line above', () => {
    const text = '# 5\n- \nA: hi\n@ src\n! note\n@ orphan\n* BAM\n## \n- \nB: yo\n';
    const pages = scriptPages(parse(text));
    expect(pages.map((p) => [p.ordinal, p.spread])).toEqual([
      [1, false],
      [2, true],
    ]);
    const [panel] = pages[0].panels;
    const a = text.indexOf('A:');
    expect(panel.texts).toEqual([{ from: a, to: text.indexOf('@ src'), blockTo: text.indexOf('! note') }]);
    expect(panel.sfx).toEqual([{ from: text.indexOf('* BAM'), to: text.indexOf('##'), blockTo: text.indexOf('##') }]);
  });
});

describe('pairing', () => {
  it('pairs the first script page with the first project page whatever its number', () => {
    const project = sketchProject([{ panels: [rows[0]], texts: [[100, 100, 200, 200]] }]);
    const text = '# 5\n- \nA: hi\n';
    expect(pair(text, project).boxToRange.get('text-1')).toEqual({ from: 7, to: 13, blockTo: 13 });
  });

  it.each([
    [
      'a spread against a single page',
      sketchProject([{ texts: [[1, 1, 5, 5]] }, { spread: true, width: 2000, texts: [[1, 1, 5, 5]] }]),
      '#\n- \nA: x\n#\n- \nB: y\n',
      ["Page 2: spread marker doesn't match the script"],
    ],
    [
      'a box outside every panel counts a fourth group',
      sketchProject([{ panels: rows, texts: [[10, 450, 50, 480]] }]),
      '#\n-\n-\n-\n',
      ['Page 1: 3 panels in the script, 4 on the page'],
    ],
    [
      'a project page beyond the script',
      sketchProject([{}, { texts: [[1, 1, 5, 5]] }]),
      '#\n',
      ['Page 2: no matching page in the script'],
    ],
    [
      'script pages beyond the project and pages without boxes report nothing',
      sketchProject([{ panels: rows }]),
      '#\n- \n#\n',
      [],
    ],
    [
      'one text line for two boxes in panel 2 while its label pairs',
      sketchProject([{ panels: rows, texts: [[100, 600, 300, 700], [600, 600, 800, 700]], sfx: [[500, 850]] }]),
      '#\n-\n-\n\tA: one\n\t* BAM\n-\n',
      ['Page 1, panel 2: 2 text boxes, 1 script line'],
    ],
    [
      'one label for two SFX lines',
      sketchProject([{ panels: [rows[0]], sfx: [[500, 200]] }]),
      '#\n-\n\t* A\n\t* B\n',
      ['Page 1, panel 1: 1 SFX label, 2 SFX lines'],
    ],
  ])('%s', (_name, project, text, expected) => {
    expect(messages(text, project)).toEqual(expected);
  });

  it('keeps the agreeing kind of a disagreeing panel paired and finds stale panels', () => {
    const project = sketchProject([{ panels: rows, texts: [[100, 600, 300, 700], [600, 600, 800, 700]], sfx: [[500, 850]] }]);
    const text = '#\n-\n-\n\tA: one\n\t* BAM\n-\n';
    const pairing = pair(text, project);
    expect([...pairing.boxToRange.keys()]).toEqual(['sfx-1']);
    expect([...pairing.staleBoxes]).toEqual(['text-2', 'text-1']);
    expect(stalePanelIndex(pairing, 'text-1')).toBe(1);
    expect(stalePanelIndex(pairing, 'sfx-1')).toBe(-1);
    expect([...stalePanelIds(pairing, project.pages[0])]).toEqual(['panel-2']);
    expect(boxAtPosition(pairing, text.indexOf('* BAM') + 2)).toBe('sfx-1');
    expect(boxAtPosition(pairing, text.indexOf('A: one'))).toBeNull();
  });
});

describe('pairing kept between edits', () => {
  // Pages of three lengths, so the parser keeps some as subtrees of their own and packs others together.
  const scriptPage = (n: number) =>
    `${n % 7 === 3 ? '##' : '#'} ${n}\n\t- 1\n\t\tA: one\n\t\t${n % 2 ? '@ src' : '! note'}\n\t\tB: two\n\t\t* BANG\n` +
    `\t- 2\n\t\t: three${' *a* _b_'.repeat([0, 150, 20][n % 3])}\n`;
  const projectPage = (n: number): ProjectPage =>
    sketchPage({
      id: `page-${n}`,
      spread: n % 7 === 3,
      panels: [[0, 0, 1000, 400], [0, 500, 1000, 900]],
      texts: [[[600, 100, 900, 300], 'いち'], [[100, 100, 400, 300], 'に'], [100, 600, 400, 800]],
      sfx: [[500, 350]],
    });
  // The sketches' ids repeat on every page; the session's never do.
  const ownIds = (page: ProjectPage): ProjectPage => {
    const own = (id: string) => `${page.id}/${id}`;
    return {
      ...page,
      panels: page.panels.map((b) => ({ ...b, id: own(b.id) })),
      texts: page.texts.map((b) => ({ ...b, id: own(b.id) })),
      sfx: page.sfx.map((l) => ({ ...l, id: own(l.id) })),
      order: { panels: page.order.panels.map(own), texts: page.order.texts.map(own) },
    };
  };
  // Records are replaced, never changed, as the session does it.
  const projectChanges: ((page: ProjectPage) => ProjectPage)[] = [
    (page) => ({ ...page, texts: page.texts.slice(1) }),
    (page) => ({ ...page, sfx: [...page.sfx, { id: `${page.id}/sfx-${page.sfx.length + 9}`, x: 500, y: 800 }] }),
    (page) => ({ ...page, spread: !page.spread }),
    (page) => ({ ...page, texts: page.texts.map((b, i) => (i === 0 ? { ...b, id: `${b.id}'` } : b)) }),
    (page) => ({ ...page }),
    (page) => ({ ...page, texts: [...page.texts, { id: `${page.id}/text-${page.texts.length + 9}`, rect: [100, 100, 300, 200], source: 'manual' }] }),
  ];
  const pieces = ['\n', '# ', '## ', '\t- ', 'Amy: ', ': ', '@ ', '* ', '! ', '/=', '=/'];
  // Whole lines put at a line's start: a page, a spread, a panel, a text, source, SFX or note line.
  const lines = ['# 9\n', '## 9\n', '\t- 3\n', '\t\tC: new\n', '\t\t@ 原文\n', '\t\t* POW\n', '\t\t! note\n'];

  it.each([
    ['ids of their own', true],
    ['ids repeated across pages', false],
  ])('equals a fresh pairing after random edits of script and project, %s', (_name, unique) => {
    let seed = 1;
    const rnd = () => ((seed = (seed * 1664525 + 1013904223) >>> 0) / 0x100000000);
    const pages = Array.from({ length: 40 }, (_, i) => projectPage(i + 1));
    const memo = newPairingMemo();
    // Runs from a script that pairs whole, since structural edits leave ever more of it stale.
    for (let run = 0; run < 3; run++) {
      let project: PageProject = { ...sketchProject([]), pages: unique ? pages.map(ownIds) : pages };
      let state = EditorState.create({
        // Two pages short of the project: the last pages pair with nothing.
        doc: Array.from({ length: 38 }, (_, i) => scriptPage(i + 1)).join(''),
        extensions: [scriptLanguageSupport()],
      });
      for (let step = 0; step < 50; step++) {
        const r = rnd();
        if (r < 0.1) {
          const index = Math.floor(rnd() * project.pages.length);
          const change = projectChanges[Math.floor(rnd() * projectChanges.length)];
          project = { ...project, pages: project.pages.map((p, i) => (i === index ? change(p) : p)) };
        } else if (r < 0.12) {
          // A page taken out of the project or put back: the pages after it change numbers.
          const index = Math.floor(rnd() * (project.pages.length + 1));
          const pages = project.pages.slice();
          if (rnd() < 0.5 && index < pages.length) pages.splice(index, 1);
          else pages.splice(index, 0, ownIds(projectPage(100 + step)));
          project = { ...project, pages };
        } else if (r < 0.15) {
          // Only the caret moved: the same tree and project again.
        } else {
          const from = Math.floor(rnd() * state.doc.length);
          const line = state.doc.lineAt(from);
          const change =
            r < 0.75
              ? { from, insert: 'x' }
              : r < 0.82
                ? { from, insert: pieces[Math.floor(rnd() * pieces.length)] }
                : r < 0.9
                  ? { from: line.from, insert: lines[Math.floor(rnd() * lines.length)] }
                  : r < 0.95
                    ? { from: line.from, to: Math.min(state.doc.length, line.to + 1) }
                    : { from, to: Math.min(state.doc.length, from + 1 + Math.floor(rnd() * 80)) };
          state = state.update({ changes: change }).state;
        }
        let tree = ensureSyntaxTree(state, state.doc.length, 5000)!;
        if (step % 10 === 9) {
          // Now and then a tree parsed only part of the way, as when the parse budget runs out.
          const parse = scriptParser.startParse(state.doc.toString());
          parse.stopAt(Math.floor(rnd() * state.doc.length));
          let cut = null;
          while (!cut) cut = parse.advance();
          tree = cut;
        }
        const kept = pairBoxesWithLines(tree, project, memo);
        const fresh = pairBoxesWithLines(tree, project);
        expect([...kept.boxToRange]).toEqual([...fresh.boxToRange]);
        expect([...kept.staleBoxes]).toEqual([...fresh.staleBoxes]);
        expect(kept.staleSections).toEqual(fresh.staleSections);
        expect(sourceAnnotations(kept, project)).toEqual(sourceAnnotations(fresh, project));
        for (const at of [state.selection.main.head, Math.floor(rnd() * state.doc.length), Math.floor(rnd() * state.doc.length)]) {
          expect(boxAtPosition(kept, at)).toBe(boxAtPosition(fresh, at));
        }
      }
    }
  });

  it('gives back the same pairing, or the same stale sections, where nothing they hold changed', () => {
    const project = sketchProject([{ texts: [[[1, 1, 5, 5], 'a']] }, { texts: [[[1, 1, 5, 5], 'b']] }]);
    let state = EditorState.create({ doc: '# 1\n- \nA: x\n# 2\n- \nB: y\nC: z\n', extensions: [scriptLanguageSupport()] });
    const memo = newPairingMemo();
    const first = pairBoxesWithLines(ensureSyntaxTree(state, state.doc.length, 5000)!, project, memo);
    expect(first.staleSections).toHaveLength(1);
    expect(pairBoxesWithLines(ensureSyntaxTree(state, state.doc.length, 5000)!, project, memo)).toBe(first);
    // Typing on page 1 moves page 2's lines, not its stale section.
    state = state.update({ changes: { from: 11, insert: 'yz' } }).state;
    const typed = pairBoxesWithLines(ensureSyntaxTree(state, state.doc.length, 5000)!, project, memo);
    expect(typed.boxToRange.get('text-1')).toEqual({ from: 7, to: 14, blockTo: 14 });
    expect(typed.staleSections).toBe(first.staleSections);
  });

  it.each([
    ['paired on both pages', '# 1\n- \nA: x\n# 2\n- \nB: y\n'],
    ['paired on one page and stale on the other', '# 1\n- \nA: x\n'],
  ])('answers as a fresh pairing for ids repeated across pages, %s', (_name, text) => {
    const project = sketchProject([{ texts: [[[1, 1, 5, 5], 'a']] }, { texts: [[[1, 1, 5, 5], 'b']] }]);
    const tree = parse(text);
    const kept = pairBoxesWithLines(tree, project, newPairingMemo());
    const fresh = pairBoxesWithLines(tree, project);
    expect([...kept.boxToRange]).toEqual([...fresh.boxToRange]);
    expect(sourceAnnotations(kept, project)).toEqual(sourceAnnotations(fresh, project));
    for (let at = 0; at <= text.length; at++) expect(boxAtPosition(kept, at)).toBe(boxAtPosition(fresh, at));
  });
});

describe('annotations', () => {
  const project = sketchProject([
    {
      panels: [rows[0]],
      texts: [
        [[700, 100, 900, 200], 'いち'],
        [[400, 100, 600, 200], 'に'],
        [100, 100, 300, 200],
        [[700, 250, 900, 350], 'よん\nです'],
      ],
    },
  ]);

  it('counts annotated, unread and stale boxes and annotates the rest', () => {
    const text = '#\n-\n\t\tA: one\n\t\t@ old\n\t\tB: two\n\t\t! note\n\t\t@ stray\n\t\tC: three\n\t\tD: four\n';
    const pairing = pair(text, project);
    const result = sourceAnnotations(pairing, project);
    expect(result).toMatchObject({ alreadyAnnotated: 1, unread: 1, stale: 0 });
    expect(result.annotations.map((a) => a.source)).toEqual(['に', 'よん\nです']);
    expect(insertSourceAnnotations(text, result.annotations)).toBe(
      '#\n-\n\t\tA: one\n\t\t@ old\n\t\tB: two\n\t\t@ に\n\t\t! note\n\t\t@ stray\n\t\tC: three\n\t\tD: four\n\t\t@ よん です\n',
    );
  });

  it('counts stale boxes', () => {
    const pairing = pair('#\n-\nA: x\n', project);
    expect(sourceAnnotations(pairing, project)).toMatchObject({ annotations: [], stale: 4 });
  });

  it.each([
    ['two on one line insert one line, from the first', 'A: x\nB: y', [{ at: 1, source: 'a' }, { at: 3, source: 'b' }], 'A: x\n@ a\nB: y'],
    ['an empty reading ends the line in "@"', '  A: x', [{ at: 4, source: '  ' }], '  A: x\n  @'],
    ['the last line without a break', 'A\nB', [{ at: 2, source: 'z' }], 'A\nB\n@ z'],
    ['in order from the last offset', 'A\nB\n', [{ at: 2, source: '2' }, { at: 0, source: '1' }], 'A\n@ 1\nB\n@ 2\n'],
    ['a reading ending in ideographic and other blanks loses them', 'A: x', [{ at: 0, source: 'よみ\u3000\u00a0\u2009\u202f\u205f\ufeff\u000b\t \r\n' }], 'A: x\n@ よみ'],
    ['blanks inside a reading stay', 'A: x', [{ at: 0, source: 'よ\u3000み' }], 'A: x\n@ よ\u3000み'],
    ['a character that is no blank stays', 'A: x', [{ at: 0, source: 'a\u200b' }], 'A: x\n@ a\u200b'],
  ])('insert: %s', (_name, text, annotations, expected) => {
    expect(insertSourceAnnotations(text, annotations)).toBe(expected);
  });

  it('answers null when nothing is inserted', () => {
    expect(insertSourceAnnotations('A', [])).toBeNull();
  });
});

describe('layOutScript', () => {
  it('lays out panels, read and unread boxes and labels', () => {
    const project = sketchProject([
      { panels: [rows[0]], texts: [[[700, 100, 900, 200], 'よみ  ']], sfx: [[300, 300]] },
      { spread: true, width: 2000, texts: [[10, 10, 50, 50]] },
    ]);
    expect(layOutScript(project)).toBe(
      ['# Page 1', '\t-', '\t\tTL: ', '\t\t@ よみ', '\t\t* ', '## Page 2', '\t-', '\t\tTL: ', ''].join('\n'),
    );
  });

  it('keeps every line a line when readings or the origin hold breaks', () => {
    const project = { ...sketchProject([{ texts: [[[1, 1, 5, 5], 'a\n# Page 9\r\nb']] }]), origin: 'T\nL' };
    expect(layOutScript(project)).toBe('# Page 1\n\t-\n\t\tT L: \n\t\t@ a # Page 9 b\n');
  });

  it('gives a page line alone for a page without panels or items', () => {
    expect(layOutScript(sketchProject([{}, { panels: [rows[0]] }]))).toBe('# Page 1\n# Page 2\n\t-\n');
  });
});

describe('matchTranslations', () => {
  const box = (id: string, ocrText?: string): ProjectBox =>
    ocrText === undefined ? { id, rect: [0, 0, 1, 1], source: 'detected' } : { id, rect: [0, 0, 1, 1], source: 'detected', ocrText };
  const block = (content: string, ...sources: string[]): TranslationBlock => ({ attribution: 'A: ', content, sources });
  const carried = (r: ReturnType<typeof matchTranslations>) => (r.ok ? [...r.carried].map(([id, b]) => [id, b.content]) : r.reason);

  it.each([
    ['exact match', [block('x', 'abc')], [box('b1', 'zzz'), box('b2', 'abc')], [['b2', 'x']]],
    ['three differences in nine code points match', [block('x', 'abcdefghi')], [box('b1', 'abcdefXYZ')], [['b1', 'x']]],
    ['four do not', [block('x', 'abcdefghi')], [box('b1', 'abcdeWXYZ')], /matches no text box/],
    ['two boxes near one source', [block('x', 'abcdefghi')], [box('b1', 'abcdefghX'), box('b2', 'abcdefgXX')], /more than one text box/],
    ['two exact boxes', [block('x', 'abc')], [box('b1', 'abc'), box('b2', 'abc')], /more than one text box/],
    ['an empty block with two exact boxes is dropped', [block('', 'abc')], [box('b1', 'abc'), box('b2', 'abc')], []],
    ['a block without a source', [block('x')], [box('b1', 'abc')], /no plain source/],
    ['a block with two sources', [block('x', 'a', 'b')], [box('b1', 'a')], /no plain source/],
    ['an empty block without a source is dropped', [block('')], [box('b1', 'abc')], []],
    ['unread boxes take no part', [block('x', 'abc')], [box('b1')], /matches no text box/],
    ['two blocks near one box', [block('x', 'abcdefghi'), block('y', 'abcdefghX')], [box('b1', 'abcdefgXX')], /more than one text box/],
  ])('%s', (_name, blocks, boxes, expected) => {
    const r = carried(matchTranslations(blocks, boxes));
    if (expected instanceof RegExp) expect(r).toMatch(expected);
    else expect(r).toEqual(expected);
  });

  it('measures distance in code points', () => {
    expect(distanceRatio('😀a', '😀b')).toBe(0.5);
    expect(distanceRatio('', 'x')).toBe(1);
  });
});

describe('rebuildPanel', () => {
  const project = sketchProject([
    {
      panels: [rows[0], rows[1]],
      texts: [[[700, 100, 900, 200], 'source one'], [[300, 100, 500, 200], 'another  ']],
    },
  ]);
  const rebuild = (text: string, pageIndex = 0, panelIndex = 0, p = project) => {
    const r = rebuildPanel(parse(text), text, p, pageIndex, panelIndex);
    return r.ok ? text.slice(0, r.from) + r.insert + text.slice(r.to) : r.reason;
  };

  it('carries a matched translation and lays out the other box', () => {
    const text = '# 1\n- \n\tA/Loud: some *content*\n\t@ source one\n- \n';
    expect(rebuild(text)).toBe('# 1\n- \n\t\tA/Loud: some *content*\n\t\t@ source one\n\t\tTL: \n\t\t@ another\n- \n');
  });

  it.each([
    ['no such page', '#\n-\n', 3, 0, 'That page is no longer in the project.'],
    ['the script page is a spread', '##\n-\n', 0, 0, /don't line up with page 1\./],
    ['a missing panel', '#\n-\n', 0, 1, /^Page 1 has fewer panels in the script than in the project\./],
    ['a note line', '#\n-\n\tA: x\n\t! keep\n', 0, 0, /has a note line/],
  ])('refuses: %s', (_name, text, pageIndex, panelIndex, reason) => {
    expect(rebuild(text, pageIndex, panelIndex)).toMatch(reason);
  });

  const labelled = (labels: [number, number][]) =>
    sketchProject([{ panels: [rows[0]], sfx: labels }]);
  it.each([
    ['SFX lines without labels', '#\n-\n\t* BAM\n', [], /no SFX labels on the page/],
    ['more sounds than labels', '#\n-\n\t* BAM\n\t* BOOM\n', [[500, 200]], /more SFX lines than SFX labels/],
    ['more labels than sounds', '#\n-\n\t* BAM\n', [[500, 200], [600, 200]], /more SFX labels than SFX lines/],
    ['bare sounds give way to labels', '#\n-\n\t*\n', [[500, 200], [600, 200]], '#\n-\n\t\t* \n\t\t* \n'],
    ['matching counts keep the sounds with their sources', '#\n-\n\t* BAM (bamu)\n\t@ バン\n', [[500, 200]], '#\n-\n\t\t* BAM (bamu)\n\t\t@ バン\n'],
  ])('sounds: %s', (_name, text, labels, expected) => {
    const r = rebuild(text, 0, 0, labelled(labels as [number, number][]));
    if (expected instanceof RegExp) expect(r).toMatch(expected);
    else expect(r).toBe(expected);
  });

  it('empties a panel without items down to its marker line', () => {
    expect(rebuild('#\n-\n-\n\t*\n', 0, 1)).toBe('#\n-\n-\n');
  });
});

describe('preview', () => {
  it('formats the paired text lines only', () => {
    const project = sketchProject([{ texts: [[700, 100, 900, 200], [100, 100, 300, 200]], sfx: [[500, 1000]] }]);
    const text = '#\n-\n\tA: *Hey* you\n\tB:\n\t* BAM\n';
    const tree = parse(text);
    const pairing = pairBoxesWithLines(tree, project);
    const lines = previewLines(tree, (f, t) => text.slice(f, t), pairing, ['text-1', 'text-2', 'sfx-1', 'nope']);
    expect([...lines]).toEqual([['text-1', [[{ text: 'Hey', bold: true }, { text: ' you' }]]]]);
  });

  it.each([
    ['a box of zero width gets the smallest size', [[{ text: 'abc' }]], 0, 100, 36, 0.35 * 36],
    ['short text fits at the largest size', [[{ text: 'ab' }]], 100, 100, 36, 36],
    ['long text steps down by fortieths', [[{ text: 'x'.repeat(40) }]], 200, 60, 40, 22],
    ['text that never fits gets the smallest size', [[{ text: 'x'.repeat(1000) }]], 10, 10, 40, 14],
  ])('%s', (_name, lines, w, h, largest, expected) => {
    expect(fitPreviewFont(lines, w, h, largest)).toBeCloseTo(expected, 9);
  });
});
