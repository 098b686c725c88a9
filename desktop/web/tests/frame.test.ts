// The page's frame against the real korvad, through the development server.
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import type { Page, Route } from '@playwright/test';

import { expect, test } from './support/fixtures';
import { countdownSeconds, ownerCall, pauseClock, skipFirstRun } from './support/frame';
import { hookBody, Korvad, postHook } from './support/korvad';
import { BUILD_LINE, PROJECT_VERSION } from './support/paths';

const DOWN = 'Korva is not running. Nothing is allowed until it is.';
const HOLD = 'Hold for 2 seconds to stop every Agent';

const alert = (page: Page) => page.getByRole('alert');
const chip = (page: Page) => page.locator('.top .chip');
const quitDialog = (page: Page) => page.getByRole('dialog', { name: /Quit|stopped|paused/ });

async function openReady(page: Page): Promise<void> {
  await page.goto('/');
  await expect(page.locator('.frame[data-up="ok"]')).toBeAttached();
}

test('the not-running alert follows the service: gone, then back on a new port', async ({ page, korvad, korvaHome }) => {
  await skipFirstRun(page);
  await openReady(page);
  await expect(alert(page)).toHaveCount(0);
  await expect(page.getByRole('navigation', { name: 'Main' })).toBeVisible();

  await korvad.stop();
  await expect(alert(page)).toHaveText(DOWN);
  // The side navigation and the chip say the same as the alert, never calm.
  await expect(page.locator('.hold-state')).toHaveText('Not running');
  await expect(chip(page)).toHaveText('Not running');

  const again = await Korvad.start(korvaHome);
  try {
    expect(again.port).not.toBe(korvad.port);
    await expect(alert(page)).toHaveCount(0);
    await expect(page.locator('.frame')).toHaveAttribute('data-up', 'ok');
  } finally {
    await again.stop();
  }
});

test('with the service down every screen offers Start Korva, and the answer buttons are off with the reason', async ({ page, korvad }) => {
  await skipFirstRun(page);
  await openReady(page);
  const hook = await postHook(korvad, hookBody('Write', { file_path: '/home/ann/proj/notes.md', content: 'x' }));
  expect(hook.status).toBe(200);
  const nav = page.getByRole('navigation', { name: 'Main' });
  await nav.locator('.nav-item', { hasText: 'Asks' }).click();
  await expect(page.getByRole('button', { name: 'Allow once' })).toBeEnabled();
  await expect(page.getByRole('button', { name: 'Start Korva' })).toHaveCount(0);

  await korvad.stop();
  await expect(alert(page)).toHaveText(DOWN);
  // The ask read before stays in view, but no answer can reach the service.
  await expect(page.getByRole('button', { name: 'Allow once' })).toBeDisabled();
  await expect(page.getByRole('button', { name: 'No', exact: true })).toBeDisabled();
  await expect(page.getByText('Korva is not running, so no answer can reach it. Start Korva first.')).toBeVisible();
  for (const screen of ['Asks', 'Today', 'Agents', 'Proof', 'People']) {
    await nav.locator('.nav-item', { hasText: screen }).click();
    await expect(page.getByRole('button', { name: 'Start Korva' })).toHaveCount(1);
  }
  // Devices has its own, and only one.
  await nav.locator('.nav-item', { hasText: 'Devices' }).click();
  await expect(page.getByRole('button', { name: 'Start Korva' })).toHaveCount(1);
});

test('the not-running alert shows while no rule set is trusted', async ({ page, korvad, korvaHome, request }) => {
  await skipFirstRun(page);
  await openReady(page);
  const file = join(korvaHome, 'rules.signed.json');
  const original = readFileSync(file, 'utf8');
  writeFileSync(file, original.replace('base.read', 'base.reed'));
  expect((await ownerCall(korvad, 'POST', '/reload')).json).toMatchObject({ ok: false });

  // The service still answers the overview, with its stand-in for an engine
  // it could not load; every other read of the page is refused.
  expect((await ownerCall(korvad, 'GET', '/overview')).json).toMatchObject({ rules_not_verified: true });
  expect((await request.get('/api/asks')).status()).toBe(503);
  await expect(alert(page)).toHaveText(DOWN);

  writeFileSync(file, original);
  expect((await ownerCall(korvad, 'POST', '/reload')).json).toEqual({ ok: true });
  await expect(alert(page)).toHaveCount(0);
});

