import { describe, expect, test } from 'vitest';
import { scriptParser } from './parser';
import { printTree } from './printTree';

const print = (text: string): string => printTree(scriptParser.parse(text), text);

const HEAD = '# P\n- 1\n';
/** The tree of the first line under a page and panel, to keep rows short. */
function firstLine(line: string): string {
  const text = HEAD + line;
  const panel = scriptParser.parse(text).topNode.getChild('Page')?.getChild('Panel');
  if (!panel) return 'no panel';
  const parts: string[] = [];
  for (let n = panel.firstChild?.nextSibling ?? null; n; n = n.nextSibling) parts.push(printTree(n, text));
  return parts.join(',');
}
const content = (c: string): string => {
  const text = HEAD + 'A: ' + c + '\n';
  const node = scriptParser.parse(text).topNode.getChild('Page')?.getChild('Panel')?.getChild('Line')?.getChild('Text');
  return node ? printTree(node, text) : 'no text line';
};
const T = (inner: string): string => `Text(Attrib(Origin"A",AttribToken": "),Content(${inner}))`;

describe('node types', () => {
  test('31 named types in fixed order, with groups', () => {
    const named = scriptParser.nodeSet.types.filter((t) => t.name !== '').map((t) => t.name);
    expect(named).toEqual([
      '⚠', 'SfxOrigin', 'Doc', 'Page', 'PageToken', 'Panel', 'PanelToken', 'Line', 'Text', 'Attrib',
      'Origin', 'Style', 'AttribToken', 'Content', 'UnstyledText', 'Bold', 'BoldItal', 'Ital', 'Star',
      'Colon', 'DoubleStar', 'Underscore', 'BlockText', 'StyleBlock', 'Newline', 'Note', 'Sfx',
      'SfxTranslation', 'Source', 'Spread', 'SpreadToken',
    ]);
    expect(scriptParser.nodeSet.types.length).toBe(31 + 6);
    const type = (name: string) => scriptParser.nodeSet.types.find((t) => t.name === name)!;
    expect(type('Page').isError).toBe(false);
    expect(type('Page').is('Pages')).toBe(true);
    expect(type('Spread').is('Pages')).toBe(true);
    expect(type('Panel').is('Panels')).toBe(true);
    expect(type('Line').is('Lines')).toBe(true);
  });
});

describe('whole documents', () => {
  test.each([
    ['empty text', '', 'Doc(⚠"")'],
    ['example script',
      '# Page 7\n- 7.1\nMika/Whisper: Did you *hear* that?\n@ (src)\n: _Nothing_ moves.\n* CREAK (kishi)\n! Letterer: small type here.\n## Pages 8-9\n',
      'Doc(Page(PageToken"# Page 7\\n",Panel(PanelToken"- 7.1\\n",' +
        'Line(Text(Attrib(Origin"Mika",Style"Whisper",AttribToken": "),Content(UnstyledText"Did you ",Bold"*hear*",UnstyledText" that?"))),' +
        'Line(Source"@ (src)\\n"),' +
        'Line(Text(Attrib(AttribToken": "),Content(Ital"_Nothing_",UnstyledText" moves."))),' +
        'Line(Sfx(Star"*",SfxTranslation" CREAK ",SfxOrigin"(kishi)")),' +
        'Line(Note"! Letterer: small type here.\\n"))),' +
        'Spread(SpreadToken"## Pages 8-9\\n"))'],
    ['indented structure', '\t# P\n\t- 1\n\t\tA: x\n',
      'Doc(Page(PageToken"# P\\n",Panel(PanelToken"- 1\\n",Line(Text(Attrib(Origin"A",AttribToken": "),Content(UnstyledText"x"))))))'],
    ['blank lines where allowed', '\n# P\n\n\n- 1\n\n', 'Doc(Page(PageToken"# P\\n",Panel(PanelToken"- 1\\n")))'],
    ['spread and page labels', '## 8-9\n- a\n# 10\n- b\n',
      'Doc(Spread(SpreadToken"## 8-9\\n",Panel(PanelToken"- a\\n")),Page(PageToken"# 10\\n",Panel(PanelToken"- b\\n")))'],
    ['three hashes is a spread', '### 8\n', 'Doc(Spread(SpreadToken"### 8\\n"))'],
    ['label without blank', '#3\n', 'Doc(Page(PageToken"#3\\n"))'],
    ['bare marker', '#\n', 'Doc(Page(PageToken"#\\n"))'],
    ['last line without break', HEAD + 'A: x',
      'Doc(Page(PageToken"# P\\n",Panel(PanelToken"- 1\\n",Line(Text(Attrib(Origin"A",AttribToken": "),Content(UnstyledText"x"),⚠"")))))'],
    ['note without break', HEAD + '! note', 'Doc(Page(PageToken"# P\\n",Panel(PanelToken"- 1\\n",Line(Note(⚠"")))))'],
  ])('%s', (_name, input, expected) => {
    expect(print(input)).toBe(expected);
  });
});

