// Serves the test-only screens page (tests/screens-page) in front of the
// development server: the page's own files are answered from its build
// folder under SCREENS_BASE, and everything else, "/api" included, goes to
// the development server and on to the real korvad.
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { extname, join, resolve } from 'node:path';

import type { Page } from '@playwright/test';
import { build } from 'vite';

import { screensPageConfig } from '../screens-page/vite.config';
import { BUILD_DIR, DIST } from './paths';

export const SCREENS_BASE = '/screens-test/';
const TYPES: Record<string, string> = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };

// Builds the page into a folder of its own; gives the folder.
export async function buildScreensPage(): Promise<string> {
  const parent = resolve(BUILD_DIR, 'desktop', 'web', 'test-pages');
  mkdirSync(parent, { recursive: true });
  const outDir = mkdtempSync(join(parent, 'screens-'));
  if (outDir.startsWith(DIST)) throw new Error('the screens page must not be built into the page build');
  await build(screensPageConfig(outDir, SCREENS_BASE));
  return outDir;
}

export function removeScreensPage(outDir: string): void {
  if (outDir) rmSync(outDir, { recursive: true, force: true });
}

export async function openScreen(page: Page, outDir: string, screen: 'asks' | 'overview'): Promise<void> {
  await page.route(`**${SCREENS_BASE}**`, async (route) => {
    const path = new URL(route.request().url()).pathname.slice(SCREENS_BASE.length);
    const file = resolve(outDir, path === '' ? 'index.html' : path);
    if (!file.startsWith(outDir + '/')) return route.fulfill({ status: 404 });
    try {
      await route.fulfill({ status: 200, contentType: TYPES[extname(file)] ?? 'application/octet-stream', body: readFileSync(file) });
    } catch {
      await route.fulfill({ status: 404 });
    }
  });
  await page.goto(`${SCREENS_BASE}?screen=${screen}`);
}

// The JSON bodies the page sent to one service path, in order.
export function recordBodies(page: Page, path: string): unknown[] {
  const bodies: unknown[] = [];
  page.on('request', (request) => {
    if (new URL(request.url()).pathname === `/api${path}` && request.method() === 'POST') {
      bodies.push(request.postData());
    }
  });
  return bodies;
}
