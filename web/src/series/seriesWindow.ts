// The state and rules of the series window; SeriesWindow.svelte only draws
// them and forwards events.
import { errorMessage, type Notify } from '../dialogs/dialogs';
import { fileNameOf } from '../document/paths';
import type { DocumentHolder } from '../platform/commands';
import { SeriesBible, type MemberError } from '../bible/bible';
import {
  annotateVolumes,
  batchSummary,
  type BatchEntry,
  type BatchFiles,
  type BatchInference,
  type BatchProgress,
  type BatchRasterizer,
  type BatchResult,
} from './batch';
import type { BatchProjectKit } from './projectKit';
import {
  SEARCH_CAP,
  searchCorpus,
  seriesRoster,
  type CorpusBlock,
  type Roster,
  type SearchFilter,
  type SearchHit,
  type SearchResult,
  type VolumeCorpus,
} from '../bible/corpus';
import type { CompletionKind, SeriesFile, SeriesFiles, SeriesTerm } from '../bible/seriesFile';

export type SeriesWindowFiles = SeriesFiles & BatchFiles;

export interface SeriesWindowDeps {
  files: SeriesWindowFiles;
  windows: { openNew(request: { path: string }): Promise<void>; documentHolder?(path: string): Promise<DocumentHolder> };
  notify: Notify;
  seriesFilePath: string;
  inference: BatchInference;
  rasterizer: BatchRasterizer;
  project?: BatchProjectKit;
  now?: () => number;
}

export type SearchSideChoice = SearchFilter['side'];

export interface SearchState {
  text: string;
  regex: boolean;
  caseSensitive: boolean;
  side: SearchSideChoice;
  speaker: string;
}

export interface BatchState {
  confirming: boolean;
  progress: BatchProgress | null;
  results: BatchResult | null;
  passwords: string;
  running: boolean;
}

export type WindowView = 'opening' | 'error' | 'main';

export type TermField = 'source' | 'reading' | 'rendering' | 'notes' | 'status';

export interface SeriesWindowState {
  view: WindowView;
  loadError: string | null;
  series: SeriesFile | null;
  volumes: readonly VolumeCorpus[];
  builtAt: number | null;
  memberErrors: readonly MemberError[];
  /** Why the last reload of the series file failed; null once one succeeds. */
  seriesFileError: string | null;
  /** Advances each time the store's state is copied in, so controls show it even where it did not change. */
  storeRevision: number;
  search: SearchState;
  selectedTermId: string | null;
  batch: BatchState;
}

const SCRIPT_EXTENSION = /\.quibbet$/i;

export const volumeName = (path: string): string => fileNameOf(path).replace(SCRIPT_EXTENSION, '');

export const hitAddress = (block: CorpusBlock): string =>
  `${block.page}:${block.panel}` + (block.line !== null ? `:${block.line}` : '');

/** A hit's line: volume name, address, and the speaker when there is one. */
export const hitHeading = (hit: SearchHit): string =>
  `${volumeName(hit.volume)} · ${hitAddress(hit.block)}` + (hit.block.speaker !== '' ? ` · ${hit.block.speaker}` : '');

// What a hit shows of long texts: the match with some text each side, and
// the start of the other side's texts, so that one long block does not
// make every hit in it as long as the block.
const EXCERPT_CONTEXT = 80;
const EXCERPT_MATCH = 200;
const OTHER_TEXT = 200;
const OTHER_SOURCES = 3;
const CUT = '…';

export interface HitExcerpt {
  before: string;
  match: string;
  after: string;
}

// A cut at i that would split a surrogate pair goes before the pair.
function cutAt(text: string, i: number): number {
  const at = Math.max(0, Math.min(text.length, i));
  const code = text.charCodeAt(at);
  return at > 0 && code >= 0xdc00 && code <= 0xdfff && /[\ud800-\udbff]/.test(text[at - 1]) ? at - 1 : at;
}

/** The hit's match with up to a few dozen characters each side; "…" marks what is left out. */
export function hitExcerpt(hit: Pick<SearchHit, 'text' | 'from' | 'to'>): HitExcerpt {
  const { text, from, to } = hit;
  const start = cutAt(text, from - EXCERPT_CONTEXT);
  const matchEnd = Math.min(to, cutAt(text, from + EXCERPT_MATCH));
  const end = cutAt(text, to + EXCERPT_CONTEXT);
  return {
    before: (start > 0 ? CUT : '') + text.slice(start, from),
    match: text.slice(from, matchEnd) + (matchEnd < to ? CUT : ''),
    after: text.slice(to, end) + (end < text.length ? CUT : ''),
  };
}

