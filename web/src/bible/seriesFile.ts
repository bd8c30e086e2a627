// The series file "series.quibbet-series": its grammar, where it is found
// above a script, and the volumes below it.
import { stripBom } from '../document/codec';
import { folderOf, joinPath } from '../document/paths';

export const SERIES_FILE_NAME = 'series.quibbet-series';
export const SERIES_VERSION = 1;

export type TermStatus = 'tentative' | 'decided';

export interface SeriesTerm {
  id: string;
  source: string;
  reading: string;
  rendering: string;
  notes: string;
  status: TermStatus;
}

export type CompletionKind = 'origins' | 'styles';

export interface SeriesCompletions {
  origins: string[];
  styles: string[];
}

export interface SeriesFile {
  version: 1;
  name: string;
  terms: SeriesTerm[];
  completions: SeriesCompletions;
}

/** What the series functions need of the file service. */
export interface SeriesFiles {
  readFile(path: string): Promise<string>;
  writeFile(path: string, text: string): Promise<void>;
  exists(path: string): Promise<boolean>;
  listFilesRecursive(folder: string): Promise<string[]>;
}

const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

const textOr = (value: unknown, fallback = ''): string => (typeof value === 'string' ? value : fallback);

const texts = (value: unknown): string[] => (Array.isArray(value) ? value.filter((v): v is string => typeof v === 'string') : []);

/** The series in a file's text; members it does not know are dropped. */
export function parseSeriesFile(text: string): SeriesFile {
  let value: unknown;
  try {
    value = JSON.parse(stripBom(text));
  } catch (err) {
    throw new Error('series file is not valid JSON: ' + (err instanceof Error ? err.message : String(err)));
  }
  if (!isObject(value)) throw new Error('series file is not a JSON object');
  if (value.version !== SERIES_VERSION) {
    const shown = value.version === undefined ? 'undefined' : JSON.stringify(value.version);
    throw new Error(`unsupported series version ${shown} (this quibbet reads version ${SERIES_VERSION})`);
  }
  if (value.terms !== undefined && !Array.isArray(value.terms)) throw new Error('series file terms is not an array');
  const completions = isObject(value.completions) ? value.completions : {};
  const rawTerms: unknown[] = Array.isArray(value.terms) ? value.terms : [];
  const terms = rawTerms.map((raw, index): SeriesTerm => {
    const term = isObject(raw) ? raw : {};
    if (typeof term.id !== 'string' || typeof term.source !== 'string') {
      throw new Error(`series file term ${index} is missing id/source`);
    }
    return {
      id: term.id,
      source: term.source,
      reading: textOr(term.reading),
      rendering: textOr(term.rendering),
      notes: textOr(term.notes),
      status: term.status === 'decided' ? 'decided' : 'tentative',
    };
  });
  return {
    version: SERIES_VERSION,
    name: textOr(value.name),
    terms,
    completions: { origins: texts(completions.origins), styles: texts(completions.styles) },
  };
}

/** The whole file: members in their fixed order, two-space indents, one final line feed. */
export function serializeSeriesFile(series: SeriesFile): string {
  const ordered = {
    version: SERIES_VERSION,
    name: series.name,
    terms: series.terms.map((t) => ({
      id: t.id,
      source: t.source,
      reading: t.reading,
      rendering: t.rendering,
      notes: t.notes,
      status: t.status,
    })),
    completions: { origins: [...series.completions.origins], styles: [...series.completions.styles] },
  };
  return JSON.stringify(ordered, null, 2) + '\n';
}

export function newSeriesFile(name: string): SeriesFile {
  return { version: SERIES_VERSION, name, terms: [], completions: { origins: [], styles: [] } };
}

export const seriesFilePathIn = (folder: string): string => joinPath(folder, SERIES_FILE_NAME);

/** The nearest series file in the script's folder or any folder above it. */
export async function findSeriesFile(files: Pick<SeriesFiles, 'exists'>, scriptPath: string): Promise<string | null> {
  let folder = folderOf(scriptPath);
  for (;;) {
    const candidate = seriesFilePathIn(folder);
    if (await files.exists(candidate)) return candidate;
    const parent = folderOf(folder);
    if (parent === folder) return null;
    folder = parent;
  }
}

const naturalCollator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });

/** Natural order: digit runs by value, letters by base letter; equal paths keep their order. */
export const compareNatural = (a: string, b: string): number => naturalCollator.compare(a, b);

const SCRIPT_EXTENSION = /\.quibbet$/i;

/** Every script below the series folder, in natural order of the full paths. */
export async function listVolumes(files: Pick<SeriesFiles, 'listFilesRecursive'>, seriesFilePath: string): Promise<string[]> {
  const all = await files.listFilesRecursive(folderOf(seriesFilePath));
  return all.filter((path) => SCRIPT_EXTENSION.test(path)).sort(compareNatural);
}

/** A term id that no term of the series has yet. */
export function newTermId(existing: readonly SeriesTerm[], random: () => string = randomIdPart): string {
  for (;;) {
    const id = 'term-' + random();
    if (!existing.some((t) => t.id === id)) return id;
  }
}

function randomIdPart(): string {
  const uuid = globalThis.crypto?.randomUUID;
  if (typeof uuid === 'function') return uuid.call(globalThis.crypto);
  return Math.random().toString(36).slice(2) + Date.now().toString(36);
}
