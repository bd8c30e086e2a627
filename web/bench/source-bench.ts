// Speed figures of the source pane's own work: the reading sweep beyond
// inference (an instant client, 200 pages of 30 text boxes), hovering over
// 200 boxes, and the loupe and connector geometry of one frame.
// Run with `npm run bench:source`.
import { performance } from 'node:perf_hooks';
import type { DetectResponse, HealthReport, InferenceClient } from '../src/project/inference';
import { ProjectSession } from '../src/project/session';
import { SourceViewModel } from '../src/sourcePane/viewModel';
import { connectorPath, loupeFrame } from '../src/sourcePane/geometry';
import type { Rect } from '../src/project/project';

const PAGES = 200;
const BOXES = 30;

function detection(): DetectResponse {
  const texts = [];
  for (let i = 0; i < BOXES; i++) {
    const x = 100 + (i % 6) * 600;
    const y = 100 + Math.floor(i / 6) * 1100;
    texts.push({ rect: [x, y, x + 400, y + 700] as Rect, score: 0.9 });
  }
  return { width: 4000, height: 6000, panels: [{ rect: [0, 0, 4000, 3000], score: 0.9 }, { rect: [0, 3000, 4000, 6000], score: 0.9 }], texts };
}

const health: HealthReport = {
  service: 'quibbet-infer',
  version: 'bench',
  detector: { checkpoint: 'bench', device: 'cpu', classes: [], loaded: true },
  ocr: { model: 'bench', loaded: true },
  preprocess_variants: ['gray', 'gray-fixed', 'none'],
};

const instant: InferenceClient = {
  health: async () => health,
  detect: async () => detection(),
  ocr: async (_path, boxes) => boxes.map((_, i) => `テキスト${i}`),
};

async function sweepFigure(subscribers: number): Promise<number> {
  const session = new ProjectSession();
  session.loadFolder(Array.from({ length: PAGES }, (_, i) => `/vol/page-${String(i + 1).padStart(4, '0')}.jpg`));
  const vm = new SourceViewModel({ session, inference: instant });
  // Stands in for the pane's reactions: one read of the state per change.
  for (let i = 0; i < subscribers; i++) vm.subscribe((s) => void s.pageIndex);
  await vm.refreshHealth();
  const start = performance.now();
  await vm.sweep();
  const ms = performance.now() - start;
  vm.destroy();
  return ms / PAGES;
}

async function main(): Promise<void> {
  await sweepFigure(1); // warm-up
  console.log(`sweep, ${PAGES} pages of ${BOXES} boxes: ${(await sweepFigure(1)).toFixed(3)} ms a page (one subscriber)`);
  console.log(`sweep, ${PAGES} pages of ${BOXES} boxes: ${(await sweepFigure(8)).toFixed(3)} ms a page (eight subscribers)`);

  const session = new ProjectSession();
  session.loadFolder(['/vol/p.jpg']);
  const page = session.project.pages[0];
  const many: DetectResponse = { width: 4000, height: 6000, panels: [], texts: [] };
  for (let i = 0; i < 200; i++) many.texts.push({ rect: [(i % 20) * 200, Math.floor(i / 20) * 600, (i % 20) * 200 + 150, Math.floor(i / 20) * 600 + 500], score: 0.9 });
  session.applyDetection(page.id, many, { threshold: 0.6, checkpoint: 'bench' });
  const vm = new SourceViewModel({ session, inference: instant });
  let changes = 0;
  vm.subscribe(() => changes++);
  changes = 0;
  const moves = 20000;
  let t = performance.now();
  for (let i = 0; i < moves; i++) vm.hoverAt((i * 7) % 4000, ((i * 13) % 6000), 8);
  t = performance.now() - t;
  console.log(`hover over 200 boxes: ${((t / moves) * 1000).toFixed(2)} µs a move, ${changes} state changes for ${moves} moves`);

  const frames = 100000;
  t = performance.now();
  let sink = 0;
  for (let i = 0; i < frames; i++) {
    const geometry = loupeFrame([1200 + (i % 50), 800, 1600, 1300], { width: 4000, height: 6000 }, { left: 10, top: 80, width: 400 }, { left: 10, top: 80, width: 400, height: 600 });
    const c = connectorPath(geometry?.target ?? { left: 130, top: 160, width: 40, height: 50 }, { band: { top: 300, bottom: 320 }, window: { left: 430, top: 60, bottom: 900 } });
    sink += c?.endY ?? 0;
  }
  t = performance.now() - t;
  console.log(`loupe frame and connector: ${((t / frames) * 1000).toFixed(2)} µs a frame (${sink > 0 ? 'ok' : '-'})`);
}

void main();
