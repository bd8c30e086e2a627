import { defineConfig } from 'vite';
import { buildScript } from './volume';

// The bare CodeMirror page of the window benchmark (bench/window_speed.py),
// built from this folder's packages, with the 2,000-page script beside it as
// "volume.quibbet"; the benchmark gives the output folder.
export default defineConfig({
  root: 'bench/bare-editor',
  base: './',
  logLevel: 'warn',
  build: { emptyOutDir: true, assetsInlineLimit: 0 },
  plugins: [
    {
      name: 'volume-script',
      generateBundle() {
        this.emitFile({ type: 'asset', fileName: 'volume.quibbet', source: buildScript(2000) });
      },
    },
  ],
});