test('holding the side mark for 2 s stops every agent; 1.9 s sends nothing', async ({ page }) => {
  const kills: (string | null)[] = [];
  page.on('request', (r) => {
    if (new URL(r.url()).pathname === '/api/kill') kills.push(r.postData());
  });
  await page.clock.install();
  await skipFirstRun(page);
  await openReady(page);
  await pauseClock(page);

  const mark = page.getByRole('button', { name: HOLD });
  await expect(page.locator('.side-hold')).toContainText('All calm');
  await expect(page.locator('.side-hold')).toContainText('Hold the mark 2 s to stop every Agent');

  await mark.hover();
  await page.mouse.down();
  await page.clock.runFor(1000);
  await expect(page.locator('.ring-fill')).not.toHaveAttribute('stroke-dashoffset', '141.4');
  await page.clock.runFor(900);
  await page.mouse.up();
  await page.clock.runFor(500);
  expect(kills).toEqual([]);
  await expect(page.locator('.ring-fill')).toHaveAttribute('stroke-dashoffset', '141.4');

  // The keyboard: Space starts the hold, and a completed hold sends the kill.
  await mark.focus();
  await page.keyboard.down(' ');
  await page.clock.runFor(2100);
  await page.keyboard.up(' ');
  await expect.poll(() => kills).toEqual(['{}']);
  await expect(chip(page)).toHaveText('Stopped');
  await expect(page.locator('.hold-state')).toHaveText('Stopped');

  // Quitting while stopped offers to resume first.
  await page.evaluate(() => window.dispatchEvent(new Event('korva:quit-requested')));
  await page.clock.runFor(200);
  const dialog = quitDialog(page);
  await expect(dialog.getByRole('heading')).toHaveText('Your Agents stay stopped until you open Korva and resume.');
  await expect(dialog.getByRole('button')).toHaveText(['Resume and exit', 'Keep stopped', 'Cancel']);
  await expect(dialog.getByRole('button', { name: 'Resume and exit' })).toBeFocused();
  await page.keyboard.press('Escape');
  await expect(dialog).toHaveCount(0);
});

test('the pause switch pauses the service; the banner counts down and resumes', async ({ page }) => {
  const pauses: unknown[] = [];
  page.on('request', (r) => {
    if (new URL(r.url()).pathname === '/api/korva/pause') pauses.push(r.postDataJSON());
  });
  await page.clock.install();
  await skipFirstRun(page);
  await openReady(page);
  await pauseClock(page);

  const button = page.getByRole('button', { name: 'Korva active' });
  await expect(button).toHaveAttribute('title', 'Pause Korva');
  const sheet = page.getByRole('dialog', { name: 'Pause Korva' });

  // The sheet closes on Escape and on a press outside it.
  await button.click();
  await page.clock.runFor(200);
  await expect(sheet).toContainText('Your Agents run without checks (money, secrets and never rules still ask).');
  await expect(sheet.getByRole('button')).toHaveText(['30 minutes', '1 hour', 'Until tonight', 'Until I resume']);
  await page.keyboard.press('Escape');
  await expect(sheet).toHaveCount(0);
  await button.click();
  await page.clock.runFor(200);
  await page.locator('.main').click({ position: { x: 5, y: 5 } });
  await expect(sheet).toHaveCount(0);

  await button.click();
  await page.clock.runFor(200);
  await sheet.getByRole('button', { name: '1 hour' }).click();
  await expect(sheet).toHaveCount(0);
  const banner = page.locator('.paused-banner');
  await expect(banner.locator('.paused-words')).toHaveText(
    'Korva is paused. Your Agents run without checks (money, secrets and never rules still ask).',
  );
  expect(pauses).toEqual([{ secs: 3600 }]);
  const paused = page.getByRole('button', { name: 'Paused' });
  await expect(paused).toHaveAttribute('title', 'Resume');
  await expect(chip(page)).toHaveText('Paused');

  // Hold the service's later answers back, so that only the device clock
  // moves the count.
  const held: Route[] = [];
  await page.route('**/api/overview', (route) => {
    held.push(route);
  });
  const line = banner.locator('.paused-left');
  const first = (await line.textContent()) ?? '';
  const match = /^(\d+:\d\d(?::\d\d)?) left · (\d\d:\d\d)$/.exec(first);
  expect(match, first).not.toBeNull();
  const start = countdownSeconds(match![1]);
  expect(start).toBeGreaterThan(3590);
  await page.clock.runFor(61_000);
  const left = start - 61;
  const expected = `${Math.floor(left / 60)}:${String(left % 60).padStart(2, '0')} left · ${match![2]}`;
  await expect(line).toHaveText(expected);
  await Promise.all(held.map((route) => route.continue()));
  await page.unroute('**/api/overview');
  await Promise.all(held.map((route) => route.request().response()));

  await banner.getByRole('button', { name: 'Resume' }).click();
  await expect(banner).toHaveCount(0);
  await expect(page.getByRole('button', { name: 'Korva active' })).toBeVisible();
});

