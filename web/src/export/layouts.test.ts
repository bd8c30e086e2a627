import { describe, expect, test } from 'vitest';
import { parseScript } from '../document/scriptDocument';
import { EXPORT_FORMATS, exportFormatById } from './formats';
import { layoutScript, type ExportOptions } from './exportDocx';
import { sfxLetters } from './yenPress';
import { EXAMPLE_SCRIPT, show } from './testing';

const script = (...lines: string[]) => lines.join('\n') + '\n';

/** The paragraphs of a script in a format, as `show` reads them. */
function rows(formatId: string, text: string, options?: ExportOptions): string[] {
  return show(layoutScript(text, exportFormatById(formatId)!, options));
}

describe('the format table', () => {
  test('ids and labels in menu order', () => {
    expect(EXPORT_FORMATS.map((f) => [f.id, f.label])).toEqual([
      ['viz', 'Viz'], ['kodansha', 'Kodansha'], ['yen-press', 'Yen Press'], ['seven-seas', 'Seven Seas'], ['one-peace', 'One Peace'],
    ]);
    expect(exportFormatById('export-viz')).toBeUndefined();
  });

  test.each([
    ['viz', 'VizStyle', 'Viz Style', { left: 3180, hanging: 3180 }, null, [{ type: 'right', position: 2880 }, { type: 'left', position: 3180 }]],
    ['kodansha', 'KodanshaStyle', 'Kodansha Style', { left: 3600, hanging: 3600 }, null, [{ type: 'left', position: 1440 }, { type: 'left', position: 3600 }]],
    ['yen-press', 'YenStyle', 'Yen Press Style', null, 240, []],
    ['seven-seas', 'SevenSeasStyle', 'Seven Seas Style', null, 240, []],
    ['one-peace', 'OnePeaceStyle', 'One Peace Style', null, 240, []],
  ])('%s style', (id, styleId, styleName, indent, lineSpacing, tabStops) => {
    const { paragraphs: _, ...style } = exportFormatById(id)!.build(parseScript(''));
    expect(style).toEqual({ styleId, styleName, font: 'Calibri', size: '12pt', indent, lineSpacing, tabStops });
  });
});

describe('the worked example', () => {
  const expected: Record<string, string[]> = {
    viz: [
      '*Page 1*', '1⇥Ann:⇥Hi *there*', '⇥Ann:⇥Bye', '⇥SFX:⇥BAM', 'NOTE: check (yellow)', '2⇥Bob/Shout:⇥No!', '(empty)',
      '*Pages 2-3*', '1⇥Ann/Narration:⇥Later.',
    ],
    kodansha: [
      '*Page 1*', '.1', '⇥Ann:⇥Hi *there*', '⇥Ann:⇥Bye', '⇥FX:⇥BAM', 'NOTE: check (yellow)', '.2', '⇥Bob/Shout:⇥No!', '(empty)',
      '*Pages 2-3*', '.1', '⇥Ann/Narration:⇥Later.',
    ],
    'yen-press': [
      '*PAGE 1*', '*1.1*', '1. ANN:', 'Hi *there*', '(empty)', '2. ANN:', 'Bye', '(empty)', 'A. SFX:', '(empty)', 'ban', '(BAM)',
      'NOTE: check (yellow)', '*1.2*', '1. BOB/Shout:', 'No!', '(empty)', '(empty)', '*PAGES 2-3*', '*2.1*', '1. ANN/Narration:',
      'Later.', '(empty)',
    ],
    'seven-seas': [
      '*Page 1* (underlined)', '*1.1*', '*1 Ann*', 'Hi *there*', '(empty)', '*2 Ann*', 'Bye', '(empty)', '*3 SFX*', 'ban', '(BAM)',
      '(empty)', 'NOTE: check (yellow)', '*1.2*', '*4 Bob*', 'No!', '(empty)', '(empty)', '*Pages 2-3* (underlined)', '*2.1*',
      '*1 Narration by Ann*', 'Later.', '(empty)',
    ],
    'one-peace': [
      '1', '(empty)', 'Hi *there*', 'Bye', '(empty)', 'SFX⇥BAM', '(empty)', '[NOTE: check] (yellow)', '(empty)', 'No!', '(empty)',
      '2-3', '(empty)', 'Later.',
    ],
  };

  test.each(Object.entries(expected))('%s', (id, paragraphs) => {
    expect(rows(id, EXAMPLE_SCRIPT)).toEqual(paragraphs);
  });

  test.each(Object.entries(expected))('%s with a credit', (id, paragraphs) => {
    const options = { translatorCredit: '  Ann \u3000 Lee\n', includeNotes: true };
    expect(rows(id, EXAMPLE_SCRIPT, options)).toEqual(['*Translated by Ann Lee*', '(empty)', ...paragraphs]);
  });
});

