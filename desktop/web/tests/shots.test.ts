// Every screen in every look against a reference picture kept in the
// repository, so a change that moves, hides or unstyles something on screen
// is seen even when no text changed. The pictures are taken at a fixed window
// size and device scale, with the page's own bundled fonts, animations off,
// a fixed clock in the page and the same fixture data every time; what the
// real service says about its own time (the clock line, the time an ask came
// in and how long it has left, the ledger's entries) is covered before the
// picture is compared, and so are the name of the computer and the emblem's
// canvas.
import type { Locator, Page } from '@playwright/test';

import { expect, test } from './support/fixtures';
import { navTo } from './support/frame-screens';
import { CLAUDE_TOKEN, hookBody, postHook } from './support/korvad';

const SCREENS = [
  ['today', 'Today'],
  ['asks', 'Asks'],
  ['agents', 'Agents'],
  ['proof', 'Proof'],
  ['devices', 'Devices'],
  ['people', 'People'],
  ['plan', 'Plan and look'],
] as const;
const LOOKS = ['night', 'day', 'midnight'] as const;

// A weekday morning in the test's zone; the page's clock stands still there.
const PAGE_NOW = new Date('2026-03-04T09:30:00+05:30');

test.use({
  fixtureSpec: {
    agents: [{ id: 'claude-code', token: CLAUDE_TOKEN }],
    rules: [
      { id: 'r-push', action: 'push', mode: 'ask' },
      { id: 'r-delete', action: 'delete', mode: 'ask' },
      { id: 'r-write', action: 'write', mode: 'ask' },
    ],
  },
  viewport: { width: 960, height: 640 },
  deviceScaleFactor: 1,
  // The emblem draws one still frame instead of its animation.
  contextOptions: { reducedMotion: 'reduce' },
});

// Texts the real service derives from its own clock or from what it wrote
// into its ledger at the time.
function changing(page: Page): Locator[] {
  return [
    page.locator('.today-day'),
    page.locator('.asks-left'),
    page.locator('.asks-line small'),
    page.locator('.qz-chain, .qz-clock'),
    // The name of the computer the test runs on.
    page.locator('.qz-this-device [data-name]'),
    // The emblem's canvas: its edges move by a pixel from one run to the
    // next; its drawing has tests of its own.
    page.locator('canvas'),
    // The version line names the commit the page was built from.
    page.locator('.side .version'),
  ];
}

async function openIn(page: Page, look: string): Promise<void> {
  await page.clock.setFixedTime(PAGE_NOW);
  await page.addInitScript((chosen) => {
    localStorage.setItem('qz-setup', 'done');
    localStorage.setItem('qz-look', chosen);
  }, look);
  await page.goto('/');
  await page.locator('.frame[data-up="ok"]').waitFor();
}

for (const look of LOOKS) {
  test(`every screen in the ${look} look matches its reference picture`, async ({ page, korvad }) => {
    const asked = await postHook(korvad, hookBody('Bash', { command: 'rm -rf dist && npm publish --access public' }));
    expect(asked.json.outcome, JSON.stringify(asked.json)).toBe('ask');
    await openIn(page, look);
    for (const [name, label] of SCREENS) {
      // A screen that reads the service when it opens is pictured once that
      // first read has come back, however slowly a loaded machine serves it.
      const firstRead =
        name === 'people'
          ? page.waitForResponse((r) => new URL(r.url()).pathname === '/api/second-key' && r.request().method() === 'GET')
          : null;
      await navTo(page, label);
      await expect(page.getByRole('navigation', { name: 'Main' }).locator('button[aria-current="page"] .nav-name')).toHaveText(label);
      await expect(page.locator('main.main h1').first()).toBeVisible();
      if (name === 'asks') await expect(page.locator('article.asks-detail')).toBeVisible();
      if (name === 'devices') await expect(page.locator('.qz-this-device .qz-tag')).toHaveAttribute('data-up', 'ok');
      if (firstRead !== null) expect((await firstRead).status()).toBe(200);
      await page.evaluate(() => document.fonts.ready.then(() => undefined));
      await expect(page).toHaveScreenshot(`${name}-${look}.png`, { mask: changing(page) });
    }
  });
}

// The Asks card of a payment: its amount, currency and payee in words, and
// nothing of the raw call before "More".
test.describe('a payment on the Asks screen', () => {
  test.use({
    fixtureSpec: {
      agents: [{ id: 'claude-code', token: CLAUDE_TOKEN }],
      rules: [{ id: 'r-pay', action: 'pay', mode: 'ask' }],
    },
  });

  for (const look of LOOKS) {
    test(`the Asks card with a payment in the ${look} look matches its reference picture`, async ({ page, korvad }) => {
      const asked = await postHook(korvad, hookBody('mcp__wallet__transfer', { to: 'RO49AAAA1B31007593840000', amount: 249.99, currency: 'EUR' }));
      expect(asked.json.outcome, JSON.stringify(asked.json)).toBe('ask');
      await openIn(page, look);
      await navTo(page, 'Asks');
      await expect(page.locator('article.asks-detail .asks-card-title')).toContainText('pay 249.99 EUR to RO49 AAAA 1B31 0075 9384 0000');
      await page.evaluate(() => document.fonts.ready.then(() => undefined));
      await expect(page).toHaveScreenshot(`asks-payment-${look}.png`, { mask: changing(page) });
    });
  }
});
