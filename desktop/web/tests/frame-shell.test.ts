// The frame inside the shell, with the shell double standing in for the
// desktop host and the real korvad behind it.
import type { Page } from '@playwright/test';

import { expect, test } from './support/fixtures';
import { notifications, ownerCall, recordNotifications, skipFirstRun } from './support/frame';
import { hookBody, postHook } from './support/korvad';
import { installShellDouble, shellCalls, type CommandAnswer } from './support/shell-double';

async function openInShell(page: Page, answers: Record<string, CommandAnswer>): Promise<void> {
  await installShellDouble(page, answers);
  await skipFirstRun(page);
  await page.goto('/');
  await expect(page.locator('.frame[data-up="ok"]')).toBeAttached();
}

const quits = async (page: Page) => (await shellCalls(page)).filter((c) => c.cmd === 'quit_app').map((c) => c.args);

test('Quit from the dialog pauses the service first, and records whether that worked', async ({ page, korvad }) => {
  await openInShell(page, { signin_notice_due: { value: false }, quit_app: { value: null } });

  await page.evaluate(() => window.__korvaEmit!('quit-requested', null));
  const dialog = page.getByRole('dialog');
  await expect(dialog.getByRole('heading')).toHaveText('Quit Korva: your Agents will run without checks.');
  await expect(dialog).toContainText('Money, secrets and never rules still stop them. Korva checks again when you open it.');
  await expect(dialog.getByRole('button')).toHaveText(['Pause instead', 'Quit', 'Cancel']);
  await expect(dialog.getByRole('button', { name: 'Pause instead' })).toBeFocused();

  const pause = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/korva/pause');
  await dialog.getByRole('button', { name: 'Quit' }).click();
  const reply = await pause;
  expect(reply.status()).toBe(200);
  expect(reply.request().postDataJSON()).toEqual({ secs: null });
  await expect.poll(() => quits(page)).toEqual([{ paused: true }]);
  await expect(dialog).toHaveCount(0);

  // Paused, the dialog says so and quits without another pause.
  await expect(page.getByRole('button', { name: 'Paused' })).toBeVisible();
  await page.evaluate(() => window.__korvaEmit!('quit-requested', null));
  await expect(dialog.getByRole('heading')).toHaveText('Korva is paused.');
  await expect(dialog).toContainText('Your Agents run without checks until you open Korva and resume.');
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  await expect(dialog).toHaveCount(0);

  // With the service gone the pause fails, and the quit says so.
  expect((await ownerCall(korvad, 'POST', '/korva/resume', {})).status).toBe(200);
  await expect(page.getByRole('button', { name: 'Korva active' })).toBeVisible();
  await korvad.stop();
  await expect(page.getByRole('alert')).toBeVisible();
  await page.evaluate(() => window.__korvaEmit!('quit-requested', null));
  await dialog.getByRole('button', { name: 'Quit' }).click();
  await expect.poll(() => quits(page)).toEqual([{ paused: true }, { paused: false }]);
});

test('"Pause instead" offers the four pauses and keeps the application running', async ({ page }) => {
  await openInShell(page, { signin_notice_due: { value: false }, quit_app: { value: null } });
  await page.evaluate(() => window.dispatchEvent(new Event('korva:quit-requested')));
  const dialog = page.getByRole('dialog');
  await dialog.getByRole('button', { name: 'Pause instead' }).click();
  await expect(dialog.getByRole('button')).toHaveText(['30 minutes', '1 hour', 'Until tonight', 'Until I resume']);
  await expect(dialog.getByRole('button', { name: '30 minutes' })).toBeFocused();
  // A new request opens the dialog afresh, outside the choices.
  await page.evaluate(() => window.__korvaEmit!('quit-requested', null));
  await expect(dialog.getByRole('button')).toHaveText(['Pause instead', 'Quit', 'Cancel']);
  await dialog.getByRole('button', { name: 'Pause instead' }).click();
  const pause = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/korva/pause');
  await dialog.getByRole('button', { name: 'Until I resume' }).click();
  expect((await pause).request().postDataJSON()).toEqual({ secs: null });
  await expect(dialog).toHaveCount(0);
  await expect(page.locator('.paused-left')).toHaveText('until you resume');
  expect(await quits(page)).toEqual([]);
});