describe('in every layout', () => {
  const ids = EXPORT_FORMATS.map((f) => f.id);

  test.each(ids)('%s: an empty script gives only the credit, with no empty paragraph after it', (id) => {
    expect(rows(id, '', { translatorCredit: 'Ann', includeNotes: true })).toEqual(['*Translated by Ann*']);
    expect(rows(id, '', { translatorCredit: ' \t\n', includeNotes: true })).toEqual([]);
  });

  test.each(ids)('%s: empty sound effects, empty notes and source lines are skipped', (id) => {
    const bare = rows(id, script('# 1', '- 1', 'Ann: x'));
    expect(rows(id, script('# 1', '- 1', '* (kachi)', '!', '@ src', 'Ann: x', '*', '!   '))).toEqual(bare);
  });

  test.each(ids)('%s: notes off leaves out every note and nothing else', (id) => {
    const withNotes = rows(id, EXAMPLE_SCRIPT);
    const at = withNotes.findIndex((p) => p.includes('NOTE: check'));
    // One Peace's note brought its own break along.
    const cut = id === 'one-peace' ? [at - 1, at] : [at];
    const without = rows(id, EXAMPLE_SCRIPT, { translatorCredit: '', includeNotes: false });
    expect(without).toEqual(withNotes.filter((_, i) => !cut.includes(i)));
  });

  test.each([
    ['viz', '*Pages 12-13*'], ['kodansha', '*Pages 12-13*'], ['yen-press', '*PAGES 12-13*'],
    ['seven-seas', '*Pages 12-13* (underlined)'], ['one-peace', '12-13'],
  ])('%s: a spread starting at page 12 is headed %s', (id, heading) => {
    expect(rows(id, script('## Page 12', '- 1', 'Ann: x'))[0]).toBe(heading);
  });
});

describe('Viz', () => {
  test.each([
    ['notes off: a panel holding only a note shows its number alone',
      script('# 1', '- 1', '! letter it big', '- 2', 'Ann: x'), { translatorCredit: '', includeNotes: false },
      ['*Page 1*', '1', '2⇥Ann:⇥x']],
    ['notes on: the number comes before the note, the next line goes without it',
      script('# 1', '- 1', '! letter it big', 'Ann: x'), undefined,
      ['*Page 1*', '1', 'NOTE: letter it big (yellow)', '⇥Ann:⇥x']],
    ['a panel of source lines only, and an empty panel, show their numbers',
      script('# 1', '- 1', '@ src', '- 2', '- 3', 'Ann: x'), undefined,
      ['*Page 1*', '1', '2', '3⇥Ann:⇥x']],
    ['a source line does not use up the pending number',
      script('# 1', '- 1', '@ src', 'Ann: x'), undefined,
      ['*Page 1*', '1⇥Ann:⇥x']],
    ['the last panel of a page without lines still shows its number',
      script('# 1', '- 1', 'Ann: x', '- 2', '# 2', '- 1', 'Ann: y'), undefined,
      ['*Page 1*', '1⇥Ann:⇥x', '2', '(empty)', '*Page 2*', '1⇥Ann:⇥y']],
    ['a line before any Origin', script('# 1', '- 1', ': hi'), undefined, ['*Page 1*', '1⇥:⇥hi']],
    ['block lines continue under the text; the transliteration is not written',
      script('# 1', '- 1', 'Ann: _so_===', 'one', 'two', '===', '* BAM (ban)'), undefined,
      ['*Page 1*', '1⇥Ann:⇥_so_one', '⇥⇥two', '⇥SFX:⇥BAM']],
  ])('%s', (_name, text, options, expected) => {
    expect(rows('viz', text, options)).toEqual(expected);
  });
});

describe('Kodansha', () => {
  test.each([
    ['every panel is announced, with lines or without',
      script('# 1', '- 1', '- 2', '! n', '* BAM (ban)'), ['*Page 1*', '.1', '.2', 'NOTE: n (yellow)', '⇥FX:⇥BAM']],
    ['block lines continue at the text column',
      script('# 1', '- 1', 'Ann: ===', 'one', 'two', '==='), ['*Page 1*', '.1', '⇥Ann:⇥one', '⇥⇥two']],
  ])('%s', (_name, text, expected) => {
    expect(rows('kodansha', text)).toEqual(expected);
  });
});

