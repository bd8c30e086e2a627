// Exports a script file in every publisher layout, as the editor's export
// does, for checking the documents outside the program:
//   node export-docx.mjs <script> <out folder> [translator credit]
// writes "<format id>.docx" for each format into the folder, and
// "layouts.json": each format's paragraphs as the document shows them (TAB
// kept, characters that XML forbids left out).
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { xmlSafe } from '../src/export/docxBytes';
import { exportDocx, layoutScript, type ExportOptions } from '../src/export/exportDocx';
import { EXPORT_FORMATS } from '../src/export/formats';

async function main(): Promise<void> {
  const [scriptPath, outDir, credit = ''] = process.argv.slice(2);
  if (!scriptPath || !outDir) throw new Error('usage: export-docx <script> <out folder> [translator credit]');
  const text = readFileSync(scriptPath, 'utf8');
  const options: ExportOptions = { translatorCredit: credit, includeNotes: true };
  mkdirSync(outDir, { recursive: true });
  const layouts: Record<string, string[]> = {};
  for (const format of EXPORT_FORMATS) {
    const target = join(outDir, `${format.id}.docx`);
    const result = await exportDocx({
      text,
      format,
      title: `${format.id}.quibbet`,
      options,
      files: {
        pickExportPath: async () => target,
        writeBinaryFile: async (path, bytes) => writeFileSync(path, bytes),
      },
    });
    if (result.status !== 'saved') throw new Error(`${format.id}: not saved`);
    layouts[format.id] = layoutScript(text, format, options).paragraphs.map((p) => xmlSafe(p.runs.map((r) => r.text).join('')));
  }
  writeFileSync(join(outDir, 'layouts.json'), JSON.stringify(layouts, null, 2) + '\n');
}

main().catch((error: unknown) => {
  console.error(error);
  process.exit(1);
});