describe('line kinds', () => {
  test.each([
    ['origin and style', 'Big Guy / Loud : hi\n', 'Line(Text(Attrib(Origin"Big Guy",Style"Loud",AttribToken": "),Content(UnstyledText"hi")))'],
    ['blanks before colon', 'Juno      : Oh\n', 'Line(Text(Attrib(Origin"Juno",AttribToken": "),Content(UnstyledText"Oh")))'],
    ['no blank after colon', 'Juno:Oh\n', 'Line(Text(Attrib(Origin"Juno",AttribToken":"),Content(UnstyledText"Oh")))'],
    ['carry-over colon', ': x\n', 'Line(Text(Attrib(AttribToken": "),Content(UnstyledText"x")))'],
    ['carry-over with style', '/Big: x\n', 'Line(Text(Attrib(Style"Big",AttribToken": "),Content(UnstyledText"x")))'],
    ['no content', 'Name:\n', 'Line(Text(Attrib(Origin"Name",AttribToken":")))'],
    ['ideographic indent joins the origin', '\u3000\u3000Osric: x\n',
      'Line(Text(Attrib(Origin"\u3000\u3000Osric",AttribToken": "),Content(UnstyledText"x")))'],
    ['nbsp indent is skipped', '\u00a0A: x\n', 'Line(Text(Attrib(Origin"A",AttribToken": "),Content(UnstyledText"x")))'],
    ['note', '\t\t! check this\n', 'Line(Note"! check this\\n")'],
    ['sources share nothing', 'A: x\n@ one\n@ two\n',
      'Line(Text(Attrib(Origin"A",AttribToken": "),Content(UnstyledText"x"))),Line(Source"@ one\\n"),Line(Source"@ two\\n")'],
    ['sound effect', '* BANG (bakan)\n', 'Line(Sfx(Star"*",SfxTranslation" BANG ",SfxOrigin"(bakan)"))'],
    ['sound effect without blank', '*thud\n', 'Line(Sfx(Star"*",SfxTranslation"thud"))'],
    ['unclosed transliteration', '*(bakan\n', 'Line(Sfx(Star"*",SfxOrigin"(bakan"))'],
    ['empty sound effect', '*\n', 'Line(Sfx(Star"*"))'],
    ['translation ends only at LF', '* a\rb\n', 'Line(Sfx(Star"*",SfxTranslation" a\\rb"))'],
    ['a long bold at a line start is no sound effect', '**(a)*\n', '⚠(Bold"**(a)*")'],
  ])('%s', (_name, line, expected) => {
    expect(firstLine(line)).toBe(expected);
  });
});

