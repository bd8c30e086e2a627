// `node bench/run-bench.mjs <name>` (the npm bench scripts): bundles the
// benchmarks into a temporary folder (nothing is written into the
// checkout), runs the one named and removes the folder.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL, fileURLToPath } from 'node:url';
import { build } from 'vite';

const name = process.argv[2] ?? 'editor-bench';
const outDir = mkdtempSync(join(tmpdir(), 'quibbet-editor-bench-'));
try {
  await build({
    configFile: fileURLToPath(new URL('./vite.bench.config.ts', import.meta.url)),
    logLevel: 'warn',
    build: { outDir, emptyOutDir: true },
  });
  await import(pathToFileURL(join(outDir, `${name}.mjs`)).href);
} finally {
  rmSync(outDir, { recursive: true, force: true });
}
