import { spawn, type ChildProcess } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

import type { Page } from '@playwright/test';

import { fakeJson as json, fakePageTest } from './support/fake-page';
import { expect, test } from './support/fixtures';
import { cleanEnv } from './support/korvad';
import { KORVAD, TZ_OFFSET_SECS } from './support/paths';
import { openScreen } from './support/screens-page';
import { installShellDouble } from './support/shell-double';
import { TestRelay } from './support/test-relay';

const engineTag = (page: Page) => page.locator('[data-tag="engine"]');
const phoneTag = (page: Page) => page.locator('[data-tag="phone"]');
const nameField = (page: Page) => page.getByLabel('The name this device has on your phone');

test.describe('Devices against the real service', () => {
  test('saves a trimmed name, fills an emptied field at the next poll and shows the phone state', async ({ page, baseURL, korvad }) => {
    await page.clock.install();
    await openScreen(page, baseURL!, 'devices');
    await expect(engineTag(page)).toHaveText('Korva running');
    // The real service has no phone paired: the pairing banner shows.
    await expect(phoneTag(page)).toHaveText('Not connected');
    await expect(page.getByText('Phone not connected yet: no phone has scanned a code from this device.')).toBeVisible();
    await expect(page.getByRole('button', { name: 'Connect my phone' })).toBeEnabled();

    await page.getByText('Rename this device').click();
    await nameField(page).fill('  Ann laptop  ');
    await page.getByRole('button', { name: 'Save name' }).click();
    await expect(nameField(page)).toHaveValue('Ann laptop');
    await expect(page.getByText('Saved.', { exact: true })).toBeVisible();
    await expect(page.locator('[data-name]')).toHaveText('Ann laptop');

    // Typing clears the saved line; an emptied field takes the service's
    // name at the next poll and keeps anything the person typed.
    await nameField(page).fill('');
    await expect(page.getByText('Saved.', { exact: true })).toHaveCount(0);
    await page.clock.runFor(1500);
    await expect(nameField(page)).toHaveValue('Ann laptop');
    // A name changed elsewhere shows at the next poll; the typed text stays.
    await nameField(page).fill('Ann');
    const renamed = await fetch(`${korvad.url}/v1/device`, {
      method: 'POST',
      headers: { 'x-korva-token': korvad.ownerToken, 'content-type': 'application/json' },
      body: JSON.stringify({ name: 'Desk' }),
    });
    expect(renamed.status).toBe(200);
    await page.clock.runFor(1500);
    await expect(page.locator('[data-name]')).toHaveText('Desk');
    await expect(nameField(page)).toHaveValue('Ann');
  });

  test('a stopped service reads "Not running", and "Start Korva" brings the real service back', async ({ page, baseURL, korvad }) => {
    // It starts the real service twice.
    test.slow();
    let started: ChildProcess | undefined;
    let calls = 0;
    await page.exposeBinding('korvaStartEngine', async () => {
      calls += 1;
      // The first start fails, as a start that cannot bring the service up.
      if (calls === 1) throw new Error('korvad did not start');
      started = spawn(KORVAD, ['supervise'], {
        env: cleanEnv({ KORVA_HOME: korvad.home, KORVA_TZ_OFFSET_SECS: String(TZ_OFFSET_SECS) }),
        stdio: 'ignore',
        detached: true,
      });
      await serviceAnswers(korvad.home, korvad.port);
      return null;
    });
    await installShellDouble(page, { start_engine: { binding: 'korvaStartEngine' } });
    await page.clock.install();
    try {
      await openScreen(page, baseURL!, 'devices');
      await expect(engineTag(page)).toHaveText('Korva running');

      await korvad.stop();
      await page.clock.runFor(1500);
      await expect(engineTag(page)).toHaveText('Not running');
      await expect(page.getByText("Korva's engine is not running, so nothing can connect.")).toBeVisible();
      await expect(phoneTag(page)).toHaveText('Not connected');
      await expect(page.getByRole('button', { name: 'Connect my phone' })).toHaveCount(0);

      await page.getByRole('button', { name: 'Start Korva' }).click();
      await expect(page.getByText('Korva did not start. Sign out and in again, or install Korva again.')).toBeVisible();
      await expect(page.getByRole('button', { name: 'Start Korva' })).toBeEnabled();

      // The real service starts under the sanitizers, which can take a while.
      await page.getByRole('button', { name: 'Start Korva' }).click();
      await expect(engineTag(page)).toHaveText('Korva running', { timeout: 45_000 });
      await expect(page.getByText('Korva did not start. Sign out and in again, or install Korva again.')).toHaveCount(0);
      await expect(page.getByRole('button', { name: 'Start Korva' })).toHaveCount(0);
      expect(calls).toBe(2);
    } finally {
      await stopGroup(started);
    }
  });
});

