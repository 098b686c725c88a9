// Starts the development server from the command line:
//   npm run devserver -- [--port N] [--dist DIR] [--tools DIR]
// It finds the service from this process's environment (KORVA_URL and
// KORVA_OWNER_TOKEN, or daemon.json in the data folder).
import { resolve } from 'node:path';

import { startDevServer } from './server.js';

function option(name: string, fallback: string): string {
  const at = process.argv.indexOf(`--${name}`);
  return at >= 0 && at + 1 < process.argv.length ? process.argv[at + 1] : fallback;
}

const here = resolve(new URL('.', import.meta.url).pathname, '..', '..');
const build = resolve(here, '..', '..', 'build', 'test');
const server = await startDevServer({
  port: Number(option('port', '1420')),
  dist: option('dist', resolve(build, 'desktop', 'web', 'dist')),
  toolsDir: option('tools', resolve(build, 'bin')),
  env: process.env,
});
console.log(`development server on http://127.0.0.1:${server.port}/`);
