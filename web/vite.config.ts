/// <reference types="vitest/config" />
import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { lezer } from '@lezer/generator/rollup';
import { helpPages } from './build/helpPages.ts';

export default defineConfig({
  // lezer() compiles .grammar files into parser modules on import, so the
  // build, the tests and the benchmark never see a stale parser.
  plugins: [lezer(), svelte(), helpPages()],
  base: './',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // The shell embeds every built file under a name that carries its
    // content hash. Modules loaded on demand (each kind of window, the
    // source pane, the DOCX export, menu listener, close guard, HTTP
    // requests) stay chunks of their own, so a window's first code is small.
    assetsInlineLimit: 0,
    rollupOptions: {
      output: {
        entryFileNames: 'assets/[name]-[hash].js',
        chunkFileNames: 'assets/[name]-[hash].js',
        assetFileNames: 'assets/[name]-[hash][extname]',
      },
    },
  },
  // Component tests mount Svelte's browser build in jsdom.
  ...(process.env.VITEST ? { resolve: { conditions: ['browser'] }, ssr: { resolve: { conditions: ['browser'] } } } : {}),
  // The capture page's test lives beside the capture server that serves it.
  server: { fs: { allow: ['..'] } },
  test: {
    include: ['src/**/*.test.ts', '../src/camera_server/*.test.ts'],
    // The heavier cases (random edit runs, whole-document edits in jsdom) take
    // a second or two here and many times that on a slow or busy machine; a
    // timeout is for a test that hangs, not one that is slow.
    testTimeout: 60_000,
    setupFiles: ['src/testing/setup.ts'],
  },
});