/** The lines shown under a hit from its block's other side: the first few, each shortened. */
export function hitOtherLines(hit: SearchHit): string[] {
  const short = (text: string): string => {
    const end = cutAt(text, OTHER_TEXT);
    return end < text.length ? text.slice(0, end) + CUT : text;
  };
  if (hit.side === 'source') return hit.block.content === '' ? [] : [short(hit.block.content)];
  const sources = hit.block.sources;
  const shown = sources.slice(0, OTHER_SOURCES).map((source) => short('@ ' + source));
  return sources.length > OTHER_SOURCES ? [...shown, CUT] : shown;
}

const plural = (n: number, one: string, many: string): string => (n === 1 ? one : many);

/** The line under the search fields: the pattern's error, or the hit count for a non-empty query. */
export function hitCountText(query: string, result: SearchResult): string {
  if (result.error !== null) return result.error;
  if (query === '') return '';
  if (result.capped) return `${SEARCH_CAP}+ hits`;
  return `${result.hits.length} ${plural(result.hits.length, 'hit', 'hits')}`;
}

export function volumeCountText(count: number, builtAt: number | null): string {
  const base = `${count} ${plural(count, 'volume', 'volumes')}`;
  return builtAt === null ? base : `${base} · indexed ${new Date(builtAt).toLocaleTimeString()}`;
}

export function memberErrorsText(errors: readonly MemberError[]): string {
  if (errors.length === 0) return '';
  return `${errors.length} ${plural(errors.length, 'volume', 'volumes')} couldn't be read: ${errors.map((e) => fileNameOf(e.path)).join(', ')}`;
}

export const seriesFileErrorText = (message: string): string =>
  message === '' ? 'The series file is invalid.' : `The series file is invalid: ${message}`;

export function idleText(unannotated: number, total: number): string {
  return `${unannotated} of ${total} ${total === 1 ? 'volume has' : 'volumes have'} no @ source lines.`;
}

export const annotateButtonLabel = (unannotated: number): string =>
  `Annotate ${unannotated} ${plural(unannotated, 'volume', 'volumes')}…`;

export function progressText(progress: BatchProgress): string {
  const page = progress.page ? ` ${progress.page.done + 1}/${progress.page.total}` : '';
  return `Annotating ${volumeName(progress.path)} (${progress.volume + 1}/${progress.of}) — ${progress.phase}${page}`;
}

/** Why a volume of the batch is listed among its failures. */
export function reasonText(entry: BatchEntry): string {
  const outcome = entry.outcome;
  if (outcome.status === 'failed') return outcome.message;
  if (outcome.status !== 'skipped') return outcome.status;
  switch (outcome.reason) {
    case 'no-pdf':
      return 'no PDF next to the script';
    case 'ambiguous-pdf':
      return 'several PDFs, none name-matched';
    case 'encrypted-pdf':
      return 'locked PDF — no supplied password fit';
    default:
      return outcome.reason;
  }
}

export const batchFailures = (results: BatchResult | null): BatchEntry[] =>
  (results ?? []).filter(
    (e) => e.outcome.status === 'failed' || (e.outcome.status === 'skipped' && e.outcome.reason !== 'already-annotated'),
  );

export const isUnannotated = (volume: VolumeCorpus): boolean => volume.blocks.every((b) => b.sources.length === 0);

/** The box's lines, each trimmed, empty ones dropped. */
export const passwordsOf = (text: string): string[] =>
  text
    .split(/\r\n|\r|\n/)
    .map((line) => line.trim())
    .filter((line) => line !== '');

export const BATCH_FAILED_TITLE = 'Couldn\'t run the batch — is the inference service running?';

export class SeriesWindowModel {
  private store: SeriesBible | null = null;
  private current: SeriesWindowState;
  private readonly listeners = new Set<(state: SeriesWindowState) => void>();
  private cancel: AbortController | null = null;
  private destroyed = false;
  private shownRefreshFailure: string | null = null;
  // Derived values, kept until one of their inputs changes.
  private rosterMemo: { volumes: readonly VolumeCorpus[]; roster: Roster } | null = null;
  private searchMemo: { volumes: readonly VolumeCorpus[]; search: SearchState; result: SearchResult } | null = null;

