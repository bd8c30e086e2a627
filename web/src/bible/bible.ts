// The store behind a series window and the finder of a document window's
// series file.
import { decodeScriptText } from '../document/codec';
import { folderOf } from '../document/paths';
import {
  buildVolumeCorpus,
  searchCorpus,
  seriesRoster,
  type Roster,
  type SearchFilter,
  type SearchQuery,
  type SearchResult,
  type VolumeCorpus,
} from './corpus';
import {
  listVolumes,
  newSeriesFile,
  newTermId,
  parseSeriesFile,
  serializeSeriesFile,
  seriesFilePathIn,
  type CompletionKind,
  type SeriesCompletions,
  type SeriesFile,
  type SeriesFiles,
  type SeriesTerm,
  type TermStatus,
} from './seriesFile';

export interface MemberError {
  path: string;
  message: string;
}

export interface SeriesBibleOptions {
  now?: () => number;
}

export type TermFields = Partial<Pick<SeriesTerm, 'source' | 'reading' | 'rendering' | 'notes' | 'status'>>;

const messageOf = (err: unknown): string => (err instanceof Error ? err.message : String(err));

export class SeriesBible {
  private current: SeriesFile;
  private corpus: VolumeCorpus[] = [];
  private built: number | null = null;
  private errors: MemberError[] = [];
  private cache = new Map<string, { text: string; corpus: VolumeCorpus }>();
  private queue: Promise<unknown> = Promise.resolve();
  private lastRead: string | null = null;
  private readonly now: () => number;

  private constructor(
    private readonly files: SeriesFiles,
    readonly seriesFilePath: string,
    series: SeriesFile,
    options: SeriesBibleOptions,
  ) {
    this.current = series;
    this.now = options.now ?? Date.now;
  }

  static async open(files: SeriesFiles, seriesFilePath: string, options: SeriesBibleOptions = {}): Promise<SeriesBible> {
    const text = await files.readFile(seriesFilePath);
    let series: SeriesFile;
    try {
      series = parseSeriesFile(text);
    } catch (err) {
      throw new Error(`couldn't read ${seriesFilePath}: ${messageOf(err)}`);
    }
    return new SeriesBible(files, seriesFilePath, series, options);
  }

  static async create(files: SeriesFiles, folder: string, name: string, options: SeriesBibleOptions = {}): Promise<SeriesBible> {
    const path = seriesFilePathIn(folder);
    if (await files.exists(path)) throw new Error('a series file already exists at ' + path);
    const series = newSeriesFile(name);
    await files.writeFile(path, serializeSeriesFile(series));
    return new SeriesBible(files, path, series, options);
  }

  get root(): string {
    return folderOf(this.seriesFilePath);
  }
  get series(): SeriesFile {
    return this.current;
  }
  get volumes(): readonly VolumeCorpus[] {
    return this.corpus;
  }
  get builtAt(): number | null {
    return this.built;
  }
  get memberErrors(): readonly MemberError[] {
    return this.errors;
  }

  /**
   * Re-lists and re-reads the volumes. Each volume is decoded as the editor
   * decodes it, so a byte-order mark or CR LF breaks read as the editor shows
   * them. Not queued: the refresh that ends last wins.
   */
  async refreshCorpus(): Promise<void> {
    const paths = await listVolumes(this.files, this.seriesFilePath);
    const volumes: VolumeCorpus[] = [];
    const errors: MemberError[] = [];
    const cache = new Map<string, { text: string; corpus: VolumeCorpus }>();
    for (const path of paths) {
      let text: string;
      try {
        text = await this.files.readFile(path);
      } catch (err) {
        errors.push({ path, message: messageOf(err) });
        continue;
      }
      const cached = this.cache.get(path);
      const corpus = cached && cached.text === text ? cached.corpus : buildVolumeCorpus(path, decodeScriptText(text).text);
      cache.set(path, { text, corpus });
      volumes.push(corpus);
    }
    this.cache = cache;
    this.corpus = volumes;
    this.errors = errors;
    this.built = this.now();
  }

  /** The series file's text as the last reload read it; null before one, or when the file could not be read. */
  get seriesFileText(): string | null {
    return this.lastRead;
  }

