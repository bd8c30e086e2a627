import { defineConfig } from 'vite';
import { lezer } from '@lezer/generator/rollup';

// Bundles the series benchmark for Node, compiling the grammar like the app build does.
export default defineConfig({
  plugins: [lezer()],
  build: {
    ssr: 'bench/series-bench.ts',
    outDir: 'bench/dist/series',
    emptyOutDir: true,
    target: 'node20',
    rollupOptions: { output: { entryFileNames: 'series-bench.mjs' } },
  },
});
