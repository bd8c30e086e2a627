import { defineConfig } from 'vite';
import { lezer } from '@lezer/generator/rollup';

// Bundles the benchmarks for Node, compiling the grammar like the app build does.
export default defineConfig({
  plugins: [lezer()],
  build: {
    ssr: true,
    outDir: 'bench/dist',
    emptyOutDir: true,
    target: 'node20',
    rollupOptions: {
      input: {
        'editor-bench': 'bench/editor-bench.ts',
        'export-bench': 'bench/export-bench.ts',
        'project-bench': 'bench/project-bench.ts',
      },
      output: { entryFileNames: '[name].mjs' },
    },
  },
});
