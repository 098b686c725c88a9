// How the real page looks to a person, against the real korvad: every screen
// in every look keeps its text inside the window with no two text boxes
// running together, tabs show their choice to the eye as well as to
// assistive technology, and the frame stays put while only the main area
// scrolls.
import type { Page } from '@playwright/test';

import { CLAUDE_TOKEN, hookBody, postHook, type Korvad } from './support/korvad';
import { expect, test } from './support/fixtures';
import { pauseClock } from './support/frame';
import { navTo } from './support/frame-screens';
import { frameBoxes, layoutFaults } from './support/layout';

const SCREENS = ['Today', 'Asks', 'Agents', 'Proof', 'Devices', 'People', 'Plan and look'] as const;
const LOOKS = ['night', 'day', 'midnight'] as const;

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
});

async function askToPublish(korvad: Korvad): Promise<string> {
  const reply = await postHook(korvad, hookBody('Bash', { command: 'rm -rf dist && npm publish --access public' }));
  expect(reply.json.outcome, JSON.stringify(reply.json)).toBe('ask');
  return reply.json.ask_id as string;
}

async function openIn(page: Page, look: string): Promise<void> {
  await page.addInitScript((chosen) => {
    localStorage.setItem('qz-setup', 'done');
    localStorage.setItem('qz-look', chosen);
  }, look);
  await page.goto('/');
  await page.locator('.frame[data-up="ok"]').waitFor();
}

// The screen has drawn what the poll brought.
async function settled(page: Page, screen: string): Promise<void> {
  await expect(page.getByRole('navigation', { name: 'Main' }).locator('button[aria-current="page"] .nav-name')).toHaveText(screen);
  await expect(page.locator('main.main h1').first()).toBeVisible();
  await page.evaluate(() => document.fonts.ready.then(() => undefined));
}

for (const look of LOOKS) {
  test(`every screen in the ${look} look keeps its words inside the window and apart`, async ({ page, korvad }) => {
    await askToPublish(korvad);
    await openIn(page, look);
    await expect(page.locator('html')).toHaveAttribute('data-look', look);
    for (const screen of SCREENS) {
      await navTo(page, screen);
      await settled(page, screen);
      if (screen === 'Asks') await expect(page.locator('article.asks-detail')).toBeVisible();
      expect(await layoutFaults(page), `${screen} in ${look}`).toEqual([]);
      for (const tab of await page.getByRole('tab').all()) {
        await tab.click();
        await expect(tab).toHaveAttribute('aria-selected', 'true');
        expect(await layoutFaults(page), `${screen}, tab ${await tab.innerText()}, in ${look}`).toEqual([]);
      }
    }
  });
}

test('the check sees words that run together', async ({ page }) => {
  await openIn(page, 'night');
  await navTo(page, 'Agents');
  await page.getByRole('tab', { name: 'Covered' }).click();
  await expect(page.locator('.covered .row')).toHaveCount(1);
  expect(await layoutFaults(page)).toEqual([]);
  // The row as a browser draws it without the shared styles.
  await page.addStyleTag({ content: '.main .row, .main .row .ic, .main .row .nm { display: inline; gap: 0; width: auto; padding: 0; }' });
  expect((await layoutFaults(page)).map((f) => f.kind)).toContain('touch');
});

test('a chosen tab looks different from the same tab when another is chosen', async ({ page }) => {
  await openIn(page, 'night');
  for (const screen of ['Agents', 'Proof']) {
    await navTo(page, screen);
    const tabs = page.getByRole('tab');
    const first = tabs.first();
    const paint = () =>
      first.evaluate((el) => {
        const s = getComputedStyle(el);
        return [s.color, s.backgroundColor, s.borderBottomColor, s.fontWeight].join(' ');
      });
    await first.click();
    await expect(first).toHaveAttribute('aria-selected', 'true');
    const chosen = await paint();
    await tabs.nth(1).click();
    await expect(first).toHaveAttribute('aria-selected', 'false');
    expect(await paint(), screen).not.toBe(chosen);
  }
});

