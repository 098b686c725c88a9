import { resolve } from 'node:path';

import { defineConfig, type Plugin } from 'vite';

import { debianNotice, npmNotice, noticesText, packageDirOf, readPackageList } from './notices/notices';

const here = __dirname;

// Writes third-party-notices.txt from what the bundle really holds: every
// module and every file that came out of node_modules, plus Vite's own small
// preload helper when a chunk carries it.
function thirdPartyNotices(): Plugin {
  return {
    name: 'korva-third-party-notices',
    apply: 'build',
    generateBundle(_options, bundle) {
      const dirs = new Set<string>();
      for (const id of this.getModuleIds()) {
        const dir = packageDirOf(id);
        if (dir) {
          dirs.add(dir);
        }
        if (id.includes('vite/preload-helper')) {
          dirs.add(resolve(here, 'node_modules/vite'));
        }
      }
      for (const item of Object.values(bundle)) {
        if (item.type === 'asset') {
          for (const name of item.originalFileNames ?? []) {
            const dir = packageDirOf(resolve(here, name));
            if (dir) {
              dirs.add(dir);
            }
          }
        }
      }
      const npm = [...dirs].map(npmNotice);
      const debian = readPackageList(resolve(here, 'notices/debian-packages.txt')).map(debianNotice);
      this.emitFile({ type: 'asset', fileName: 'third-party-notices.txt', source: noticesText(npm, debian) });
    },
  };
}

export default defineConfig({
  root: here,
  base: '/',
  // No public folder: every file of the table comes out of the build.
  publicDir: false,
  plugins: [thirdPartyNotices()],
  build: {
    outDir: process.env.KORVA_WEB_DIST ?? resolve(here, 'dist'),
    emptyOutDir: true,
    target: 'es2022',
    // Fonts and pictures stay files: a data: address for a font would be
    // refused by the page's policy.
    assetsInlineLimit: 0,
    // The polyfill is for browsers without module preloading; the web view
    // has it.
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    rollupOptions: {
      output: {
        entryFileNames: 'assets/index-[hash].js',
        chunkFileNames: 'assets/[name]-[hash].js',
        assetFileNames: 'assets/[name]-[hash][extname]',
      },
    },
  },
});
