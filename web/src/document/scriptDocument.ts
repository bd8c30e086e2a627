import type { SyntaxNode, Tree } from '@lezer/common';
import { scriptParser } from '../language/parser';
import { compareNames } from '../find/lineIndex';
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
function startPageOf(top: SyntaxNode, text: string): number {
  let node = top.firstChild;
  while (node && node.name !== 'Page' && node.name !== 'Spread') node = node.nextSibling;
  if (!node) return 1;
  const spread = node.name === 'Spread';
  const token = node.firstChild;
  if (!token || token.name !== (spread ? 'SpreadToken' : 'PageToken')) return 1;
  const marker = spread ? '##' : '#';
  if (!text.startsWith(marker, node.from)) return 1;
  let lineStart = node.from;
  while (lineStart > 0 && text[lineStart - 1] !== '\n' && text[lineStart - 1] !== '\r') lineStart--;
  if (!/^[ \t]*$/.test(text.slice(lineStart, node.from))) return 1;
  let labelTo = token.to;
  if (labelTo > token.from && text[labelTo - 1] === '\n') labelTo--;
  const value = labelNumberValue(text.slice(node.from + marker.length, Math.max(labelTo, node.from + marker.length)));
  return value !== null && value >= 1 && value <= MAX_START_PAGE ? value : 1;
}

// Unicode spaces and line terminators, U+FEFF included.
const trim = (s: string): string => s.replace(/^[\s\uFEFF]+|[\s\uFEFF]+$/gu, '');

interface Carry {
  origin: string;
  style: string;
}

const slice = (text: string, node: SyntaxNode): string => text.slice(node.from, node.to);

function pushRun(lines: TextRun[][], run: TextRun): void {
  if (run.text !== '') lines[lines.length - 1].push(run);
}

function contentRuns(content: SyntaxNode, text: string, lines: TextRun[][]): boolean {
  let styleBlock = false;
  for (let child = content.firstChild; child; child = child.nextSibling) {
    const s = slice(text, child);
    switch (child.name) {
      case 'StyleBlock':
        styleBlock = true;
        contentRuns(child, text, lines);
        break;
      case 'Newline':
        lines.push([]);
        break;
      case 'Bold':
        pushRun(lines, { text: s.length < 2 ? s : s.slice(1, -1), bold: true });
        break;
      case 'Ital':
        pushRun(lines, { text: s.length < 2 ? s : s.slice(1, -1), italic: true });
        break;
      case 'BoldItal':
        pushRun(lines, { text: s.length < 4 ? s : s.slice(2, -2), bold: true, italic: true });
        break;
      case 'BlockText':
        pushRun(lines, { text: s.length < 4 ? s : s.slice(2, -2) });
        break;
      case 'UnstyledText':
      case 'Star':
      case 'Colon':
      case 'DoubleStar':
      case 'Underscore':
        pushRun(lines, { text: s });
        break;
      default:
        break;
    }
  }
  return styleBlock;
}

function scriptLine(line: SyntaxNode, text: string, carry: Carry): ScriptLine | null {
  const node = line.firstChild;
  if (!node) return null;
  switch (node.name) {
    case 'Text': {
      const attrib = node.getChild('Attrib');
      const origin = attrib?.getChild('Origin');
      const style = attrib?.getChild('Style');
      if (origin) {
        carry.origin = trim(slice(text, origin));
        carry.style = '';
      }
      if (style) carry.style = trim(slice(text, style));
      const lines: TextRun[][] = [[]];
      const content = node.getChild('Content');
      const styleBlock = content ? contentRuns(content, text, lines) : false;
      return { kind: 'text', origin: carry.origin, style: carry.style, explicitOrigin: !!origin, lines, styleBlock };
    }
    case 'Sfx': {
      const translation = node.getChild('SfxTranslation');
      const originNode = node.getChild('SfxOrigin');
      let origin: string | null = null;
      if (originNode) {
        origin = trim(slice(text, originNode));
        if (origin.startsWith('(') && origin.endsWith(')') && origin.length >= 2) origin = origin.slice(1, -1);
      }
      return { kind: 'sfx', translation: translation ? trim(slice(text, translation)) : '', origin };
    }
    case 'Note':
      return { kind: 'note', text: trim(slice(text, node).slice(1)) };
    case 'Source':
      return { kind: 'source', text: trim(slice(text, node).slice(1)) };
    default:
      return null;
  }
}

/** The model of a script from a tree of its text; the tree may cover only the start. */
export function scriptDocumentFromTree(tree: Tree, text: string): ScriptDocument {
  const top = tree.topNode;
  let number = startPageOf(top, text);
  const carry: Carry = { origin: '', style: '' };
  const pages: ScriptPage[] = [];
  for (let pageNode = top.firstChild; pageNode; pageNode = pageNode.nextSibling) {
    if (pageNode.name !== 'Page' && pageNode.name !== 'Spread') continue;
    const spread = pageNode.name === 'Spread';
    // Error recovery can wrap stray lines in a page that has no page line
    // (no marker); that is no page of the script.
    if (!text.startsWith(spread ? '##' : '#', pageNode.from)) continue;
    const page: ScriptPage = { number, spread, panels: [] };
    number += spread ? 2 : 1;
    for (let panelNode = pageNode.firstChild; panelNode; panelNode = panelNode.nextSibling) {
      if (panelNode.name !== 'Panel') continue;
      const panel: ScriptPanel = { number: page.panels.length + 1, lines: [] };
      for (let lineNode = panelNode.firstChild; lineNode; lineNode = lineNode.nextSibling) {
        if (lineNode.name !== 'Line') continue;
        const line = scriptLine(lineNode, text, carry);
        if (line) panel.lines.push(line);
      }
      page.panels.push(panel);
    }
    pages.push(page);
  }
  return { pages };
}

export function parseScript(text: string): ScriptDocument {
  return scriptDocumentFromTree(scriptParser.parse(text), text);
}

export function emptyStats(): DocumentStats {
  return { pages: 0, spreads: 0, panels: 0, balloons: 0, sfx: 0, notes: 0, words: 0, speakers: [], complete: true };
}

const WORD = /[\p{L}\p{N}]/u;

/** Pieces between runs of spaces that hold a letter or a number. */
export function countWords(text: string): number {
  let count = 0;
  for (const piece of text.split(/[\s\uFEFF]+/u)) if (WORD.test(piece)) count++;
  return count;
}

export function computeStats(doc: ScriptDocument, complete = true): DocumentStats {
  const stats = emptyStats();
  stats.complete = complete;
  const speakers = new Map<string, number>();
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
          stats.words += countWords(line.lines.map((runs) => runs.map((r) => r.text).join('')).join('\n'));
          if (line.origin !== '') speakers.set(line.origin, (speakers.get(line.origin) ?? 0) + 1);
        }
      }
    }
  }
  stats.speakers = [...speakers]
    .map(([origin, lines]) => ({ origin, lines }))
    .sort((a, b) => b.lines - a.lines || compareNames(a.origin, b.origin));
  return stats;
}
