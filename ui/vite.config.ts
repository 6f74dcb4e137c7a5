import { defineConfig } from 'vitest/config';

// The desktop shell serves exactly what lands in the output folder: index.html, one script
// bundle, one style sheet and the opener chunk. CMake passes the folder (inside its build tree).
const outDir = process.env.TIDORA_UI_OUT_DIR || 'dist';

export default defineConfig({
  base: '/',
  oxc: {
    jsx: { runtime: 'automatic', importSource: 'preact' },
  },
  build: {
    outDir,
    emptyOutDir: true,
    target: 'es2022',
    // The preload helper would otherwise add a second tiny chunk next to the opener.
    modulePreload: false,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    reportCompressedSize: false,
    rollupOptions: {
      output: {
        entryFileNames: 'assets/index-[hash].js',
        chunkFileNames: 'assets/index-[hash].js',
        assetFileNames: 'assets/index-[hash][extname]',
      },
    },
  },
  test: {
    include: ['src/**/*.test.{ts,tsx}'],
    environment: 'node',
    // Generous: CI machines have two cores and the first dynamic import compiles on demand.
    testTimeout: 30_000,
  },
});