test.describe('Pairing against the real service and a test relay', () => {
  test('a scripted phone pairs from the link the screen shows, and the screen turns to its paired form', async ({ page, baseURL, korvad }) => {
    const relay = await TestRelay.start();
    try {
      // The page's relay is fixed when it is built; its pair request goes to
      // the test relay instead, by the loopback host name as the built-in
      // relay is named.
      const relayUrl = `http://localhost:${relay.port}`;
      const sent: unknown[] = [];
      await page.route('**/api/phone/pair', async (route) => {
        const body = JSON.parse(route.request().postData() ?? '{}') as Record<string, unknown>;
        sent.push(body);
        await route.continue({ postData: JSON.stringify({ ...body, relay: relayUrl }) });
      });
      await page.clock.install();
      await openScreen(page, baseURL!, 'devices');
      await expect(phoneTag(page)).toHaveText('Not connected');
      await page.getByRole('button', { name: 'Connect my phone' }).click();

      await expect(phoneTag(page)).toHaveText('Waiting for your phone');
      const link = page.locator('code.qz-link');
      await expect(link).toHaveText(new RegExp(`^${relayUrl}/korva/app/pair/#v1\\.`));
      expect(sent).toEqual([{ relay: 'http://localhost:8790' }]);
      const src = await page.locator('img.qz-qr').getAttribute('src');
      expect(Buffer.from(src!.split(',')[1], 'base64').toString('utf8')).toMatch(/^<svg /);

      expect(await relay.pair((await link.textContent())!)).toBe('posted');
      // The link pairs on its next pass; the screen shows it at its next poll.
      await expect
        .poll(async () => {
          const reply = await fetch(`${korvad.url}/v1/phone/status`, { headers: { 'x-korva-token': korvad.ownerToken } });
          return ((await reply.json()) as { state: string }).state;
        })
        .toBe('paired');
      await page.clock.runFor(1500);
      await expect(phoneTag(page)).toHaveText('Connected');
      await expect(page.getByText('Your phone is connected. Asks go to your phone and the stop button works from it.')).toBeVisible();
      await expect(page.locator('img.qz-qr')).toHaveCount(0);
    } finally {
      await relay.stop();
    }
  });
});

// Waits until daemon.json names a service other than the stopped one and
// that service answers.
async function serviceAnswers(home: string, oldPort: number): Promise<void> {
  const deadline = Date.now() + 60_000;
  while (Date.now() < deadline) {
    try {
      const { port } = JSON.parse(readFileSync(join(home, 'daemon.json'), 'utf8')) as { port: number };
      if (port !== oldPort && (await fetch(`http://127.0.0.1:${port}/health`)).status === 200) return;
    } catch {
      // Not written yet, or not answering yet.
    }
    await new Promise((done) => setTimeout(done, 50));
  }
  throw new Error('the started service did not answer');
}

async function stopGroup(child: ChildProcess | undefined): Promise<void> {
  if (child?.pid === undefined || child.exitCode !== null || child.signalCode !== null) return;
  const ended = new Promise<void>((done) => child.once('exit', () => done()));
  process.kill(-child.pid, 'SIGTERM');
  const timer = setTimeout(() => {
    try {
      process.kill(-child.pid!, 'SIGKILL');
    } catch {
      // Gone already.
    }
  }, 10_000);
  await ended;
  clearTimeout(timer);
}

// The relay cannot be reached from the test machines and the phone link's
// states cannot be staged through the real service, so these cases run
// against a scripted stand-in for the service.
const fake = fakePageTest(() => ({
  'GET /v1/phone/status': json(200, { state: 'none' }),
  'GET /v1/device': json(200, { name: 'Ann PC', kind: 'pc' }),
  'POST /v1/phone/unpair': json(200, { ok: true }),
}));

const SVG = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 4 4"><rect width="2" height="2"/><script>window.ran = 1</script></svg>';

