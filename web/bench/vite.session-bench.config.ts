import { defineConfig } from 'vite';

// Bundles the document-lifecycle benchmark for Node.
export default defineConfig({
  build: {
    ssr: 'bench/session-bench.ts',
    outDir: 'bench/dist',
    emptyOutDir: false,
    target: 'node20',
    rollupOptions: { output: { entryFileNames: 'session-bench.mjs' } },
  },
});
