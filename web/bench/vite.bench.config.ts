import { defineConfig } from 'vite';
import { lezer } from '@lezer/generator/rollup';

// Bundles the benchmarks for Node, compiling the grammar like the app build
// does. bench/run-bench.mjs gives the output folder, outside the checkout.
export default defineConfig({
  plugins: [lezer()],
  // Everything in the one file: it runs from a folder without node_modules.
  ssr: { noExternal: true },
  build: {
    ssr: true,
    target: 'node20',
    rollupOptions: {
      input: {
        'editor-bench': 'bench/editor-bench.ts',
        'export-bench': 'bench/export-bench.ts',
        'project-bench': 'bench/project-bench.ts',
        'source-bench': 'bench/source-bench.ts',
      },
      output: { entryFileNames: '[name].mjs' },
    },
  },
});