test('the looks change the root and the stored choice, and survive a reload', async ({ page }) => {
  // A fresh folder without agents starts in the first run, whose bar holds
  // the look buttons.
  await page.goto('/');
  const root = page.locator('html');
  await expect(page.getByRole('button', { name: 'Night', exact: true })).toBeVisible();
  await expect(root).toHaveAttribute('data-look', 'night');
  expect(await page.evaluate(() => localStorage.getItem('qz-look'))).toBe('night');

  await page.getByRole('button', { name: 'Day' }).click();
  await expect(root).toHaveAttribute('data-look', 'day');
  expect(await page.evaluate(() => localStorage.getItem('qz-look'))).toBe('day');
  await page.reload();
  await expect(root).toHaveAttribute('data-look', 'day');
  const tokens = () =>
    page.evaluate(() => {
      const style = getComputedStyle(document.documentElement);
      return [style.getPropertyValue('--obs').trim(), style.getPropertyValue('--qz-fill').trim(), style.colorScheme];
    });
  expect(await tokens()).toEqual(['#f5f6f9', '#097468', 'light']);

  await page.getByRole('button', { name: 'Midnight' }).click();
  expect(await tokens()).toEqual(['#000', '#c9b48a', 'dark']);

  await page.evaluate(() => localStorage.setItem('qz-look', 'sepia'));
  await page.reload();
  await expect(root).toHaveAttribute('data-look', 'night');
  expect(await page.evaluate(() => localStorage.getItem('qz-look'))).toBe('night');
});

test('the Asks badge counts two real asks, and the navigation marks its screen', async ({ page, korvad }) => {
  await skipFirstRun(page);
  await openReady(page);
  const nav = page.getByRole('navigation', { name: 'Main' });
  await expect(nav.locator('.nav-item')).toHaveText(['Today', 'Asks', 'Agents', 'Proof', 'Devices', 'People', 'Plan and look']);
  await expect(nav.locator('.nav-item').first()).toHaveAttribute('aria-current', 'page');
  await expect(nav.getByRole('button', { name: HOLD })).toBeVisible();
  await expect(nav.getByRole('heading', { name: 'Set-up' })).toBeVisible();
  // The record comes from the build: its version, commit and day.
  await expect(nav.locator('.version')).toHaveText(new RegExp(`^v${PROJECT_VERSION.replace(/\./g, '\\.')}( · [0-9a-f]{8})?$`));
  await expect(nav.locator('.version')).toHaveAttribute('title', BUILD_LINE);

  for (const file of ['notes.md', 'todo.md']) {
    const hook = await postHook(korvad, hookBody('Write', { file_path: `/home/ann/proj/${file}`, content: 'x' }));
    expect(hook.status).toBe(200);
  }
  await expect(nav.getByRole('button', { name: /^Asks/ }).locator('.badge')).toHaveText('2');
  await expect(chip(page)).toHaveText('Your turn');

  await nav.getByRole('button', { name: 'Proof' }).click();
  await expect(nav.locator('[aria-current="page"]')).toHaveText('Proof');
  const marker = await nav.locator('.nav-marker').boundingBox();
  const proof = await nav.getByRole('button', { name: 'Proof' }).boundingBox();
  await expect.poll(async () => (await nav.locator('.nav-marker').boundingBox())?.y).toBeCloseTo(proof!.y, 0);
  expect(marker).not.toBeNull();

  // The current screen shows its header.
  await nav.getByRole('button', { name: 'People' }).click();
  await expect(page.locator('.main h1').first()).toHaveText('People');
  await expect(page.locator('.main .hd p')).toHaveText('Who holds a key, and which actions need two.');
  expect((await ownerCall(korvad, 'GET', '/asks')).status).toBe(200);
});
