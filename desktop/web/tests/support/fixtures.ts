// The browser tests' fixtures: a fresh data folder prepared by
// korva-fixture, the real korvad on port 0 against it, and the development
// server on port 0 in front of it. Each test gets its own unless a file
// shares one on purpose.
import { rmSync } from 'node:fs';
import { join } from 'node:path';

import { test as base } from '@playwright/test';

import { startDevServer, type DevServer } from '../../devserver/server';
import { cleanEnv, DEFAULT_SPEC, Korvad, makeTempDir, prepareHome, type FixtureSpec } from './korvad';
import { DIST, PROGRAM_DIR } from './paths';

export interface KorvaFixtures {
  fixtureSpec: FixtureSpec;
  korvaHome: string;
  // A temporary HOME for the programs the tests start.
  personHome: string;
  korvad: Korvad;
  devServer: DevServer;
}

export const test = base.extend<KorvaFixtures>({
  fixtureSpec: [DEFAULT_SPEC, { option: true }],
  personHome: async ({}, use) => {
    const dir = makeTempDir('korva-person-');
    await use(dir);
    rmSync(dir, { recursive: true, force: true });
  },
  korvaHome: async ({ fixtureSpec, personHome }, use) => {
    const dir = join(personHome, 'korva-home');
    prepareHome(dir, fixtureSpec);
    await use(dir);
  },
  korvad: async ({ korvaHome }, use) => {
    const korvad = await Korvad.start(korvaHome);
    await use(korvad);
    await korvad.stop();
  },
  devServer: async ({ korvad, personHome }, use) => {
    const server = await startDevServer({
      port: 0,
      dist: DIST,
      toolsDir: PROGRAM_DIR,
      // The tool runs from the build tree here; protect-all hooks it up only when told to.
      env: cleanEnv({ HOME: personHome, KORVA_HOME: korvad.home, KORVA_ALLOW_BUILD_PROGRAM: '1' }),
    });
    await use(server);
    await server.close();
  },
  baseURL: async ({ devServer }, use) => {
    await use(`http://127.0.0.1:${devServer.port}`);
  },
});

export { expect } from '@playwright/test';
