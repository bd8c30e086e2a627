// The page project beside the generated volume, for the window benchmark's
// source pane: one page per script page (as many as asked), a panel box per
// script panel and a read text box or an SFX label per text or SFX line, so
// every box pairs with its line; small page images drawn to match.
import { deflateSync } from 'node:zlib';
import { serializeProject, type PageProject, type ProjectBox, type ProjectPage, type SfxLabel } from '../src/project/project';
import { computeOrder } from '../src/project/readingOrder';
import type { VolumePage } from './volume';

const PAGE_WIDTH = 400;
const PAGE_HEIGHT = 600;
const MARGIN = 8;

const id = (kind: string, n: number): string => `${kind}-00000000-0000-4000-8000-${n.toString(16).padStart(12, '0')}`;

export interface PaneImage {
  name: string;
  png: Uint8Array;
}

/** The sidecar text and the page images (named inside `imagesFolder`, relative to the script's folder). */
export function buildPaneProject(shapes: readonly VolumePage[], imagesFolder: string): { sidecar: string; images: PaneImage[] } {
  let counter = 0;
  const pages: ProjectPage[] = [];
  const images: PaneImage[] = [];
  shapes.forEach((shape, index) => {
    const width = shape.spread ? 2 * PAGE_WIDTH : PAGE_WIDTH;
    const band = PAGE_HEIGHT / shape.panels.length;
    const panels: ProjectBox[] = [];
    const texts: ProjectBox[] = [];
    const sfx: SfxLabel[] = [];
    shape.panels.forEach((counts, p) => {
      const top = p * band;
      panels.push({ id: id('panel', ++counter), rect: [MARGIN, top + MARGIN / 2, width - MARGIN, top + band - MARGIN / 2], source: 'detected', score: 0.9 });
      // Text boxes in a row across the band's upper half, labels across its lower half, read right to left.
      const slot = (width - 2 * MARGIN) / Math.max(1, counts.texts, counts.sfx);
      for (let k = 0; k < counts.texts; k++) {
        const x1 = width - MARGIN - k * slot - 4;
        texts.push({
          id: id('text', ++counter),
          rect: [x1 - slot + 8, top + MARGIN, x1, top + band / 2],
          source: 'detected',
          score: 0.8,
          ocrText: `原文${index + 1}-${p + 1}-${k + 1}`,
        });
      }
      for (let k = 0; k < counts.sfx; k++) sfx.push({ id: id('sfx', ++counter), x: width - MARGIN - (k + 0.5) * slot, y: top + 0.75 * band });
    });
    const name = `${imagesFolder}/page-${String(index + 1).padStart(4, '0')}.png`;
    const page: ProjectPage = {
      id: id('page', ++counter),
      image: name,
      width,
      height: PAGE_HEIGHT,
      spread: shape.spread,
      detect: { threshold: 0.6, checkpoint: 'bench', at: '2024-01-01T00:00:00.000Z' },
      panels,
      texts,
      sfx,
      order: { panels: [], texts: [] },
      manualOrder: { panels: false, texts: false },
    };
    pages.push({ ...page, order: computeOrder(page) });
    images.push({ name, png: pagePng(width, PAGE_HEIGHT, panels, texts) });
  });
  const project: PageProject = { version: 1, pages, origin: 'TL', pairingOverrides: [] };
  return { sidecar: serializeProject(project), images };
}

// ------------------------------------------------------------------ page images

/** A gray page: panel borders in ink, balloons in white on a light paper. */
function pagePng(width: number, height: number, panels: readonly ProjectBox[], texts: readonly ProjectBox[]): Uint8Array {
  const pixels = new Uint8Array(width * height).fill(232);
  const fill = (rect: readonly number[], value: number, inset = 0) => {
    const [x0, y0, x1, y1] = rect.map((v, i) => Math.round(i < 2 ? v + inset : v - inset));
    for (let y = Math.max(0, y0); y < Math.min(height, y1); y++) pixels.fill(value, y * width + Math.max(0, x0), y * width + Math.min(width, x1));
  };
  for (const panel of panels) {
    fill(panel.rect, 30);
    fill(panel.rect, 232, 3);
  }
  for (const box of texts) fill(box.rect, 255, 2);
  const rows = new Uint8Array((width + 1) * height);
  for (let y = 0; y < height; y++) rows.set(pixels.subarray(y * width, (y + 1) * width), y * (width + 1) + 1);
  const header = new Uint8Array(13);
  const view = new DataView(header.buffer);
  view.setUint32(0, width);
  view.setUint32(4, height);
  header.set([8, 0, 0, 0, 0], 8);
  return concat([
    new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(rows)),
    chunk('IEND', new Uint8Array()),
  ]);
}

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes: Uint8Array): number {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type: string, data: Uint8Array): Uint8Array {
  const body = concat([new TextEncoder().encode(type), data]);
  const out = new Uint8Array(12 + data.length);
  const view = new DataView(out.buffer);
  view.setUint32(0, data.length);
  out.set(body, 4);
  view.setUint32(8 + data.length, crc32(body));
  return out;
}

function concat(parts: readonly Uint8Array[]): Uint8Array {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}
