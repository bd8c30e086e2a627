import { defineConfig } from 'vite';
import { lezer } from '@lezer/generator/rollup';

// Bundles the page-project benchmark for Node, compiling the grammar like the app build does.
export default defineConfig({
  plugins: [lezer()],
  build: {
    ssr: 'bench/project-bench.ts',
    outDir: 'bench/dist-project',
    emptyOutDir: true,
    target: 'node20',
    rollupOptions: { output: { entryFileNames: 'project-bench.mjs' } },
  },
});