describe('content and emphasis', () => {
  test.each([
    ['bold one char', '*x*', 'Bold"*x*"'],
    ['bold of a blank', '* *', 'Bold"* *"'],
    ['bold of an underscore', '*_*', 'Bold"*_*"'],
    ['colons at both edges', '*::*', 'Bold"*::*"'],
    ['colon at the edge', '*Psst:*', 'Bold"*Psst:*"'],
    ['inner blank', '*a b*', 'Bold"*a b*"'],
    ['tab and parentheses are ordinary', '*a\tb* (x)', 'Bold"*a\\tb*",UnstyledText" (x)"'],
    ['lone colon is not bold', '*:*', 'Star"*",Colon":",Star"*"'],
    ['inner colon is not bold', '*a:b*', 'Star"*",UnstyledText"a",Colon":",UnstyledText"b",Star"*"'],
    ['leading blank is not bold', '* a*', 'Star"*",UnstyledText" a",Star"*"'],
    ['trailing blank is not bold', '*a *', 'Star"*",UnstyledText"a ",Star"*"'],
    ['bold then a star', '*Psst:**', 'Bold"*Psst:*",Star"*"'],
    ['italic inside bold', '*x _y_ z*', 'Bold"*x _y_ z*"'],
    ['bold italic', '**no way**', 'BoldItal"**no way**"'],
    ['long bold body', '**ab*', 'Bold"**ab*"'],
    ['italic', '_then_', 'Ital"_then_"'],
    ['star inside italic', '_a * b_', 'Ital"_a * b_"'],
    ['mixed runs', '*Open* and _then_ **some**', 'Bold"*Open*",UnstyledText" and ",Ital"_then_",UnstyledText" ",BoldItal"**some**"'],
    ['literal markers', 'a: b ** _ c', 'UnstyledText"a",Colon":",UnstyledText" b ",DoubleStar"**",UnstyledText" ",Underscore"_",UnstyledText" c"'],
    ['verbatim run', '/= *Open* =/ ok', 'BlockText"/= *Open* =/",UnstyledText" ok"'],
    ['shortest verbatim run', '/==/', 'BlockText"/==/"'],
    ['verbatim only at a run start', 'x /= y =/', 'UnstyledText"x /= y =/"'],
    ['unclosed verbatim stays text', '/= x', 'UnstyledText"/= x"'],
    ['at sign inside a run', 'at @home', 'UnstyledText"at @home"'],
    ['three equals with a blank', '=== ', 'UnstyledText"=== "'],
  ])('%s', (_name, input, expected) => {
    expect(content(input)).toBe(T(expected));
  });
});

describe('blocks', () => {
  test.each([
    ['a block with a blank line', 'Vega:===\nline one\n\nline *two*\n===\n',
      'Line(Text(Attrib(Origin"Vega",AttribToken":"),Content(StyleBlock(UnstyledText"line one",Newline"\\n",Newline"\\n",UnstyledText"line ",Bold"*two*"))))'],
    ['an indented === does not close', 'Vega:===\n\t===\nx\n===\n',
      'Line(Text(Attrib(Origin"Vega",AttribToken":"),Content(StyleBlock(UnstyledText"\\t===",Newline"\\n",UnstyledText"x"))))'],
    ['a verbatim run over lines', 'Sign: /= a\nb =/\nB: y\n',
      'Line(Text(Attrib(Origin"Sign",AttribToken": "),Content(BlockText"/= a\\nb =/"))),Line(Text(Attrib(Origin"B",AttribToken": "),Content(UnstyledText"y")))'],
  ])('%s', (_name, line, expected) => {
    expect(firstLine(line)).toBe(expected);
  });
});

