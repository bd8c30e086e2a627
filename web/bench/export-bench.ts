// Speed figures of the DOCX export on a whole volume: run with `npm run bench:export`.
// Each layout is measured in its stages: parsing the script, the layout's
// build, the conversion into the docx package's objects and the package's
// own packing; then the whole export as the editor runs it, the save dialog
// answered at once and the write left out.
import { performance } from 'node:perf_hooks';
import { Packer } from 'docx';
import { parseScript } from '../src/document/scriptDocument';
import { EXPORT_FORMATS, type ExportFormat } from '../src/export/formats';
import { docxDocument } from '../src/export/docxBytes';
import { exportDocx } from '../src/export/exportDocx';
import { buildScript } from './volume';

const PAGES = 2000;
const files = { pickExportPath: async () => 'volume.docx', writeBinaryFile: async () => {} };

function median(samples: number[]): number {
  const sorted = [...samples].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

/** The median of `runs` timed runs. */
async function time(runs: number, run: () => unknown): Promise<number> {
  const samples: number[] = [];
  for (let i = 0; i < runs; i++) {
    const start = performance.now();
    await run();
    samples.push(performance.now() - start);
  }
  return median(samples);
}

const ms = (t: number) => `${t.toFixed(0).padStart(6)} ms`;
const verdict = (ratio: number, goal: number) => `${ratio.toFixed(3)}x (goal <= ${goal}x: ${ratio <= goal ? 'met' : 'MISSED'})`;

async function exportOnce(text: string, format: ExportFormat): Promise<void> {
  await exportDocx({ text, format, files, title: 'volume.quibbet' });
}

async function main(): Promise<void> {
  // Every stage runs on a small volume first, so the engine has compiled it.
  const warmUp = buildScript(40);
  for (const format of EXPORT_FORMATS) await exportOnce(warmUp, format);

  const text = buildScript(PAGES);
  const lines = text.split('\n').length - 1;
  console.log(`script: ${PAGES} pages, ${lines} lines, ${(new TextEncoder().encode(text).length / 1e6).toFixed(2)} MB`);
  const parse = await time(3, () => parseScript(text));
  console.log(`parse ${ms(parse)}`);
  const doc = parseScript(text);

  for (const format of EXPORT_FORMATS) {
    const layout = format.build(doc);
    const build = await time(5, () => format.build(doc));
    const convert = await time(3, () => docxDocument(layout));
    const documents = [docxDocument(layout), docxDocument(layout)];
    const pack = await time(2, () => Packer.pack(documents.pop()!, 'uint8array'));
    const whole = await time(2, () => exportOnce(text, format));
    const size = (await Packer.pack(docxDocument(layout), 'uint8array')).length;
    console.log(
      `\n${format.label}: ${layout.paragraphs.length} paragraphs, ${(size / 1e6).toFixed(2)} MB` +
        `\n  build ${ms(build)}   conversion ${ms(convert)}   packing ${ms(pack)}   whole export ${ms(whole)}` +
        `\n  build + conversion against packing:   ${verdict((build + convert) / pack, 0.25)}` +
        `\n  whole export against parse + packing: ${verdict(whole / (parse + pack), 1.3)}`,
    );
  }
}

main().catch((error: unknown) => {
  console.error(error);
  process.exit(1);
});
