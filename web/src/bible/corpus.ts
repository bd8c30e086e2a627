// The search units of a series: each volume's script cut into blocks, the
// series-wide search over them and the roster of Origin and Style names.
// Everything here works on texts handed in; reading the files is the store's.
import { parseScript, type ScriptDocument, type TextRun } from '../document/scriptDocument';
import { compileSearchPattern, type FindQuery } from '../find/find';
import { compareNames } from '../language/lineIndex';

export type BlockKind = 'text' | 'sfx' | 'note' | 'source';

export interface CorpusBlock {
  page: number;
  /** The panel's position in its page, from 1. */
  panel: number;
  /** Text and sound-effect lines within the panel, from 1; null for notes and orphan sources. */
  line: number | null;
  kind: BlockKind;
  speaker: string;
  style: string;
  content: string;
  sources: string[];
  sfxSound: string;
}

export interface VolumeCorpus {
  path: string;
  doc: ScriptDocument;
  blocks: CorpusBlock[];
}

export type SearchQuery = Pick<FindQuery, 'text' | 'regex' | 'caseSensitive'>;

export type SearchSide = 'translation' | 'source';

export interface SearchFilter {
  side: 'both' | SearchSide;
  kinds: BlockKind[];
  speaker: string;
}

export interface SearchHit {
  volume: string;
  block: CorpusBlock;
  side: SearchSide;
  /** The whole searched text in which the match lies. */
  text: string;
  from: number;
  to: number;
}

export interface SearchResult {
  hits: SearchHit[];
  capped: boolean;
  error: string | null;
}

export interface RosterEntry {
  name: string;
  count: number;
}

export interface Roster {
  origins: RosterEntry[];
  styles: RosterEntry[];
}

export const SEARCH_CAP = 5000;

export const defaultSearchFilter = (): SearchFilter => ({ side: 'both', kinds: [], speaker: '' });

/** A text line's runs without emphasis markers, its lines joined by line feeds. */
function plainText(lines: readonly (readonly TextRun[])[]): string {
  let out = '';
  for (let i = 0; i < lines.length; i++) {
    if (i > 0) out += '\n';
    const runs = lines[i];
    for (let k = 0; k < runs.length; k++) out += runs[k].text;
  }
  return out;
}

/** A block in one object shape, so every block shares one hidden class. */
function newBlock(page: number, panel: number, line: number | null, kind: BlockKind, content: string): CorpusBlock {
  return { page, panel, line, kind, speaker: '', style: '', content, sources: [], sfxSound: '' };
}

/** The blocks of a script model, in document order. */
export function corpusBlocks(doc: ScriptDocument): CorpusBlock[] {
  const blocks: CorpusBlock[] = [];
  for (const page of doc.pages) {
    const panels = page.panels;
    for (let index = 0; index < panels.length; index++) {
      const position = index + 1;
      let counter = 0;
      let open: CorpusBlock | null = null;
      let orphan: CorpusBlock | null = null;
      for (const line of panels[index].lines) {
        switch (line.kind) {
          case 'text': {
            const b = newBlock(page.number, position, ++counter, 'text', plainText(line.lines));
            b.speaker = line.origin;
            b.style = line.style;
            blocks.push(b);
            open = b;
            orphan = null;
            break;
          }
          case 'sfx': {
            const b = newBlock(page.number, position, ++counter, 'sfx', line.translation);
            b.sfxSound = line.origin ?? '';
            blocks.push(b);
            open = b;
            orphan = null;
            break;
          }
          case 'note':
            blocks.push(newBlock(page.number, position, null, 'note', line.text));
            open = null;
            orphan = null;
            break;
          case 'source':
            if (open) {
              open.sources.push(line.text);
            } else {
              if (!orphan) {
                orphan = newBlock(page.number, position, null, 'source', '');
                blocks.push(orphan);
              }
              orphan.sources.push(line.text);
            }
            break;
        }
      }
    }
  }
  return blocks;
}

