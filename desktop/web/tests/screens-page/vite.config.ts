import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import type { InlineConfig } from 'vite';

const here = dirname(fileURLToPath(import.meta.url));

// The test page's own build, served by the browser tests under `base` in
// front of the development server, so that its service calls reach the real
// korvad through "/api". The output folder is always inside the test build
// tree and never the page's dist.
export function screensPageConfig(outDir: string, base: string): InlineConfig {
  return {
    root: here,
    base,
    publicDir: false,
    configFile: false,
    logLevel: 'warn',
    esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
    build: {
      outDir,
      emptyOutDir: true,
      target: 'es2022',
      rollupOptions: { input: resolve(here, 'index.html') },
    },
  };
}
