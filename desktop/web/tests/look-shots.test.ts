// Reference pictures of the main screens in each look, made in Debian's
// Chromium at a fixed window and device scale, with the page's own fonts, a
// stopped clock and animations and carets off. What changes from run to run
// (times of day, the computer's name, the drawn emblems) is masked, and a
// small share of differing pixels is allowed for rasterisation.
import type { Page } from '@playwright/test';

import { CLAUDE_TOKEN, hookBody, postHook } from './support/korvad';
import { expect, test } from './support/fixtures';
import { navTo } from './support/frame-screens';

const SCREENS = [
  ['Today', 'today'],
  ['Asks', 'asks'],
  ['Agents', 'agents'],
  ['Proof', 'proof'],
  ['Devices', 'devices'],
  ['Plan and look', 'plan'],
] as const;
const LOOKS = ['night', 'day', 'midnight'] as const;

test.use({
  fixtureSpec: {
    agents: [{ id: 'claude-code', token: CLAUDE_TOKEN }],
    rules: [{ id: 'r-delete', action: 'delete', mode: 'ask' }],
  },
  viewport: { width: 960, height: 640 },
  deviceScaleFactor: 1,
});

// Everything whose pixels depend on the hour, the computer or an animation.
function changing(page: Page) {
  return [
    page.locator('canvas'),
    page.locator('.today-day'),
    page.locator('.asks-line small'),
    page.locator('.qz-clock'),
    page.locator('.qz-chain'),
    page.locator('.today-bars'),
    page.locator('.qz-row:has([data-tag="engine"]) .qz-row-main b'),
  ];
}

for (const look of LOOKS) {
  test(`the main screens in the ${look} look match their reference pictures`, async ({ page, korvad }) => {
    const reply = await postHook(korvad, hookBody('Bash', { command: 'rm -rf dist && npm publish --access public' }));
    expect(reply.json.outcome).toBe('ask');
    await page.clock.install();
    await page.addInitScript((chosen) => {
      localStorage.setItem('qz-setup', 'done');
      localStorage.setItem('qz-look', chosen);
    }, look);
    await page.goto('/');
    await page.locator('.frame[data-up="ok"]').waitFor();
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
    await page.evaluate(() => document.fonts.ready.then(() => undefined));
    for (const [label, name] of SCREENS) {
      await navTo(page, label);
      await expect(page.getByRole('navigation', { name: 'Main' }).locator('button[aria-current="page"] .nav-name')).toHaveText(label);
      if (name === 'asks') await expect(page.locator('article.asks-detail')).toBeVisible();
      if (name === 'agents') await expect(page.locator('.overview .row')).toHaveCount(1);
      if (name === 'proof') await expect(page.locator('.qz-timeline li').first()).toBeVisible();
      if (name === 'devices') await expect(page.locator('[data-tag="phone"]')).toHaveText('Not connected');
      // Screens with a poll of their own show what it brought.
      await page.clock.runFor(3100);
      await expect(page).toHaveScreenshot(`${name}-${look}.png`, {
        animations: 'disabled',
        caret: 'hide',
        scale: 'css',
        mask: changing(page),
        maxDiffPixelRatio: 0.015,
      });
    }
  });
}
