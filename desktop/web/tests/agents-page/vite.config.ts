import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import type { InlineConfig } from 'vite';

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
    define: { __KORVA_PAGE_RELAY_URL__: JSON.stringify('') },
    build: {
      outDir,
      emptyOutDir: true,
      target: 'es2022',
      rollupOptions: { input: resolve(here, 'index.html') },
    },
  };
}