  constructor(private readonly deps: SeriesWindowDeps) {
    this.current = {
      view: 'opening',
      loadError: null,
      series: null,
      volumes: [],
      builtAt: null,
      memberErrors: [],
      seriesFileError: null,
      storeRevision: 0,
      search: { text: '', regex: false, caseSensitive: false, side: 'both', speaker: '' },
      selectedTermId: null,
      batch: { confirming: false, progress: null, results: null, passwords: '', running: false },
    };
  }

  get state(): SeriesWindowState {
    return this.current;
  }

  subscribe(listener: (state: SeriesWindowState) => void): () => void {
    this.listeners.add(listener);
    listener(this.current);
    return () => this.listeners.delete(listener);
  }

  get roster(): Roster {
    const volumes = this.current.volumes;
    if (this.rosterMemo?.volumes !== volumes) this.rosterMemo = { volumes, roster: seriesRoster(volumes) };
    return this.rosterMemo.roster;
  }

  get searchResult(): SearchResult {
    const { volumes, search } = this.current;
    if (this.searchMemo?.volumes !== volumes || this.searchMemo.search !== search) {
      const result = searchCorpus(
        volumes,
        { text: search.text, regex: search.regex, caseSensitive: search.caseSensitive },
        { side: search.side, kinds: [], speaker: search.speaker },
        SEARCH_CAP,
      );
      this.searchMemo = { volumes, search, result };
    }
    return this.searchMemo.result;
  }

  get unannotated(): VolumeCorpus[] {
    return this.current.volumes.filter(isUnannotated);
  }

  get selectedTerm(): SeriesTerm | null {
    const id = this.current.selectedTermId;
    return this.current.series?.terms.find((t) => t.id === id) ?? null;
  }

  /** Opens the store, then reads the volumes. */
  async open(): Promise<void> {
    const { files, seriesFilePath, now } = this.deps;
    try {
      this.store = await SeriesBible.open(files, seriesFilePath, { now });
    } catch (err) {
      this.update({ view: 'error', loadError: errorMessage(err) || 'The series file could not be read.' });
      return;
    }
    this.update({ view: 'main' });
    this.copyStore();
    await this.action("Couldn't read the series' volumes.", (store) => store.refreshCorpus());
  }

  /**
   * The Refresh button, window focus and the end of a batch. Dismissing a
   * failure's dialog gives the window its focus back, so a refresh on focus
   * does not show a failure again while the series file is as it was when
   * that failure was shown.
   */
  refresh(cause: 'user' | 'focus' = 'user'): Promise<void> {
    // The failure with the file text it met, taken before a refresh that
    // follows (one focus may bring several) reads the file again.
    let failure: string | null = null;
    const failed = (err: unknown, store: SeriesBible): unknown => {
      failure = JSON.stringify([errorMessage(err), store.seriesFileText]);
      return err;
    };
    return this.action(
      "Couldn't refresh the series.",
      async (store) => {
        try {
          await store.reloadSeries();
        } catch (err) {
          this.update({ seriesFileError: errorMessage(err) });
          throw failed(err, store);
        }
        this.update({ seriesFileError: null });
        try {
          await store.refreshCorpus();
        } catch (err) {
          throw failed(err, store);
        }
        this.shownRefreshFailure = null;
      },
      () => {
        const shownAlready = cause === 'focus' && failure === this.shownRefreshFailure;
        this.shownRefreshFailure = failure;
        return !shownAlready;
      },
    );
  }

  addTerm(): Promise<void> {
    return this.action("Couldn't add the term.", async (store) => {
      const term = await store.addTerm();
      this.update({ selectedTermId: term.id });
    });
  }

  /** A committed change of one field of the selected term. */
  updateTerm(field: TermField, value: string): Promise<void> {
    const id = this.current.selectedTermId;
    if (id === null) return Promise.resolve();
    const patch = field === 'status' ? { status: value === 'decided' ? ('decided' as const) : ('tentative' as const) } : { [field]: value };
    return this.action("Couldn't save the term.", async (store) => {
      await store.updateTerm(id, patch);
    });
  }