for (const size of [
  { width: 960, height: 640 },
  { width: 800, height: 600 },
]) {
  test.describe(`a window of ${size.width}×${size.height}`, () => {
    test.use({ viewport: size });

    test('keeps the top bar and the side bar with hold-to-stop in view; only the main area scrolls', async ({ page, korvad }) => {
      await askToPublish(korvad);
      await openIn(page, 'night');
      for (const screen of SCREENS) {
        await navTo(page, screen);
        await settled(page, screen);
        await page.locator('main.main').evaluate((el) => el.scrollTo(0, el.scrollHeight));
        const boxes = await frameBoxes(page);
        expect(boxes.pageScrolls, screen).toBe(false);
        expect(boxes.top!.top, screen).toBe(0);
        expect(boxes.hold!.bottom, screen).toBeLessThanOrEqual(size.height);
        expect(boxes.version!.bottom, screen).toBeLessThanOrEqual(size.height);
        expect(boxes.main!.bottom, screen).toBeLessThanOrEqual(size.height);
        await expect(page.getByRole('button', { name: 'Hold for 2 seconds to stop every Agent' })).toBeInViewport();
        await expect(page.locator('.top .chip')).toBeInViewport();
        expect(await layoutFaults(page), `${screen} at ${size.width}×${size.height}`).toEqual([]);
      }
    });
  });
}

test('the ask is an approval card: who and the whole command, the suggested answer focused, the time left, and the answer kept in view', async ({ page, korvad }) => {
  const id = await askToPublish(korvad);
  await page.clock.install();
  await openIn(page, 'night');
  await navTo(page, 'Asks');
  const card = page.locator(`article.asks-detail[data-ask="${id}"]`);
  await expect(card.locator('.asks-card-title')).toHaveText('Claude Code wants to run rm -rf dist && npm publish --access public');
  await expect(card.locator('.asks-command')).toHaveText('rm -rf dist && npm publish --access public');
  const no = card.getByRole('button', { name: 'No', exact: true });
  await expect(no).toHaveClass(/\bpri\b/);
  await expect(no).toBeFocused();
  const paint = (name: string) =>
    card.getByRole('button', { name, exact: true }).evaluate((el) => {
      const s = getComputedStyle(el);
      return `${s.backgroundColor} ${s.color}`;
    });
  expect(await paint('No')).not.toBe(await paint('Allow once'));
  await pauseClock(page);
  // A poll redraws the card; the focus stays where it is.
  const polled = page.waitForResponse((r) => r.url().endsWith('/api/asks'));
  await page.clock.runFor(2000);
  await polled;
  await expect(no).toBeFocused();

  const list = page.locator('.asks-list');
  const height = (await list.boundingBox())!.height;
  const after = page.waitForResponse((r) => r.url().endsWith('/api/asks'));
  await no.click();
  await expect(card.locator('.asks-answered')).toHaveText('Answered: No');
  // The poll after the answer no longer lists the ask; the card and its
  // place in the list stay until a second has passed.
  await after;
  await expect(card.locator('.asks-answered')).toHaveText('Answered: No');
  expect((await list.boundingBox())!.height).toBe(height);
  await page.clock.runFor(999);
  await expect(card.locator('.asks-answered')).toHaveText('Answered: No');
  await page.clock.runFor(1);
  await expect(page.getByText('Nothing is waiting for you.')).toBeVisible();
});

test('a waiting ask counts down to its time-out', async ({ page, korvad }) => {
  const id = await askToPublish(korvad);
  const wait = await fetch(`${korvad.url}/v1/asks/wait`, {
    method: 'POST',
    headers: { 'x-korva-token': korvad.ownerToken, 'content-type': 'application/json' },
    body: JSON.stringify({ id, wait: { kind: 'min15' } }),
  });
  expect(wait.status).toBe(200);
  await page.clock.install();
  await openIn(page, 'night');
  await navTo(page, 'Asks');
  const left = page.locator(`article.asks-detail[data-ask="${id}"] .asks-left`);
  await expect(left).toHaveText(/^Time left to answer: 1[45]:\d\d$/);
  await pauseClock(page);
  const before = Number(await left.getAttribute('data-left'));
  await page.clock.runFor(3000);
  await expect.poll(async () => Number(await left.getAttribute('data-left'))).toBeLessThanOrEqual(before - 2);
});

test('with the service down nothing says all is calm or that Korva is active', async ({ page, korvad }) => {
  await openIn(page, 'night');
  await expect(page.locator('.top .chip')).toHaveText('All calm');
  await korvad.stop();
  await expect(page.getByRole('alert')).toHaveText('Korva is not running. Nothing is allowed until it is.');
  await expect(page.locator('.top .chip')).toHaveText('Not running');
  await expect(page.locator('.hold-state')).toHaveText('Not running');
  await expect(page.locator('.top .switch')).toHaveText('Not running');
  await expect(page.locator('.top .switch')).toBeDisabled();
  await expect(page.locator('h1.today-title')).toHaveText('Not running.');
  await expect(page.locator('.frame')).not.toContainText(/All calm|Korva active/);
});