  /** Reads the series file again; a failure keeps the current series. */
  reloadSeries(): Promise<void> {
    return this.enqueue(async () => {
      let text: string;
      try {
        text = await this.files.readFile(this.seriesFilePath);
      } catch (err) {
        this.lastRead = null;
        throw err;
      }
      this.lastRead = text;
      this.current = parseSeriesFile(text);
    });
  }

  addTerm(fields: TermFields = {}): Promise<SeriesTerm> {
    return this.change((series) => {
      const term: SeriesTerm = {
        id: newTermId(series.terms),
        source: fields.source ?? '',
        reading: fields.reading ?? '',
        rendering: fields.rendering ?? '',
        notes: fields.notes ?? '',
        status: fields.status ?? 'tentative',
      };
      return { next: { ...series, terms: [...series.terms, term] }, result: term };
    });
  }

  updateTerm(id: string, patch: TermFields): Promise<SeriesTerm> {
    return this.change((series) => {
      const at = series.terms.findIndex((t) => t.id === id);
      if (at < 0) throw new Error('no term with id ' + id);
      const term: SeriesTerm = { ...series.terms[at], ...definedFields(patch), id };
      const terms = [...series.terms];
      terms[at] = term;
      return { next: { ...series, terms }, result: term };
    });
  }

  deleteTerm(id: string): Promise<void> {
    return this.change((series) => {
      if (!series.terms.some((t) => t.id === id)) throw new Error('no term with id ' + id);
      return { next: { ...series, terms: series.terms.filter((t) => t.id !== id) }, result: undefined };
    });
  }

  toggleCompletion(kind: CompletionKind, name: string): Promise<void> {
    return this.change((series) => {
      const list = series.completions[kind];
      const next = list.includes(name) ? list.filter((n) => n !== name) : [...list, name];
      return { next: { ...series, completions: { ...series.completions, [kind]: next } }, result: undefined };
    });
  }

  setCompletions(completions: SeriesCompletions): Promise<void> {
    return this.change((series) => ({
      next: { ...series, completions: { origins: [...completions.origins], styles: [...completions.styles] } },
      result: undefined,
    }));
  }

  rename(name: string): Promise<void> {
    return this.change((series) => ({ next: { ...series, name }, result: undefined }));
  }

  search(query: SearchQuery, filter?: SearchFilter, cap?: number): SearchResult {
    return searchCorpus(this.corpus, query, filter, cap);
  }

  roster(): Roster {
    return seriesRoster(this.corpus);
  }

  /** A change computed from the series as it is when its turn comes; memory follows only a written file. */
  private change<T>(compute: (series: SeriesFile) => { next: SeriesFile; result: T }): Promise<T> {
    return this.enqueue(async () => {
      const { next, result } = compute(this.current);
      await this.files.writeFile(this.seriesFilePath, serializeSeriesFile(next));
      this.current = next;
      return result;
    });
  }

  private enqueue<T>(operation: () => Promise<T>): Promise<T> {
    const run = this.queue.then(operation, operation);
    this.queue = run.catch(() => undefined);
    return run;
  }
}

function definedFields(patch: TermFields): TermFields {
  const out: TermFields = {};
  if (patch.source !== undefined) out.source = patch.source;
  if (patch.reading !== undefined) out.reading = patch.reading;
  if (patch.rendering !== undefined) out.rendering = patch.rendering;
  if (patch.notes !== undefined) out.notes = patch.notes;
  if (patch.status !== undefined) out.status = patch.status as TermStatus;
  return out;
}

/** Finds the series file above a document window's script; a picked one wins. */
export class SeriesFinder {
  private picked: string | null = null;
  private discovered: string | null = null;
  private generation = 0;

  constructor(
    private readonly find: (scriptPath: string) => Promise<string | null>,
    private readonly onChange: () => void,
  ) {}

  get file(): string | null {
    return this.picked ?? this.discovered;
  }

  discover(scriptPath: string): Promise<void> {
    const generation = ++this.generation;
    return this.find(scriptPath).then(
      (found) => this.settle(generation, found),
      () => this.settle(generation, null),
    );
  }

  pick(seriesFilePath: string): void {
    this.picked = seriesFilePath;
    this.onChange();
  }

  documentChanged(): void {
    this.generation++;
    this.picked = null;
    this.discovered = null;
    this.onChange();
  }

  private settle(generation: number, found: string | null): void {
    if (generation !== this.generation) return;
    this.discovered = found;
    this.onChange();
  }
}
