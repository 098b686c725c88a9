import { resolve } from 'node:path';

import { defineConfig, type Plugin } from 'vite';

import { debianNotice, npmNotice, noticesText, packageDirOf, readPackageList } from './notices/notices';

const here = __dirname;

// The build record from the variables the build sets; an empty or missing
// one is left out, so the page says "?" rather than a made-up value.
export function buildRecord(env: Record<string, string | undefined>): Record<string, string | boolean> {
  const record: Record<string, string | boolean> = {};
  if (env.KORVA_VERSION) record.version = env.KORVA_VERSION;
  if (env.KORVA_COMMIT) record.commit = env.KORVA_COMMIT;
  if (env.KORVA_BUILD_DATE) record.date = env.KORVA_BUILD_DATE;
  record.release = env.KORVA_RELEASE === '1';
  return record;
}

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

// The page's files must have the shape the application's asset table
// expects: the page, its notices, one script and one style sheet, the three
// modules loaded on first use, and the 20 WOFF2 fonts. A stray chunk, a
// .woff copy or a source map fails the build here rather than slipping into
// the executable.
const SHAPE = [
  /^index\.html$/,
  /^third-party-notices\.txt$/,
  /^assets\/(index|commands|events|notifications)-[A-Za-z0-9_-]{8}\.js$/,
  /^assets\/index-[A-Za-z0-9_-]{8}\.css$/,
  /^assets\/(inter-(latin|latin-ext)-(400|500|600|700)|sora-(latin|latin-ext)-(300|400|600|700)|jetbrains-mono-(latin|latin-ext)-(400|600))-normal-[A-Za-z0-9_-]{8}\.woff2$/,
];

function tableShape(): Plugin {
  return {
    name: 'korva-table-shape',
    apply: 'build',
    enforce: 'post',
    generateBundle(_options, bundle) {
      const names = Object.keys(bundle);
      const stray = names.filter((name) => !SHAPE.some((pattern) => pattern.test(name)));
      if (stray.length > 0 || names.length !== 27) {
        this.error(`the page's build does not have the asset table's shape: ${names.length} files, stray: ${stray.join(', ') || 'none'}`);
      }
    },
  };
}

export default defineConfig({
  root: here,
  base: '/',
  // No public folder: every file of the table comes out of the build.
  publicDir: false,
  plugins: [thirdPartyNotices(), tableShape()],
  // The relay address the Devices screen pairs through, and the build record
  // the side navigation shows, both fixed at build time. The record comes
  // from the build (the project's version in CMake, the commit and the day
  // of the build); what the build did not give is left out.
  define: {
    __KORVA_PAGE_RELAY_URL__: JSON.stringify(process.env.KORVA_PAGE_RELAY_URL ?? ''),
    __KORVA_BUILD__: JSON.stringify(buildRecord(process.env)),
  },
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
