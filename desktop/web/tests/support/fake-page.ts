// The real page, served by the development server, in front of a scripted
// stand-in for the service instead of the real korvad. Only for what the
// real service cannot be made to answer; each test file says which cases
// those are.
import { rmSync } from 'node:fs';

import { test as base } from '@playwright/test';

import { startDevServer, type DevServer } from '../../devserver/server';
import { publishFake, startFakeService, type FakeReply, type FakeService } from './fake-service';
import { cleanEnv, makeTempDir } from './korvad';
import { DIST, PROGRAM_DIR } from './paths';

export interface FakePageFixtures {
  // The stand-in's answers by "METHOD /v1/path"; a test may change them.
  routes: Record<string, FakeReply>;
  service: FakeService;
  // The development server's address.
  origin: string;
}

export function fakeJson(status: number, body: unknown): FakeReply {
  return { status, body: JSON.stringify(body) };
}

// What the frame polls, with one agent so that it shows its screens.
const FRAME_ROUTES: Record<string, FakeReply> = {
  'GET /v1/overview': fakeJson(200, { agents: [{ id: 'claude-code', name_en: 'Claude Code' }] }),
  'GET /v1/asks': fakeJson(200, { asks: [] }),
  'GET /v1/activity?limit=60': fakeJson(200, { items: [] }),
};

// A test whose service answers the frame's polls and the given routes.
export function fakePageTest(routes: () => Record<string, FakeReply>) {
  return base.extend<FakePageFixtures>({
    routes: async ({}, use) => {
      await use({ ...FRAME_ROUTES, ...routes() });
    },
    service: async ({ routes }, use) => {
      const service = await startFakeService(routes);
      await use(service);
      await service.close();
    },
    origin: async ({ service }, use) => {
      const home = makeTempDir('korva-fake-');
      publishFake(home, service.port, 'a'.repeat(64));
      let server: DevServer | undefined;
      try {
        server = await startDevServer({ port: 0, dist: DIST, toolsDir: PROGRAM_DIR, env: cleanEnv({ HOME: home, KORVA_HOME: home }) });
        await use(`http://127.0.0.1:${server.port}`);
      } finally {
        await server?.close();
        rmSync(home, { recursive: true, force: true });
      }
    },
  });
}
