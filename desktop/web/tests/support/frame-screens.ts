// Opens the Asks or Today screen of the real page, through the development
// server and on to the real korvad, with the first run marked done.
import type { Page } from '@playwright/test';

import { skipFirstRun } from './frame';

export async function openScreen(page: Page, screen: 'asks' | 'overview'): Promise<void> {
  await skipFirstRun(page);
  await page.goto('/');
  await page.locator('.frame[data-up]:not([data-up="checking"])').waitFor();
  if (screen === 'asks') await navTo(page, 'Asks');
}

export async function navTo(page: Page, label: string): Promise<void> {
  await page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: new RegExp(`^${label}`) }).click();
}

// The label of the screen the side navigation marks as shown.
export function shownScreen(page: Page) {
  return page.getByRole('navigation', { name: 'Main' }).locator('button[aria-current="page"] .nav-name');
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
