import { resolve } from 'node:path';
import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';

const root = import.meta.dirname;

// Two builds of the same pages: `vite build` into dist/, which the program embeds, and `vite build --mode browser`
// into dist-browser/, which also carries the mock backend for a plain browser (the page tests' browser mode;
// `npm run dev` serves the same mode).
export default defineConfig(({ mode }) => ({
  plugins: [react(), tailwindcss()],
  build: {
    outDir: resolve(root, mode === 'browser' ? 'dist-browser' : 'dist'),
    emptyOutDir: true,
    target: 'es2022',
    // The pages run under a strict script policy: no inline polyfill script.
    modulePreload: { polyfill: false },
    rolldownOptions: {
      input: {
        index: resolve(root, 'index.html'),
        overlay: resolve(root, 'overlay.html'),
      },
      output: {
        // Everything both pages use goes into one shared chunk; each page keeps its own entry chunk.
        codeSplitting: {
          groups: [{ name: 'shared', minShareCount: 2 }],
        },
      },
    },
  },
  test: {
    // The machine is shared with native builds and other test programs.
    maxWorkers: 4,
    projects: [
      {
        extends: true,
        test: {
          name: 'unit',
          environment: 'jsdom',
          include: ['src/**/*.test.{ts,tsx}'],
          setupFiles: ['src/test/setup.ts'],
          // The first test of a file loads the library afresh; on a busy machine that alone can take seconds.
          testTimeout: 30000,
        },
      },
      {
        extends: true,
        test: {
          name: 'pages',
          environment: 'node',
          include: ['pages-test/**/*.test.ts'],
          // Only a guard against a hang: on a small machine running the native tests beside them, a test that takes
          // five seconds alone can take a minute.
          testTimeout: 180000,
          hookTimeout: 120000,
          fileParallelism: false,
        },
      },
    ],
  },
}));
