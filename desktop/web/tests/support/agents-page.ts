// The Agents screen shown by its test page, served at /agents-page/ of the
// development server's own origin, so the screen's /api calls go to the real
// server while the page's files come from the test build.
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { extname, join, resolve, sep } from 'node:path';

import type { Page } from '@playwright/test';
import { build } from 'vite';

import { agentsPageConfig } from '../agents-page/vite.config';
import { BUILD_DIR, DIST } from './paths';

const TYPES: Record<string, string> = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };

export async function buildAgentsPage(): Promise<string> {
  const parent = resolve(BUILD_DIR, 'desktop', 'web', 'test-pages');
  mkdirSync(parent, { recursive: true });
  const outDir = mkdtempSync(join(parent, 'agents-'));
  if (outDir.startsWith(DIST)) throw new Error('the test page must not be built into the page');
  await build(agentsPageConfig(outDir));
  return outDir;
}

export function removeAgentsPage(outDir: string): void {
  if (outDir) rmSync(outDir, { recursive: true, force: true });
}

export async function openAgents(page: Page, origin: string, outDir: string, query = ''): Promise<void> {
  await page.route(`${origin}/agents-page/**`, async (route) => {
    const path = new URL(route.request().url()).pathname.slice('/agents-page'.length);
    const file = resolve(outDir, `.${path === '/' ? '/index.html' : path}`);
    if (!file.startsWith(outDir + sep)) return route.fulfill({ status: 404 });
    try {
      await route.fulfill({ status: 200, contentType: TYPES[extname(file)] ?? 'application/octet-stream', body: readFileSync(file) });
    } catch {
      await route.fulfill({ status: 404 });
    }
  });
  await page.goto(`${origin}/agents-page/index.html${query}`);
}
