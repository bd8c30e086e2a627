import { defineConfig } from 'vite';
import { lezer } from '@lezer/generator/rollup';

// Bundles the benchmark for Node, compiling the grammar like the app build
// does. bench/run-bench.mjs gives the output folder, outside the checkout.
export default defineConfig({
  plugins: [lezer()],
  // Everything in the one file: it runs from a folder without node_modules.
  ssr: { noExternal: true },
  build: {
    ssr: 'bench/editor-bench.ts',
    target: 'node20',
    rollupOptions: { output: { entryFileNames: 'editor-bench.mjs' } },
  },
});
