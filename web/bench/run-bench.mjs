// `npm run bench`: bundles the markup benchmark into a temporary folder
// (nothing is written into the checkout), runs it and removes the folder.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL, fileURLToPath } from 'node:url';
import { build } from 'vite';

const outDir = mkdtempSync(join(tmpdir(), 'quibbet-editor-bench-'));
try {
  await build({
    configFile: fileURLToPath(new URL('./vite.bench.config.ts', import.meta.url)),
    logLevel: 'warn',
    build: { outDir, emptyOutDir: true },
  });
  await import(pathToFileURL(join(outDir, 'editor-bench.mjs')).href);
} finally {
  rmSync(outDir, { recursive: true, force: true });
}