test.describe('notifications', () => {
  test.beforeEach(async ({ context, baseURL }) => {
    await context.grantPermissions(['notifications'], { origin: baseURL });
  });

  test('the sign-in notice takes the form of the service state', async ({ page, korvad }) => {
    await recordNotifications(page);
    const answers = { signin_notice_due: { value: true }, show_notice: { value: false } };
    await openInShell(page, answers);
    await expect.poll(() => notifications(page)).toEqual([{ title: 'Halvion Korva is on', body: 'Watching your Agents. Click to open.' }]);
    const calls = await shellCalls(page);
    expect(calls.filter((c) => c.cmd === 'signin_notice_due')).toHaveLength(1);
    expect(calls.find((c) => c.cmd === 'show_notice')?.args).toEqual({
      title: 'Halvion Korva is on',
      body: 'Watching your Agents. Click to open.',
    });

    expect((await ownerCall(korvad, 'POST', '/korva/pause', { secs: null })).status).toBe(200);
    await page.reload();
    await expect
      .poll(() => notifications(page))
      .toEqual([{ title: 'Halvion Korva', body: 'Korva is paused until you resume. Click to open.' }]);

    expect((await ownerCall(korvad, 'POST', '/kill', {})).status).toBe(200);
    await page.reload();
    await expect.poll(() => notifications(page)).toEqual([{ title: 'Halvion Korva', body: 'Your Agents are stopped. Click to resume.' }]);
  });

  test('no sign-in notice is shown when it is not due', async ({ page }) => {
    await recordNotifications(page);
    await openInShell(page, { signin_notice_due: { value: false }, show_notice: { value: false } });
    await expect.poll(async () => (await shellCalls(page)).some((c) => c.cmd === 'signin_notice_due')).toBe(true);
    expect(await notifications(page)).toEqual([]);
  });

  test('a new real ask is notified once, with and without its folder', async ({ page, korvad }) => {
    await recordNotifications(page);
    await openInShell(page, { signin_notice_due: { value: false }, show_notice: { value: false } });
    // The first list is only remembered; wait for one more poll after it.
    await expect.poll(async () => (await shellCalls(page)).filter((c) => c.args.path === '/asks').length).toBeGreaterThan(1);

    const made = [
      await postHook(korvad, hookBody('Write', { file_path: '/home/ann/proj/notes.md', content: 'x' })),
      await postHook(korvad, hookBody('Write', { file_path: '/home/ann/proj/todo.md', content: 'x' }, '')),
    ];
    expect(made.map((m) => m.status)).toEqual([200, 200]);

    const { json } = await ownerCall(korvad, 'GET', '/asks');
    const asks = (json as { asks: { agent: string; shown: { what: string; cwd?: string }; wait_text: string }[] }).asks;
    expect(asks).toHaveLength(2);
    const overview = (await ownerCall(korvad, 'GET', '/overview')).json as { agents: { id: string; name_en: string }[] };
    const name = overview.agents.find((a) => a.id === asks[0].agent)!.name_en;
    const body = (ask: (typeof asks)[number]) => {
      const where = ask.shown.cwd ? `Where: ${ask.shown.cwd}.` : 'Where: the Agent did not say which folder.';
      return `${name} wants to: ${ask.shown.what}. ${where} ${ask.wait_text}`.trim();
    };
    const expected = asks.map((ask) => ({ title: 'Your turn', body: body(ask) }));
    await expect.poll(async () => (await notifications(page)).slice().sort((a, b) => String(a.body).localeCompare(String(b.body)))).toEqual(
      expected.sort((a, b) => a.body.localeCompare(b.body)),
    );
    expect(expected.some((n) => n.body.includes('Where: /home/ann/proj.'))).toBe(true);
    expect(expected.some((n) => n.body.includes('Where: the Agent did not say which folder.'))).toBe(true);

    // Later polls see the same asks and notify nothing more.
    const before = (await shellCalls(page)).filter((c) => c.args.path === '/asks').length;
    await expect.poll(async () => (await shellCalls(page)).filter((c) => c.args.path === '/asks').length).toBeGreaterThan(before + 1);
    expect(await notifications(page)).toHaveLength(2);
  });
});
