import { defineConfig } from 'vite';
import { lezer } from '@lezer/generator/rollup';

// Bundles the window benchmark for Node, compiling the grammar like the app build does.
export default defineConfig({
  plugins: [lezer()],
  build: {
    ssr: 'bench/window-bench.ts',
    outDir: 'bench/dist-window',
    emptyOutDir: true,
    target: 'node20',
    rollupOptions: { output: { entryFileNames: 'window-bench.mjs' } },
  },
});
