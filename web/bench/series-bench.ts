// Speed figures of the series corpus, search and batch. Run from web/:
//   npx vite build --config bench/vite.series-bench.config.ts --logLevel warn && node bench/dist/series/series-bench.mjs
// (BENCH=batch runs only the batch; REQUEST_MS sets the stand-in service's time per request.)
import { performance } from 'node:perf_hooks';
import { parseScript } from '../src/document/scriptDocument';
import { decodeScriptText } from '../src/document/codec';
import { SeriesBible } from '../src/bible/bible';
import { annotateVolumes } from '../src/series/batch';
import type { SeriesFiles } from '../src/bible/seriesFile';

const VOLUMES = 30;
const LINES = 2000;

function random(seed: number): () => number {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 0x100000000;
  };
}

const WORDS = 'the a you we never door light night wait what there here look run hold back station train rain quiet sorry maybe sword'.split(' ');
const ORIGINS = ['Mika', 'Osric', 'Pell', 'Nell', 'Big Guy', 'Narration', 'Sign'];

/** A volume of about `LINES` lines: pages, panels, text lines with source lines, sound effects and notes. */
function buildVolume(seed: number): string {
  const rnd = random(seed);
  const pick = <T>(list: readonly T[]): T => list[Math.floor(rnd() * list.length)];
  const sentence = () => Array.from({ length: 3 + Math.floor(rnd() * 8) }, () => pick(WORDS)).join(' ');
  const out: string[] = [];
  let page = 1;
  while (out.length < LINES) {
    out.push(`# Page ${page++}`);
    for (let p = 0; p < 5 && out.length < LINES; p++) {
      out.push('\t-');
      for (let l = 0; l < 4; l++) {
        const r = rnd();
        if (r < 0.7) {
          out.push(`\t\t${pick(ORIGINS)}: ${sentence()}`);
          if (rnd() < 0.5) out.push(`\t\t@ ${sentence()}`);
        } else if (r < 0.85) out.push(`\t\t* BAM (${pick(WORDS)})`);
        else out.push(`\t\t! ${sentence()}`);
      }
    }
  }
  return out.slice(0, LINES).join('\n') + '\n';
}