describe('Yen Press', () => {
  test.each([
    ['a panel that begins with a sound effect gets an empty paragraph before its heading',
      script('# 1', '- 1', '* BAM', 'Ann: x'),
      ['*PAGE 1*', '(empty)', '*1.1*', 'A. SFX:', '(empty)', '(BAM)', '1. ANN:', 'x', '(empty)']],
    ['a panel of notes only gets no heading',
      script('# 1', '- 1', '! n', '- 2', 'Ann: x'), ['*PAGE 1*', 'NOTE: n (yellow)', '*1.2*', '1. ANN:', 'x', '(empty)']],
    ['a block is followed by two empty paragraphs',
      script('# 1', '- 1', 'Ann: ===', 'one', 'two', '==='),
      ['*PAGE 1*', '*1.1*', '1. ANN:', 'one', 'two', '(empty)', '(empty)']],
    ['the Origin is upper-cased with full case mapping, the Style keeps its case',
      script('# 1', '- 1', 'Straße/Quiet: x'), ['*PAGE 1*', '*1.1*', '1. STRASSE/Quiet:', 'x', '(empty)']],
    ['a line before any Origin', script('# 1', '- 1', ': hi'), ['*PAGE 1*', '*1.1*', '1. :', 'hi', '(empty)']],
    ['counters restart in every panel; a spread heads its panels with its first page',
      script('## 12', '- 1', 'Ann: x', '* A', '- 2', 'Bob: y', '* B'),
      ['*PAGES 12-13*', '*12.1*', '1. ANN:', 'x', '(empty)', 'A. SFX:', '(empty)', '(A)', '*12.2*', '1. BOB:', 'y', '(empty)',
        'A. SFX:', '(empty)', '(B)']],
  ])('%s', (_name, text, expected) => {
    expect(rows('yen-press', text)).toEqual(expected);
  });

  test('the 27th and 28th sound effects of a panel are AA and AB', () => {
    const sfx = Array.from({ length: 28 }, (_, i) => `* S${i + 1}`);
    const letters = rows('yen-press', script('# 1', '- 1', ...sfx)).filter((p) => p.endsWith('. SFX:'));
    expect(letters.slice(24)).toEqual(['Y. SFX:', 'Z. SFX:', 'AA. SFX:', 'AB. SFX:']);
  });

  test.each([[1, 'A'], [26, 'Z'], [27, 'AA'], [28, 'AB'], [52, 'AZ'], [53, 'BA'], [702, 'ZZ'], [703, 'AAA']])(
    'sound effect %i is lettered %s',
    (n, letters) => {
      expect(sfxLetters(n)).toBe(letters);
    },
  );
});

describe('Seven Seas', () => {
  test.each([
    ['the counter runs on across panels and restarts on the next page',
      script('# 1', '- 1', 'Ann: x', '- 2', '* BAM', '# 2', '- 1', 'Bob: y'),
      ['*Page 1* (underlined)', '*1.1*', '*1 Ann*', 'x', '(empty)', '*1.2*', '*2 SFX*', '(BAM)', '(empty)', '(empty)',
        '*Page 2* (underlined)', '*2.1*', '*1 Bob*', 'y', '(empty)']],
    ['a Style holding "narration" in any case names the narrator',
      script('# 1', '- 1', 'Ann/Inner NARRATION: x', 'Bob/Narrative: y'),
      ['*Page 1* (underlined)', '*1.1*', '*1 Narration by Ann*', 'x', '(empty)', '*2 Bob*', 'y', '(empty)']],
    ['a line before any Origin has the counter and a space', script('# 1', '- 1', ': hi'),
      ['*Page 1* (underlined)', '*1.1*', '*1 *', 'hi', '(empty)']],
    ['a note comes without the panel heading', script('# 1', '- 1', '! n'), ['*Page 1* (underlined)', 'NOTE: n (yellow)']],
  ])('%s', (_name, text, expected) => {
    expect(rows('seven-seas', text)).toEqual(expected);
  });
});

describe('One Peace', () => {
  test.each([
    ['lines that carry the Origin forward follow without a break',
      script('# 1', '- 1', 'Ann: a', ': b', '/Loud: c', '- 2', ': d', 'Ann: e'),
      ['1', '(empty)', 'a', 'b', 'c', 'd', '(empty)', 'e']],
    ['an empty small line holds only the mark and a TAB', script('# 1', '- 1', 'Ann/Small:'), ['1', '(empty)', '小さめ⇥']],
    ['the small mark leads the first physical line only; empty lines are left out',
      script('# 1', '- 1', 'Ann/small: ===', '', 'two', '==='), ['1', '(empty)', '小さめ⇥', 'two']],
    ['an empty text line that is not small adds only its break', script('# 1', '- 1', 'Ann:', 'Bob: x'), ['1', '(empty)', '(empty)', 'x']],
  ])('%s', (_name, text, expected) => {
    expect(rows('one-peace', text)).toEqual(expected);
  });
});
