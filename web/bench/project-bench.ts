// Speed figures of the page project: reading order, loading, writing and
// pairing. Run with `npm run bench:project`. Each figure is printed beside
// plain JSON.stringify and JSON.parse of the same data.
import { performance } from 'node:perf_hooks';
import { mkdtempSync, openSync, writeSync, fsyncSync, closeSync, renameSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { scriptParser } from '../src/language/parser';
import {
  absolutizeImages,
  newProject,
  parseProject,
  relativizeImages,
  serializeProject,
  type PageProject,
  type ProjectPage,
  type Rect,
} from '../src/project/project';
import { computeOrder, panelGroups } from '../src/project/readingOrder';
import { layOutScript, pairBoxesWithLines, scriptPages } from '../src/project/correspondence';
import { ProjectSession } from '../src/project/session';

function random(seed: number): () => number {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 0x100000000;
  };
}

/** A page of a grid of panels with text boxes and labels scattered inside them. */
function makePage(rnd: () => number, index: number, panels: number, texts: number, labels: number): ProjectPage {
  const width = 1600;
  const height = 2400;
  const columns = 2;
  const rows = Math.ceil(panels / columns);
  const cellW = width / columns;
  const cellH = height / rows;
  const panelRects: Rect[] = [];
  for (let i = 0; i < panels; i++) {
    const x = (i % columns) * cellW;
    const y = Math.floor(i / columns) * cellH;
    panelRects.push([x + 8, y + 8, x + cellW - 8, y + cellH - 8]);
  }
  const inside = (r: Rect, w: number, h: number): Rect => {
    const x = r[0] + rnd() * Math.max(1, r[2] - r[0] - w);
    const y = r[1] + rnd() * Math.max(1, r[3] - r[1] - h);
    return [Math.round(x * 10) / 10, Math.round(y * 10) / 10, Math.round((x + w) * 10) / 10, Math.round((y + h) * 10) / 10];
  };
  return {
    id: `page-${index}-0000-0000-0000-000000000000`,
    image: `/home/u/Manga/Volume 1 Page Images/page-${String(index + 1).padStart(4, '0')}.png`,
    width,
    height,
    spread: false,
    detect: { threshold: 0.6, checkpoint: 'panel-text-rtdetr-v2', at: '2026-01-02T03:04:05.678Z' },
    panels: panelRects.map((rect, i) => ({ id: `panel-${index}-${i}-0000-0000-000000000000`, rect, source: 'detected', score: 0.9123 })),
    texts: Array.from({ length: texts }, (_, i) => ({
      id: `text-${index}-${i}-0000-0000-000000000000`,
      rect: inside(panelRects[i % panels], 60 + rnd() * 80, 120 + rnd() * 160),
      source: 'detected' as const,
      score: 0.8765,
      ocrText: 'そんなことはないよ、きっと大丈夫だから',
    })),
    sfx: Array.from({ length: labels }, (_, i) => {
      const r = panelRects[(i * 7) % panels];
      return { id: `sfx-${index}-${i}-0000-0000-000000000000`, x: (r[0] + r[2]) / 2, y: (r[1] + r[3]) / 2 };
    }),
    order: { panels: [], texts: [] },
    manualOrder: { panels: false, texts: false },
  };
}

function time(runs: number, f: () => void): { median: number; p95: number } {
  for (let i = 0; i < Math.min(5, runs); i++) f();
  const samples: number[] = [];
  for (let i = 0; i < runs; i++) {
    const t = performance.now();
    f();
    samples.push(performance.now() - t);
  }
  samples.sort((a, b) => a - b);
  return { median: samples[Math.floor(runs / 2)], p95: samples[Math.floor(runs * 0.95)] };
}

const ms = (v: number) => `${v.toFixed(2)} ms`;
const line = (name: string, t: { median: number; p95: number }, budget: string, anchor: string) =>
  console.log(`${name.padEnd(46)} median ${ms(t.median).padStart(10)}  p95 ${ms(t.p95).padStart(10)}  (${budget}; ${anchor})`);

// ------------------------------------------------------------------ one busy page
{
  const page = makePage(random(1), 0, 40, 200, 20);
  const t = time(50, () => computeOrder(page));
  const json = time(50, () => JSON.parse(JSON.stringify(page)));
  line('computeOrder, 200 texts, 40 panels, 20 labels', t, 'budget 5 ms', `JSON round trip of the page ${ms(json.median)}`);
}

// ------------------------------------------------------------------ a volume
const rnd = random(2);
const pages = Array.from({ length: 200 }, (_, i) => makePage(rnd, i, 6, 30, 0));
const built: PageProject = { ...newProject(), pages: pages.map((p) => ({ ...p, order: computeOrder(p) })) };
// Ids and texts as a window holds them: read from a sidecar.
const volume = parseProject(serializeProject(built));
const folder = '/home/u/Manga';
const sidecar = serializeProject(relativizeImages(volume, folder));
console.log(`sidecar of 200 pages x 30 boxes: ${(sidecar.length / 1e6).toFixed(2)} MB`);

{
  const t = time(20, () => {
    const session = new ProjectSession();
    session.adopt(absolutizeImages(parseProject(sidecar), folder));
  });
  const json = time(20, () => JSON.parse(sidecar));
  line('load: parse, make whole, normalise orders', t, 'budget 150 ms', `JSON.parse ${ms(json.median)}`);
}

{
  const dir = mkdtempSync(join(tmpdir(), 'quibbet-bench-'));
  const target = join(dir, 'Volume 1.quibbet-project');
  let counter = 0;
  // The back end's atomic write: temporary file, flush to disk, rename.
  const writeAtomically = (text: string) => {
    const tmp = join(dir, `.Volume 1.quibbet-project.tmp.${process.pid}.${counter++}`);
    const fd = openSync(tmp, 'w');
    writeSync(fd, text);
    fsyncSync(fd);
    closeSync(fd);
    renameSync(tmp, target);
  };
  const blocking = time(20, () => serializeProject(relativizeImages(volume, folder)));
  const whole = time(20, () => writeAtomically(serializeProject(relativizeImages(volume, folder))));
  const json = time(20, () => JSON.stringify(volume, null, 2));
  line('write: serialise (blocks the page)', blocking, 'budget 80 ms', `JSON.stringify ${ms(json.median)}`);
  line('write: serialise and atomic write', whole, 'budget 300 ms', 'the write through the back end adds its bridge hop');
  rmSync(dir, { recursive: true, force: true });
}

{
  const script = layOutScript(volume);
  const parse = time(20, () => scriptParser.parse(script));
  const tree = scriptParser.parse(script);
  const t = time(50, () => pairBoxesWithLines(tree, volume));
  const json = time(20, () => JSON.parse(JSON.stringify(volume)));
  console.log(`script of 200 pages: ${(script.length / 1e3).toFixed(0)} kB, parse ${ms(parse.median)}`);
  line('pairing on a parsed snapshot', t, 'budget 10 ms beyond the parse', `JSON round trip of the project ${ms(json.median)}`);
  const walk = time(50, () => scriptPages(tree));
  const groups = time(50, () => volume.pages.forEach(panelGroups));
  line('  of which: reading the script', walk, '', 'one cursor walk of the tree');
  line('  of which: panel groups of 200 pages', groups, '', 'one pass over the boxes');
}