/** Parses the text as it is: the caller has already decoded the file. */
export function buildVolumeCorpus(path: string, text: string): VolumeCorpus {
  const doc = parseScript(text);
  return { path, doc, blocks: corpusBlocks(doc) };
}

const joinedTexts = new WeakMap<VolumeCorpus, string>();

/** Every searched text of the volume joined by line feeds; made once per corpus. */
function searchableText(volume: VolumeCorpus): string {
  let joined = joinedTexts.get(volume);
  if (joined === undefined) {
    const parts: string[] = [];
    for (const block of volume.blocks) {
      if (block.content !== '') parts.push(block.content);
      if (block.sfxSound !== '') parts.push(block.sfxSound);
      for (const source of block.sources) parts.push(source);
    }
    joined = parts.join('\n');
    joinedTexts.set(volume, joined);
  }
  return joined;
}

/** Every volume's matches in order, stopping at `cap` hits. */
export function searchCorpus(
  volumes: readonly VolumeCorpus[],
  query: SearchQuery,
  filter: SearchFilter = defaultSearchFilter(),
  cap: number = SEARCH_CAP,
): SearchResult {
  if (query.text === '') return { hits: [], capped: false, error: null };
  const { re, error } = compileSearchPattern(query);
  if (!re) return { hits: [], capped: false, error: error ?? 'Invalid pattern' };
  const sides: SearchSide[] = filter.side === 'both' ? ['translation', 'source'] : [filter.side];
  const hits: SearchHit[] = [];
  // Answers false when the cap stopped the search.
  const scan = (volume: string, block: CorpusBlock, side: SearchSide, text: string): boolean => {
    re.lastIndex = 0;
    for (let m = re.exec(text); m; m = re.exec(text)) {
      const from = m.index;
      const to = from + m[0].length;
      if (to === from) {
        // An empty match is no hit; go on one position further.
        re.lastIndex = from + 1;
        if (re.lastIndex > text.length) break;
        continue;
      }
      if (hits.length >= cap) return false;
      hits.push({ volume, block, side, text, from, to });
    }
    return true;
  };
  for (const volume of volumes) {
    // A literal found in one text is found in all of them joined, so a
    // volume whose joined texts lack it is passed over in one scan.
    if (!query.regex) {
      re.lastIndex = 0;
      if (!re.test(searchableText(volume))) continue;
    }
    for (const block of volume.blocks) {
      if (filter.kinds.length > 0 && !filter.kinds.includes(block.kind)) continue;
      if (filter.speaker !== '' && filter.speaker !== block.speaker) continue;
      for (const side of sides) {
        if (side === 'translation') {
          if (block.content !== '' && !scan(volume.path, block, side, block.content)) return { hits, capped: true, error: null };
        } else {
          if (block.sfxSound !== '' && !scan(volume.path, block, side, block.sfxSound)) return { hits, capped: true, error: null };
          for (const source of block.sources) {
            if (!scan(volume.path, block, side, source)) return { hits, capped: true, error: null };
          }
        }
      }
    }
  }
  return { hits, capped: false, error: null };
}

const byCountThenName = (a: RosterEntry, b: RosterEntry): number => b.count - a.count || compareNames(a.name, b.name);

/** The Origin and Style names of every text block, most used first. */
export function seriesRoster(volumes: readonly VolumeCorpus[]): Roster {
  const origins = new Map<string, number>();
  const styles = new Map<string, number>();
  for (const volume of volumes) {
    for (const block of volume.blocks) {
      if (block.kind !== 'text') continue;
      if (block.speaker !== '') origins.set(block.speaker, (origins.get(block.speaker) ?? 0) + 1);
      if (block.style !== '') styles.set(block.style, (styles.get(block.style) ?? 0) + 1);
    }
  }
  const list = (counts: Map<string, number>): RosterEntry[] =>
    [...counts].map(([name, count]) => ({ name, count })).sort(byCountThenName);
  return { origins: list(origins), styles: list(styles) };
}
