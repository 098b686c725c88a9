import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import type { InlineConfig } from 'vite';

const here = dirname(fileURLToPath(import.meta.url));

// The test page's own build. The caller chooses the output folder, which is
// always inside the test build tree and never the page's dist.
export function piecesPageConfig(outDir: string): InlineConfig {
  return {
    root: here,
    base: './',
    publicDir: false,
    configFile: false,
    logLevel: 'warn',
    build: {
      outDir,
      emptyOutDir: true,
      target: 'es2022',
      rollupOptions: { input: resolve(here, 'index.html') },
    },
  };
}
