import type { Page } from '@playwright/test';

import { expect, test } from './support/fixtures';
import { openScreen } from './support/screens-page';
import { installShellDouble, shellCalls } from './support/shell-double';

const FAILED = 'The list of licences could not be opened from this copy of Korva. It is also in the file THIRD-PARTY-NOTICES.txt next to the program.';

// The list is the whole notices file (megabytes, with every Debian package the
// programs link), so reading and showing it takes a while on a loaded machine.
const LIST_WAIT = 30_000;

function countNotices(page: Page): () => number {
  let n = 0;
  page.on('request', (request) => {
    if (new URL(request.url()).pathname === '/third-party-notices.txt') n += 1;
  });
  return () => n;
}

test('outside the shell: the licence list, fetched once, and the look only', async ({ page, baseURL }) => {
  const fetched = countNotices(page);
  await openScreen(page, baseURL!, 'plan');
  await expect(page.getByRole('heading', { name: 'Plan and look' })).toBeVisible();
  await expect(page.getByText('Everything here stays on this device.')).toBeVisible();
  // Only the practice switch, which is the page's own, is there.
  await expect(page.locator('.scr-plan').getByRole('checkbox')).toHaveCount(1);
  await expect(page.locator('.scr-plan [data-switch="practice"]').getByRole('checkbox')).not.toBeChecked();
  await expect(page.getByText('Open at sign-in')).toHaveCount(0);

  const toggle = page.getByRole('button', { name: 'Show the licences' });
  await expect(toggle).toHaveAttribute('aria-expanded', 'false');
  await toggle.click();
  const list = page.getByLabel('Open-source licences', { exact: true });
  await expect(list).toContainText('preact', { timeout: LIST_WAIT });
  await expect(page.getByRole('button', { name: 'Hide the licences' })).toHaveAttribute('aria-expanded', 'true');
  await list.focus();
  await expect(list).toBeFocused();
  await page.getByRole('button', { name: 'Hide the licences' }).click();
  await expect(list).toHaveCount(0);
  await page.getByRole('button', { name: 'Show the licences' }).click();
  await expect(list).toContainText('preact', { timeout: LIST_WAIT });
  expect(fetched()).toBe(1);

  const looks = page.getByRole('group', { name: 'Look' }).getByRole('button');
  await expect(looks).toHaveCount(3);
  await expect(page.locator('.scr-plan [data-look="night"]')).toHaveAttribute('aria-pressed', 'true');
  await expect(looks).toHaveText(['Night', 'Day', 'Midnight']);
  await page.locator('.scr-plan [data-look="day"]').click();
  await expect(page.locator('.scr-plan [data-look="day"]')).toHaveAttribute('aria-pressed', 'true');
  await expect(page.locator('.scr-plan [data-look="night"]')).toHaveAttribute('aria-pressed', 'false');
  // The frame's look: applied to the page and stored.
  await expect(page.locator('html')).toHaveAttribute('data-look', 'day');
  expect(await page.evaluate(() => localStorage.getItem('qz-look'))).toBe('day');
});

test('a licence list that fails shows the banner and is fetched again at the next opening', async ({ page, baseURL }) => {
  const fetched = countNotices(page);
  await page.route('**/third-party-notices.txt', (route) => route.fulfill({ status: 500, body: 'no' }));
  await openScreen(page, baseURL!, 'plan');
  await page.getByRole('button', { name: 'Show the licences' }).click();
  await expect(page.locator('.scr-plan').getByRole('alert')).toHaveText(FAILED);
  await expect(page.getByLabel('Open-source licences', { exact: true })).toHaveCount(0);
  await page.getByRole('button', { name: 'Hide the licences' }).click();
  await page.unroute('**/third-party-notices.txt');
  await page.getByRole('button', { name: 'Show the licences' }).click();
  await expect(page.getByLabel('Open-source licences', { exact: true })).toContainText('preact', { timeout: LIST_WAIT });
  await expect(page.locator('.scr-plan').getByRole('alert')).toHaveCount(0);
  expect(fetched()).toBe(2);
});

test('inside the shell: a failed change keeps the box and shows why; a failed read hides the switch', async ({ page, baseURL }) => {
  await installShellDouble(page, {
    autostart_get: { value: true },
    autostart_set: { error: 'the autostart value could not be written' },
    signin_notice_get: { value: false },
    signin_notice_set: { value: null },
  });
  await openScreen(page, baseURL!, 'plan');
  const autostart = page.getByRole('checkbox', { name: /Show Korva in the tray when you sign in\./ });
  const notice = page.getByRole('checkbox', {
    name: 'Show a notice when your computer starts. One short notice at sign-in saying whether Korva is on, paused or stopped.',
  });
  await expect(page.getByRole('heading', { name: 'Open at sign-in' })).toBeVisible();
  await expect(autostart).toBeChecked();
  await expect(notice).not.toBeChecked();

  await autostart.click();
  await expect(page.locator('[data-switch="autostart"] [role="alert"]')).toHaveText('the autostart value could not be written');
  await expect(autostart).toBeChecked();

  await notice.click();
  await expect(notice).toBeChecked();
  await expect(page.locator('[data-switch="signin_notice"] [role="alert"]')).toHaveCount(0);
  const sets = (await shellCalls(page)).filter((c) => c.cmd.endsWith('_set'));
  expect(sets).toEqual([
    { cmd: 'autostart_set', args: { on: false } },
    { cmd: 'signin_notice_set', args: { on: true } },
  ]);
});

test('inside the shell, a switch whose value cannot be read is not shown', async ({ page, baseURL }) => {
  await installShellDouble(page, {
    autostart_get: { error: 'cannot read the autostart value' },
    signin_notice_get: { value: 'yes' },
  });
  await openScreen(page, baseURL!, 'plan');
  await expect(page.getByRole('heading', { name: 'Plan and look' })).toBeVisible();
  await expect
    .poll(async () => (await shellCalls(page)).map((c) => c.cmd).filter((cmd) => cmd.endsWith('_get')).sort())
    .toEqual(['autostart_get', 'signin_notice_get']);
  // Only the practice switch, which is the page's own, is there.
  await expect(page.locator('.scr-plan').getByRole('checkbox')).toHaveCount(1);
  await expect(page.locator('.scr-plan [data-switch="practice"]').getByRole('checkbox')).not.toBeChecked();
  await expect(page.getByText('Open at sign-in')).toHaveCount(0);
});
