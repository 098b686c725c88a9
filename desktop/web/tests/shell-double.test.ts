import { expect, test } from './support/fixtures';
import { installShellDouble, shellCalls } from './support/shell-double';

test('inside the shell the page reaches the service through daemon_call', async ({ page }) => {
  await installShellDouble(page, { signin_notice_due: { value: false } });
  await page.goto('/');
  await expect(page.locator('[data-up="ok"]')).toBeVisible();
  expect(await shellCalls(page)).toEqual(
    expect.arrayContaining(
      ['/overview', '/asks', '/activity?limit=60'].map((path) => ({ cmd: 'daemon_call', args: { method: 'GET', path, body: '' } })),
    ),
  );
});

test('the bridge resolves with values and rejects with the refusal texts', async ({ page }) => {
  await installShellDouble(page, { signin_notice_due: { value: true }, start_engine: { error: 'korvad was not found' } });
  await page.goto('/');
  const outcomes = await page.evaluate(async () => {
    const korva = window.webkit!.messageHandlers!.korva!;
    const settle = (p: Promise<unknown>) =>
      p.then(
        (value) => ({ value }),
        (error: unknown) => ({ error: error instanceof Error ? error.message : `not an Error: ${String(error)}` }),
      );
    return {
      due: await settle(korva.postMessage({ cmd: 'signin_notice_due', args: {} })),
      start: await settle(korva.postMessage({ cmd: 'start_engine', args: {} })),
      patch: await settle(korva.postMessage({ cmd: 'daemon_call', args: { method: 'PATCH', path: '/asks', body: '' } })),
      path: await settle(korva.postMessage({ cmd: 'daemon_call', args: { method: 'POST', path: '/kill?x', body: '{}' } })),
      cli: await settle(korva.postMessage({ cmd: 'korva_cli', args: { which: 'scan --json' } })),
      asks: await settle(korva.postMessage({ cmd: 'daemon_call', args: { method: 'GET', path: '/asks', body: '' } })),
    };
  });
  expect(outcomes.due).toEqual({ value: true });
  expect(outcomes.start).toEqual({ error: 'korvad was not found' });
  expect(outcomes.patch).toEqual({ error: 'method not allowed' });
  expect(outcomes.path).toEqual({ error: 'path not allowed' });
  expect(outcomes.cli).toEqual({ error: 'command not allowed' });
  expect(outcomes.asks).toEqual({ value: { status: 200, body: '{"asks":[]}' } });
});

test('__korvaEmit reaches listeners as a korva-shell-event', async ({ page }) => {
  await installShellDouble(page);
  await page.goto('/');
  const detail = await page.evaluate(
    () =>
      new Promise((resolve) => {
        window.addEventListener('korva-shell-event', (e) => resolve((e as CustomEvent).detail), { once: true });
        window.__korvaEmit!('quit-requested', null);
      }),
  );
  expect(detail).toEqual({ name: 'quit-requested', payload: null });
});
