import { defineConfig } from 'vite';
import { lezer } from '@lezer/generator/rollup';

// Bundles the benchmark for Node, compiling the grammar like the app build does.
export default defineConfig({
  plugins: [lezer()],
  build: {
    ssr: 'bench/editor-bench.ts',
    outDir: 'bench/dist',
    emptyOutDir: true,
    target: 'node20',
    rollupOptions: { output: { entryFileNames: 'editor-bench.mjs' } },
  },
});
