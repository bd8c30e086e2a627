import { defineConfig } from 'vite';
import { buildScript, buildVolume } from './volume';
import { buildPaneProject } from './paneProject';

const PANE_VOLUME_PAGES = 200;

// The bare CodeMirror page of the window benchmark (bench/window_speed.py),
// built from this folder's packages, with the 2,000-page script beside it as
// "volume.quibbet", and in "pane/" a 200-page volume with its page project
// and page images for the source pane's figures; the benchmark gives the
// output folder.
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
        const volume = buildVolume(PANE_VOLUME_PAGES);
        const { sidecar, images } = buildPaneProject(volume.pages, 'volume Page Images');
        this.emitFile({ type: 'asset', fileName: 'pane/volume.quibbet', source: volume.script });
        this.emitFile({ type: 'asset', fileName: 'pane/volume.quibbet-project', source: sidecar });
        for (const image of images) this.emitFile({ type: 'asset', fileName: `pane/${image.name}`, source: image.png });
      },
    },
  ],
});
