import { fileURLToPath } from 'node:url';
import { dirname, resolve } from 'node:path';
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';
import { readServiceOrigins, SERVICE_FILE } from './tools/service-origins.js';
import { buildRecordPlugin } from './tools/build-record.js';

const pageDir = dirname(fileURLToPath(import.meta.url));
const { apiOrigin, previewOrigin } = readServiceOrigins(process.env.TOLVEN_SERVICE_FILE || SERVICE_FILE);

export default defineConfig({
  root: resolve(pageDir, 'frame'),
  // The page is served from the app's own custom-scheme origin, so every asset path is relative.
  base: './',
  plugins: [react(), buildRecordPlugin(pageDir)],
  define: {
    __TOLVEN_API_ORIGIN__: JSON.stringify(apiOrigin),
    __TOLVEN_PREVIEW_ORIGIN__: JSON.stringify(previewOrigin),
  },
  build: {
    outDir: resolve(pageDir, '../dist/app'),
    emptyOutDir: true,
  },
  test: {
    dir: pageDir,
    include: ['**/*.test.{js,jsx}'],
    exclude: ['**/node_modules/**'],
    environment: 'jsdom',
    setupFiles: [resolve(pageDir, 'test/setup.js')],
    // A loaded machine (the test command builds beside them) makes slow tests slower: wait long,
    // assertions about speed live in benchmarks.
    testTimeout: 60000,
    hookTimeout: 60000,
  },
});