  deleteTerm(): Promise<void> {
    const id = this.current.selectedTermId;
    if (id === null) return Promise.resolve();
    this.update({ selectedTermId: null });
    return this.action("Couldn't delete the term.", (store) => store.deleteTerm(id));
  }

  /** Selects the term, or deselects it when it was selected. */
  selectTerm(id: string): void {
    this.update({ selectedTermId: this.current.selectedTermId === id ? null : id });
  }

  toggleCompletion(kind: CompletionKind, name: string): Promise<void> {
    return this.action("Couldn't save the completion roster.", (store) => store.toggleCompletion(kind, name));
  }

  setSearch(patch: Partial<SearchState>): void {
    this.update({ search: { ...this.current.search, ...patch } });
  }

  /** Searches for the term's source, or its rendering when the source is empty. */
  showOccurrences(term: SeriesTerm): void {
    const text = term.source !== '' ? term.source : term.rendering;
    if (text === '') return;
    this.setSearch({ text, regex: false, side: 'both', speaker: '' });
  }

  openVolume(path: string): void {
    this.deps.windows.openNew({ path }).catch((err: unknown) => console.error('Failed to open volume:', err));
  }

  showBatchConfirmation(): void {
    this.updateBatch({ confirming: true });
  }

  hideBatchConfirmation(): void {
    this.updateBatch({ confirming: false });
  }

  setPasswords(text: string): void {
    this.updateBatch({ passwords: text });
  }

  cancelBatch(): void {
    this.cancel?.abort();
  }

  async startBatch(): Promise<void> {
    if (this.current.batch.running) return;
    const paths = this.unannotated.map((v) => v.path);
    const cancel = new AbortController();
    this.cancel = cancel;
    this.updateBatch({
      confirming: false,
      results: null,
      running: true,
      progress: { volume: 0, of: paths.length, path: paths[0] ?? '', phase: 'read' },
    });
    const { files, inference, rasterizer, project, windows } = this.deps;
    const documentHolder = windows.documentHolder ? (path: string) => windows.documentHolder!(path) : undefined;
    try {
      const results = await annotateVolumes({ files, inference, rasterizer, project, documentHolder }, paths, {
        pdfPasswords: passwordsOf(this.current.batch.passwords),
        signal: cancel.signal,
        onProgress: (progress) => this.updateBatch({ progress }),
      });
      this.updateBatch({ results });
    } catch (err) {
      void this.deps.notify({ title: BATCH_FAILED_TITLE, detail: errorMessage(err) });
    }
    if (this.cancel === cancel) this.cancel = null;
    this.updateBatch({ progress: null, running: false });
    await this.refresh();
  }

  summary(): string {
    const results = this.current.batch.results;
    return results === null ? '' : batchSummary(results);
  }

  destroy(): void {
    this.destroyed = true;
    this.cancel?.abort();
    this.listeners.clear();
  }

  /** Runs a store action; a failure is shown under its title (unless `show` says not); the store's fields are copied in every case. */
  private async action(
    title: string,
    run: (store: SeriesBible) => Promise<unknown>,
    show: () => boolean = () => true,
  ): Promise<void> {
    const store = this.store;
    if (!store) return;
    try {
      await run(store);
    } catch (err) {
      if (show()) void this.deps.notify({ title, detail: errorMessage(err) });
    }
    this.copyStore();
  }

  private copyStore(): void {
    const store = this.store;
    if (!store) return;
    this.update({
      series: store.series,
      volumes: store.volumes,
      builtAt: store.builtAt,
      memberErrors: store.memberErrors,
      storeRevision: this.current.storeRevision + 1,
    });
  }

  private updateBatch(patch: Partial<BatchState>): void {
    this.update({ batch: { ...this.current.batch, ...patch } });
  }

  private update(patch: Partial<SeriesWindowState>): void {
    if (this.destroyed) return;
    this.current = { ...this.current, ...patch };
    for (const listener of this.listeners) listener(this.current);
  }
}

/** What a series window is mounted with besides its series file path. */
export type SeriesServices = Omit<SeriesWindowDeps, 'seriesFilePath' | 'project' | 'now'> & {
  installMenuListener?: () => Promise<() => void>;
};