function median(times: number[]): number {
  const sorted = [...times].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

async function time(runs: number, fn: () => unknown | Promise<unknown>): Promise<number> {
  const times: number[] = [];
  for (let i = 0; i < runs; i++) {
    const start = performance.now();
    await fn();
    times.push(performance.now() - start);
  }
  return median(times);
}

const texts = new Map<string, string>();
texts.set('/S/series.quibbet-series', '{"version":1}');
for (let v = 1; v <= VOLUMES; v++) texts.set(`/S/Vol ${v}/Vol ${v}.quibbet`, buildVolume(v));
const files: SeriesFiles = {
  readFile: async (path) => texts.get(path)!,
  writeFile: async () => {},
  exists: async (path) => texts.has(path),
  listFilesRecursive: async () => [...texts.keys()],
};
const volumeTexts = [...texts].filter(([p]) => p.endsWith('.quibbet')).map(([, t]) => t);

const f = (ms: number) => ms.toFixed(1).padStart(7) + ' ms';
const line = (label: string, value: string, anchor: string) => console.log(`${label.padEnd(44)} ${value.padStart(12)}   ${anchor}`);

async function main(): Promise<void> {
  // Like a refresh, the anchor keeps what it parsed.
  const parseAll = await time(5, () => volumeTexts.map((t) => parseScript(decodeScriptText(t).text)));
  const first = await time(5, async () => {
    const store = await SeriesBible.open(files, '/S/series.quibbet-series');
    await store.refreshCorpus();
  });
  const store = await SeriesBible.open(files, '/S/series.quibbet-series');
  await store.refreshCorpus();
  const unchanged = await time(9, () => store.refreshCorpus());

  console.log(`Series corpus: ${VOLUMES} volumes of ${LINES} lines, ${store.volumes.reduce((n, v) => n + v.blocks.length, 0)} blocks`);
  line('parse every volume', f(parseAll), 'anchor');
  line('first corpus refresh', f(first), `${(first / parseAll).toFixed(2)}x parse (goal <= 1.2x)`);
  line('refresh with nothing changed', f(unchanged), `${(unchanged / first).toFixed(3)}x first refresh (goal <= 0.1x)`);

  const joined = store.volumes.flatMap((v) => v.blocks.flatMap((b) => [b.content, b.sfxSound, ...b.sources])).join('\n');
  const scan = await time(21, () => {
    const re = /zyxwv/gi;
    let n = 0;
    while (re.exec(joined)) n++;
    return n;
  });
  const q = (text: string) => ({ text, regex: false, caseSensitive: false });
  // Each keystroke of the query searches again in full.
  const keystroke = await time(21, () => store.search(q('zyxwv')));
  const common = await time(21, () => store.search(q('the')));
  const commonResult = store.search(q('the'));
  line('regex scan over the joined texts', f(scan), 'anchor');
  line('search per keystroke, literal without hits', f(keystroke), `${(keystroke / scan).toFixed(2)}x scan (goal <= 5x)`);
  line(`common word (${commonResult.hits.length} hits, capped ${commonResult.capped})`, f(common), 'goal < 10 ms');
}

/**
 * The batch against a bare loop of detection and OCR over the same pages,
 * with a stand-in inference service that takes a fixed time per request:
 * what is measured is the batch's own cost per page (project updates,
 * pairing, sidecar and script writes) next to the requests it makes.
 */
async function batchBench(): Promise<void> {
  const PAGES = 40;
  const REQUEST_MS = Number(process.env.REQUEST_MS ?? 15);
  const busy = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));
  const boxes = (page: number) =>
    Array.from({ length: 8 }, (_, i) => ({ rect: [10 + i * 100, 10 + page, 90 + i * 100, 200 + page] as [number, number, number, number], score: 0.9 }));
  const inference = {
    health: async () => ({ service: 'quibbet-infer', version: '1', detector: { checkpoint: 'bench' }, ocr: {}, preprocess_variants: [] }),
    detect: async (path: string) => {
      await busy(REQUEST_MS);
      const page = Number(/(\d+)\.png$/.exec(path)![1]);
      return { width: 1000, height: 1400, panels: [{ rect: [0, 0, 1000, 1400] as [number, number, number, number], score: 0.9 }], texts: boxes(page) };
    },
    ocr: async (_path: string, rects: unknown[]) => {
      await busy(REQUEST_MS);
      return rects.map((_, i) => `reading ${i}`);
    },
  };
  const images = Array.from({ length: PAGES }, (_, i) => `/B/v Page Images/page-${String(i + 1).padStart(4, '0')}.png`);
  const script = Array.from({ length: PAGES }, (_, p) => `# ${p + 1}\n\t-\n` + Array.from({ length: 8 }, (_, i) => `\t\tA: line ${i}\n`).join('')).join('');
  const store = new Map<string, string>([['/B/v.quibbet', script], ['/B/v.pdf', '']]);
  const batchFiles = {
    readFile: async (path: string) => store.get(path)!,
    writeFile: async (path: string, text: string) => void store.set(path, text),
    exists: async (path: string) => store.has(path),
    listDirectory: async () => [...store.keys()].filter((p) => p.lastIndexOf('/') === 2),
  };
  const rasterizer = { rasterize: async () => images };

  const runBatch = () =>
    annotateVolumes({ files: batchFiles, inference, rasterizer }, ['/B/v.quibbet'], {
      pdfPasswords: [],
      signal: { aborted: false },
      onProgress: () => {},
    });
  // One run first, so both are measured warm.
  await runBatch();
  store.set('/B/v.quibbet', script);
  store.delete('/B/v.quibbet-project');

  let start = performance.now();
  for (const image of images) {
    const detection = await inference.detect(image);
    await inference.ocr(image, detection.texts.map((t) => t.rect));
  }
  const bare = performance.now() - start;

  start = performance.now();
  const result = await runBatch();
  const batch = performance.now() - start;
  const outcome = result[0].outcome;
  const pps = (ms: number) => `${((PAGES * 1000) / ms).toFixed(1)} pages/s`;
  console.log(`Batch: ${PAGES} pages of 8 text boxes, stand-in requests of ${REQUEST_MS} ms (${outcome.status}${outcome.status === 'annotated' ? `, ${outcome.added} lines` : ''})`);
  line('bare detect + OCR loop', pps(bare), 'anchor');
  line('annotateVolumes', pps(batch), `${(bare / batch).toFixed(2)}x the bare loop (goal >= 0.9x)`);
}

if (process.env.BENCH === "batch") void batchBench();
else void main().then(batchBench);