describe('syntax errors', () => {
  test.each([
    ['blank line after a line', HEAD + 'A: x\n\nB: y\n',
      'Doc(Page(PageToken"# P\\n",Panel(PanelToken"- 1\\n",Line(Text(Attrib(Origin"A",AttribToken": "),Content(UnstyledText"x"))),⚠"\\n",Line(Text(Attrib(Origin"B",AttribToken": "),Content(UnstyledText"y"))))))'],
    ['two blank lines share one error', HEAD + 'A: x\n\n\nB: y\n',
      'Doc(Page(PageToken"# P\\n",Panel(PanelToken"- 1\\n",Line(Text(Attrib(Origin"A",AttribToken": "),Content(UnstyledText"x"))),⚠"\\n\\n",Line(Text(Attrib(Origin"B",AttribToken": "),Content(UnstyledText"y"))))))'],
    ['CR LF opens a blank line', '# P\n- 1\r\nA: x\r\n',
      'Doc(Page(PageToken"# P\\n",Panel(PanelToken"- 1\\r",Line(Text(Attrib(Origin"A",AttribToken": "),Content(UnstyledText"x"))),⚠"\\n")))'],
    ['colon in a page label', '# Page 1: Prologue\n', 'Doc(Page(PageToken(⚠(AttribToken": "))))'],
    ['a line before the first page', 'A: x\n# P\n', 'Doc(⚠"A",⚠(AttribToken": "),Page(PageToken"# P\\n"))'],
    ['text under a page without panel', '# P\nA: x\n',
      'Doc(Page(PageToken"# P\\n",Panel(PanelToken(⚠"",⚠""),Line(Text(Attrib(AttribToken": "),Content(UnstyledText"x"))))))'],
    ['tab inside an origin', HEAD + 'A\tB: x\n',
      'Doc(Page(PageToken"# P\\n",Panel(PanelToken"- 1\\n",Line(Text(Attrib(Origin"A",⚠""),Content(UnstyledText"B",Colon":",UnstyledText" x"))))))'],
    ['period inside an origin', HEAD + 'Mr. Smith: x\n',
      'Doc(Page(PageToken"# P\\n",Panel(PanelToken"- 1\\n",Line(Text(Attrib(Origin"Mr",⚠""),Content(UnstyledText". Smith",Colon":",UnstyledText" x"))))))'],
    ['text after the transliteration', HEAD + '* BANG (bakan) x\n',
      'Doc(Page(PageToken"# P\\n",Panel(PanelToken"- 1\\n",Line(Sfx(Star"*",SfxTranslation" BANG ",SfxOrigin"(bakan)",⚠"x")))))'],
    ['lone parenthesis', HEAD + '* (\n', 'Doc(Page(PageToken"# P\\n",Panel(PanelToken"- 1\\n",Line(Sfx(Star"*",SfxTranslation" ",⚠"(")))))'],
    ['emphasis at a line start', HEAD + '*BANG*\n', 'Doc(Page(PageToken"# P\\n",Panel(PanelToken"- 1\\n",⚠(Bold"*BANG*"))))'],
    ['double star at a line start', HEAD + '**\n', 'Doc(Page(PageToken"# P\\n",Panel(PanelToken"- 1\\n",⚠(DoubleStar"**"))))'],
    ['italic at a line start', HEAD + '_x_\n', 'Doc(Page(PageToken"# P\\n",Panel(PanelToken"- 1\\n",⚠(Ital"_x_"))))'],
    ['source token in content', HEAD + 'Name: @home\n',
      'Doc(Page(PageToken"# P\\n",Panel(PanelToken"- 1\\n",Line(Text(Attrib(Origin"Name",AttribToken": "),⚠"")),Line(Source"@home\\n"))))'],
    ['verbatim run inside a block', HEAD + 'A:===\n/= x =/\n===\n',
      'Doc(Page(PageToken"# P\\n",Panel(PanelToken"- 1\\n",Line(Text(Attrib(Origin"A",AttribToken":"),Content(StyleBlock(⚠""),BlockText"/= x =/",⚠"\\n===")))))) '.trim()],
    ['stray character between pages', '# 1\n- 1\n# 2\n)\n# 3\n',
      'Doc(Page(PageToken"# 1\\n",Panel(PanelToken"- 1\\n")),Page(PageToken"# 2\\n",⚠")"),Page(PageToken"# 3\\n"))'],
  ])('%s', (_name, input, expected) => {
    expect(print(input)).toBe(expected);
  });

  test('a second parenthesis ends the transliteration and is unreadable', () => {
    expect(print(HEAD + '* (a(b)\n')).toContain('Line(Sfx(Star"*",SfxTranslation" ",SfxOrigin"(a",⚠"("))');
  });

  test('every text yields a Doc covering it', () => {
    for (const text of ['', '\n', ')(', 'A: x', '# P\n- 1\n* (a(b)\n', '/= never closed', '===\n']) {
      const tree = scriptParser.parse(text);
      expect(tree.topNode.name).toBe('Doc');
      expect(tree.length).toBe(text.length);
    }
  });
});
