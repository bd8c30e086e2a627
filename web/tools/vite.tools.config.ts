import { defineConfig } from 'vite';
import { lezer } from '@lezer/generator/rollup';

// Bundles the command-line tools for Node, compiling the grammar like the
// app build does. Every package is bundled in, so the output runs from any
// folder: pass --outDir to build it elsewhere.
export default defineConfig({
  plugins: [lezer()],
  ssr: { noExternal: true },
  build: {
    ssr: 'tools/export-docx.ts',
    outDir: 'tools/dist',
    emptyOutDir: true,
    target: 'node20',
    rollupOptions: { output: { entryFileNames: '[name].mjs' } },
  },
});
