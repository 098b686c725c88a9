import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import type { InlineConfig } from 'vite';

import { PROJECT_VERSION } from '../support/paths';

const here = dirname(fileURLToPath(import.meta.url));

// The test page's own build, into a folder the caller chooses inside the
// test build tree.
export function agentsPageConfig(outDir: string): InlineConfig {
  return {
    root: here,
    base: './',
    publicDir: false,
    configFile: false,
    logLevel: 'warn',
    esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
    // A build record of the shape the real build writes, with the project's
    // version.
    define: {
      __KORVA_PAGE_RELAY_URL__: JSON.stringify(''),
      __KORVA_BUILD__: JSON.stringify({ version: PROJECT_VERSION, commit: '0123abcd', date: '2026-11-30', release: false }),
    },
    build: {
      outDir,
      emptyOutDir: true,
      target: 'es2022',
      rollupOptions: { input: resolve(here, 'index.html') },
    },
  };
}
