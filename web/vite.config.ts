/// <reference types="vitest/config" />
import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { lezer } from '@lezer/generator/rollup';
import { helpPages } from './build/helpPages';

export default defineConfig({
  // lezer() compiles .grammar files into parser modules on import, so the
  // build, the tests and the benchmark never see a stale parser.
  plugins: [lezer(), svelte(), helpPages()],
  base: './',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // The shell embeds every built file; keep names stable so the
    // embedded table changes only when content does.
    assetsInlineLimit: 0,
    rollupOptions: {
      output: {
        entryFileNames: 'assets/[name].js',
        chunkFileNames: 'assets/[name].js',
        assetFileNames: 'assets/[name][extname]',
      },
    },
  },
  // Component tests mount Svelte's browser build in jsdom.
  ...(process.env.VITEST ? { resolve: { conditions: ['browser'] }, ssr: { resolve: { conditions: ['browser'] } } } : {}),
  test: {
    include: ['src/**/*.test.ts'],
  },
});