fake.describe('Devices with a stand-in service', () => {
  fake('follows the phone through pairing and paired, with and without a passkey', async ({ page, origin, routes, service }) => {
    routes['GET /v1/phone/status'] = json(200, { state: 'pairing', svg: SVG, link: 'https://relay.example/p#k', error: 'the phone took too long', expires: 1 });
    await page.clock.install();
    await openScreen(page, origin, 'devices');
    await expect(phoneTag(page)).toHaveText('Waiting for your phone');
    await expect(page.getByText('Scan this code with your phone camera. It works for 5 minutes.')).toBeVisible();
    const src = await page.locator('img.qz-qr').getAttribute('src');
    expect(src?.startsWith('data:image/svg+xml;base64,')).toBe(true);
    expect(Buffer.from(src!.split(',')[1], 'base64').toString('utf8')).toBe(SVG);
    await expect(page.locator('code.qz-link')).toHaveText('https://relay.example/p#k');
    await expect(page.getByText('the phone took too long')).toBeVisible();
    // Nothing of the code runs in the page, and the SVG is no markup of it.
    expect(await page.evaluate(() => (window as unknown as { ran?: number }).ran)).toBeUndefined();
    await expect(page.locator('.scr-devices svg')).toHaveCount(0);
    await expect(page.getByRole('button', { name: 'Connect my phone' })).toHaveCount(0);

    for (const [passkey, line] of [
      [true, 'Passkey is set up: money and other serious questions can be approved from the phone.'],
      [false, 'No passkey yet: open the phone app, You, then Set up my passkey, to approve serious questions from the phone.'],
    ] as const) {
      routes['GET /v1/phone/status'] = json(200, { state: 'paired', device: 'Pixel', passkey });
      await page.clock.runFor(1500);
      await expect(phoneTag(page)).toHaveText('Connected');
      await expect(page.getByText('Your phone is connected. Asks go to your phone and the stop button works from it.')).toBeVisible();
      await expect(page.getByText(line)).toBeVisible();
      await expect(page.locator('img.qz-qr')).toHaveCount(0);
    }
    await page.getByRole('button', { name: 'Disconnect this phone' }).click();
    await expect
      .poll(() => service.requests.filter((r) => r.method === 'POST' && r.url === '/v1/phone/unpair').map((r) => r.body))
      .toEqual(['{}']);
  });

  fake('shows the refused limit and a phone gone at the relay', async ({ page, origin, routes }) => {
    routes['GET /v1/phone/status'] = json(200, { state: 'none', refused_limit: 3 });
    await page.clock.install();
    await openScreen(page, origin, 'devices');
    await expect(page.locator('.qz-phone [role="alert"]')).toHaveText('This phone already answers for 3 devices.');
    routes['GET /v1/phone/status'] = json(200, { state: 'none', gone_at_relay: true });
    await page.clock.runFor(1500);
    await expect(page.locator('.qz-phone [role="alert"]')).toHaveText('Your phone is no longer connected to Korva on this device. If you still use it, pair it again.');
    await expect(page.getByText('Phone not connected yet: no phone has scanned a code from this device.')).toBeVisible();
  });

  fake('pairs through the built-in relay and shows why a pairing did not start', async ({ page, origin, routes, service }) => {
    await openScreen(page, origin, 'devices');
    // Never the system's words: the address tried and what to do, in view.
    const noRelay = 'No relay answered at http://localhost:8790. Start the relay, or start Korva with KORVA_RELAY_URL naming one that runs, then try again.';
    routes['POST /v1/phone/pair'] = json(502, { error: 'connect: Connection refused' });
    await page.getByRole('button', { name: 'Connect my phone' }).click();
    await expect(page.locator('.qz-phone [role="alert"]')).toHaveText(noRelay);
    await expect(page.locator('.qz-phone [role="alert"]')).toBeInViewport();
    const pair = service.requests.filter((r) => r.method === 'POST' && r.url === '/v1/phone/pair');
    expect(pair.map((r) => JSON.parse(r.body))).toEqual([{ relay: 'http://localhost:8790' }]);

    routes['POST /v1/phone/pair'] = json(504, { error: 'the relay did not answer' });
    await page.getByRole('button', { name: 'Connect my phone' }).click();
    await expect(page.locator('.qz-phone [role="alert"]')).toHaveText(noRelay);

    routes['POST /v1/phone/pair'] = json(409, {});
    await page.getByRole('button', { name: 'Connect my phone' }).click();
    await expect(page.locator('.qz-phone [role="alert"]')).toHaveText('Could not start. Check your internet connection, then try again.');
    await expect(page.getByRole('button', { name: 'Connect my phone' })).toBeEnabled();
  });

  fake('a phone status of 503 reads as a service that is not running', async ({ page, origin, routes }) => {
    routes['GET /v1/phone/status'] = json(503, { error: 'rules_not_verified' });
    await openScreen(page, origin, 'devices');
    await expect(engineTag(page)).toHaveText('Not running');
    await expect(page.getByText("Korva's engine is not running, so nothing can connect.")).toBeVisible();
    await expect(phoneTag(page)).toHaveText('Not connected');
    await expect(page.getByRole('button', { name: 'Connect my phone' })).toHaveCount(0);
    // The device record still names the device.
    await expect(page.locator('[data-name]')).toHaveText('Ann PC');
  });
});
