// The People screen against the real korvad: the second key's holders, the
// two-key rules, the waiting time and pairing a holder's phone through the
// test relay and its scripted phone.
import { readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import type { Locator, Page } from '@playwright/test';

import { fakeJson as json, fakePageTest } from './support/fake-page';
import { ownerCall } from './support/frame';
import { expect, test } from './support/fixtures';
import { CLAUDE_TOKEN, prepareHome, type FixtureSpec, type Korvad } from './support/korvad';
import { navTo } from './support/frame-screens';
import { openScreen } from './support/screens-page';
import { TestRelay } from './support/test-relay';

const BUILT_IN_RELAY = 'http://localhost:8790';

type Holders = { id: string; name: string; role: string }[];

function withSecondKey(holders: Holders, rules = { pay_over: 125000 as number | null, new_payee: false, publish_or_send: true }, waitSecs = 3600): FixtureSpec {
  return {
    agents: [{ id: 'claude-code', token: CLAUDE_TOKEN }],
    second_key: { kind: 'halvion.korva.second-key-settings', version: 1, holders, rules, wait_secs: waitSecs },
  };
}

const MARIA = { id: 'maria', name: 'Maria Pop', role: 'sister' };
const DAN = { id: 'dan', name: 'Dan', role: '' };

const screen = (page: Page) => page.locator('.scr-people');
const row = (page: Page, name: string) => page.locator('li.qz-row', { has: page.locator('b', { hasText: new RegExp(`^${name}$`) }) });
const payOver = (page: Page) => page.getByRole('checkbox', { name: 'A payment over' });
const amount = (page: Page) => page.getByRole('spinbutton', { name: 'A payment over' });
const newPayee = (page: Page) => page.getByRole('checkbox', { name: 'Any payment to an account Korva has not seen this device pay before' });
const publish = (page: Page) => page.getByRole('checkbox', { name: 'Publishing or sending in the firm’s name' });
const waitButton = (page: Page, minutes: number) => page.getByRole('button', { name: `${minutes} minutes`, exact: true });
const saveButton = (page: Page) => page.getByRole('button', { name: 'Save and sign' });
const turnOff = (page: Page) => page.getByRole('button', { name: 'Turn off two keys' });
const alert = (page: Page) => screen(page).getByRole('alert');
const count = (page: Page) => page.locator('.ppl-count');
const SAVED = 'Saved and signed on this device.';

// The bodies of the page's saves, parsed, in order.
function recordSaves(page: Page): unknown[] {
  const bodies: unknown[] = [];
  page.on('request', (request) => {
    if (new URL(request.url()).pathname === '/api/second-key' && request.method() === 'PUT') {
      bodies.push(JSON.parse(request.postData() ?? 'null'));
    }
  });
  return bodies;
}

// Opens the screen once its first status read is in.
async function openPeople(page: Page, origin: string): Promise<void> {
  const first = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/second-key' && r.request().method() === 'GET');
  await openScreen(page, origin, 'people');
  await first;
}

async function status(korvad: Korvad): Promise<Record<string, unknown>> {
  const reply = await ownerCall(korvad, 'GET', '/second-key');
  expect(reply.status).toBe(200);
  return reply.json as Record<string, unknown>;
}

async function expectWait(page: Page, minutes: number): Promise<void> {
  for (const n of [15, 30, 60]) {
    await expect(waitButton(page, n)).toHaveAttribute('aria-pressed', n === minutes ? 'true' : 'false');
  }
  await expect(screen(page).getByText(`After ${minutes} minutes Korva says No and writes it down. A missing answer is never a yes.`)).toBeVisible();
}

async function expectChecked(box: Locator, checked: boolean): Promise<void> {
  if (checked) await expect(box).toBeChecked();
  else await expect(box).not.toBeChecked();
}

test.describe('People with no second key yet', () => {
  test('shows the first-time values, and adding a person saves at once and gives the new row its phone button', async ({ page, baseURL, korvad }) => {
    const saves = recordSaves(page);
    await openPeople(page, baseURL!);
    await expect(page.locator('.scr-people h1')).toHaveText('People');
    await expect(page.locator('.scr-people .hd p')).toHaveText('Who holds a key, and which actions need two.');
    await expect(count(page)).toHaveText('1 of 5 people');
    await expect(page.locator('li[data-owner]')).toHaveText(/^YYouOwner · this deviceFirst key$/);
    await expectChecked(payOver(page), true);
    await expect(amount(page)).toHaveValue('500');
    await expect(amount(page)).toBeEnabled();
    await expect(page.locator('.ppl-amount')).toHaveText('EUR');
    await expectChecked(newPayee(page), true);
    await expectChecked(publish(page), false);
    await expectWait(page, 30);
    await expect(screen(page).getByText('Add one person first: two keys need someone to hold the second.')).toBeVisible();
    await expect(saveButton(page)).toBeDisabled();
    await expect(turnOff(page)).toHaveCount(0);
    await expect(page.locator('[data-banner]')).toHaveCount(0);
    await expect(screen(page).getByText('A second person gets four facts on their own phone: which rule asked, when you said yes, which device and the deadline. They never see the action itself, your files, your screen or your record.')).toBeVisible();

    // A blank name adds nobody.
    const add = page.getByRole('button', { name: 'Add a person' });
    await page.getByLabel('Name', { exact: true }).fill('   ');
    await expect(add).toBeDisabled();
    await expect(page.getByLabel('Name', { exact: true })).toHaveAttribute('maxlength', '40');
    await expect(page.getByLabel('Role (optional)')).toHaveAttribute('maxlength', '40');

    await page.getByLabel('Name', { exact: true }).fill('  Maria Pop  ');
    await page.getByLabel('Role (optional)').fill(' sister ');
    await add.click();
    await expect(row(page, 'Maria Pop')).toBeVisible();
    expect(saves).toEqual([
      {
        holders: [{ name: 'Maria Pop', role: 'sister' }],
        rules: { pay_over_cents: 50000, new_payee: true, publish_or_send: false },
        wait_minutes: 30,
      },
    ]);
    await expect(page.getByLabel('Name', { exact: true })).toHaveValue('');
    await expect(page.getByLabel('Role (optional)')).toHaveValue('');
    await expect(row(page, 'Maria Pop').locator('small')).toHaveText('sister · phone not connected yet');
    await expect(row(page, 'Maria Pop').locator('.qz-initials')).toHaveText('MP');
    // The reload gave the new holder its id, so its phone can be connected.
    await expect(row(page, 'Maria Pop').getByRole('button', { name: 'Connect their phone' })).toBeVisible();
    await expect(row(page, 'Maria Pop')).toHaveAttribute('data-holder', 'maria-pop');
    await expect(row(page, 'Maria Pop').locator('.qz-tag')).toHaveAttribute('data-marked', 'false');
    await expect(screen(page).getByText(SAVED)).toBeVisible();
    await expect(count(page)).toHaveText('2 of 5 people');
    await expect(turnOff(page)).toBeVisible();
    await expect(saveButton(page)).toBeDisabled();
    await expect(screen(page).getByText('Add one person first: two keys need someone to hold the second.')).toHaveCount(0);

    expect(await status(korvad)).toMatchObject({
      state: 'on',
      holders: [{ id: 'maria-pop', name: 'Maria Pop', role: 'sister' }],
      rules: { pay_over: 50000, new_payee: true, publish_or_send: false },
      wait_minutes: 30,
    });
  });
});

test.describe('People with two holders in force', () => {
  test.use({ fixtureSpec: withSecondKey([MARIA, DAN]) });

  test('unticking the threshold sends null; ticking it again shows 500 EUR, and 12.345 stores 1235 cents', async ({ page, baseURL, korvad }) => {
    const saves = recordSaves(page);
    await openPeople(page, baseURL!);
    await expect(row(page, 'Maria Pop')).toBeVisible();
    await expect(amount(page)).toHaveValue('1250');
    await expectChecked(newPayee(page), false);
    await expectChecked(publish(page), true);
    await expectWait(page, 60);
    await expect(saveButton(page)).toBeDisabled();
    await expect(count(page)).toHaveText('3 of 5 people');

    await payOver(page).uncheck();
    await expect(amount(page)).toHaveValue('');
    await expect(amount(page)).toBeDisabled();
    await saveButton(page).click();
    await expect(screen(page).getByText(SAVED)).toBeVisible();
    expect(saves).toEqual([
      {
        holders: [MARIA, DAN],
        rules: { pay_over_cents: null, new_payee: false, publish_or_send: true },
        wait_minutes: 60,
      },
    ]);
    expect(((await status(korvad)).rules as Record<string, unknown>).pay_over).toBeNull();
    await expectChecked(payOver(page), false);
    await expect(saveButton(page)).toBeDisabled();

    await payOver(page).check();
    await expect(amount(page)).toHaveValue('500');
    // Editing takes the saved line away: it would be wrong beside unsaved edits.
    await expect(screen(page).getByText(SAVED)).toHaveCount(0);
    await amount(page).fill('12.345');
    await saveButton(page).click();
    await expect(screen(page).getByText(SAVED)).toBeVisible();
    expect((saves[1] as { rules: unknown }).rules).toEqual({ pay_over_cents: 1235, new_payee: false, publish_or_send: true });
    expect(((await status(korvad)).rules as Record<string, unknown>).pay_over).toBe(1235);
    await expect(amount(page)).toHaveValue('12.35');
  });

  test('edits in progress survive the poll, which brings stopped holders and stops when the screen is left', async ({ page, baseURL, korvad }) => {
    let reads = 0;
    page.on('request', (request) => {
      if (new URL(request.url()).pathname === '/api/second-key' && request.method() === 'GET') reads += 1;
    });
    await page.clock.install();
    await openPeople(page, baseURL!);
    await expect(row(page, 'Dan')).toBeVisible();
    await waitButton(page, 15).click();
    await newPayee(page).check();
    await amount(page).fill('75');

    // The holder's id, as the service keeps it in the file, shown as given.
    writeFileSync(join(korvad.home, 'second-key-stopped.json'), '["dan"]');
    await page.clock.runFor(2000);
    await expect(page.locator('[data-banner="stopped"]')).toHaveText(['dan stopped holding the second key. Name a new person on People.']);
    await expectWait(page, 15);
    await expectChecked(newPayee(page), true);
    await expect(amount(page)).toHaveValue('75');
    await expect(saveButton(page)).toBeEnabled();
    await expect(row(page, 'Dan')).toBeVisible();

    await navTo(page, 'Devices');
    await page.locator('.scr-devices').waitFor();
    const before = reads;
    await page.clock.runFor(6000);
    expect(reads).toBe(before);
  });

  test('a refused save keeps the working copy and its changed mark: bad_pay_over and a missing owner key read "Could not save."', async ({ page, baseURL, korvad }) => {
    await openPeople(page, baseURL!);
    await expect(row(page, 'Dan')).toBeVisible();
    await waitButton(page, 15).click();
    await publish(page).uncheck();

    // The page never sends a broken amount; the request is changed on its
    // way so that the real service refuses it with a code of no text of its own.
    await page.route('**/api/second-key', async (route) => {
      if (route.request().method() !== 'PUT') return route.continue();
      const body = JSON.parse(route.request().postData() ?? '{}') as { rules: Record<string, unknown> };
      body.rules.pay_over_cents = 12.5;
      const reply = await route.fetch({ postData: JSON.stringify(body) });
      expect(await reply.json()).toEqual({ error: 'bad_pay_over' });
      await route.fulfill({ response: reply });
    });
    await saveButton(page).click();
    await expect(alert(page)).toHaveText('Could not save.');
    await expect(screen(page).getByText(SAVED)).toHaveCount(0);
    await expectWait(page, 15);
    await expectChecked(publish(page), false);
    await expect(saveButton(page)).toBeEnabled();
    await page.unroute('**/api/second-key');

    // Without the key nothing can be signed; the signed settings stay as
    // they were.
    const settings = readFileSync(join(korvad.home, 'second_key.json'), 'utf8');
    rmSync(join(korvad.home, 'owner.key'));
    expect((await ownerCall(korvad, 'POST', '/reload')).status).toBe(200);
    const refused = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/second-key' && r.request().method() === 'PUT');
    await saveButton(page).click();
    expect(await (await refused).json()).toEqual({ error: 'no_owner_key' });
    await expect(alert(page)).toHaveText('Could not save.');
    await expectWait(page, 15);
    await expect(saveButton(page)).toBeEnabled();
    expect(readFileSync(join(korvad.home, 'second_key.json'), 'utf8')).toBe(settings);
  });

  test('turning off sends DELETE, empties the list and shows the first state again', async ({ page, baseURL, korvad }) => {
    await openPeople(page, baseURL!);
    await expect(row(page, 'Dan')).toBeVisible();
    await turnOff(page).click();
    await expect(turnOff(page)).toHaveCount(0);
    await expect(page.locator('li[data-holder]')).toHaveCount(0);
    await expect(count(page)).toHaveText('1 of 5 people');
    await expect(screen(page).getByText('Add one person first: two keys need someone to hold the second.')).toBeVisible();
    expect(await status(korvad)).toMatchObject({ state: 'off' });
    // The rules keep the values they had, to be saved again with a new person.
    await expect(amount(page)).toHaveValue('1250');
    await expectWait(page, 60);
  });

  test('pairing shows the code card, an unknown holder shows the service\'s words, and a scripted phone connects', async ({ page, baseURL, korvad }) => {
    const relay = await TestRelay.start();
    try {
      // The page's relay is fixed when it is built; its pair request goes to
      // the test relay instead. The first request also names a holder the
      // service does not know.
      const relayUrl = `http://localhost:${relay.port}`;
      const sent: unknown[] = [];
      let holder: string | undefined = 'nobody';
      await page.route('**/api/second-key/pair', async (route) => {
        const body = JSON.parse(route.request().postData() ?? '{}') as Record<string, unknown>;
        sent.push(body);
        await route.continue({ postData: JSON.stringify({ ...body, relay: relayUrl, ...(holder !== undefined ? { holder } : {}) }) });
      });
      await page.clock.install();
      await openPeople(page, baseURL!);
      const maria = row(page, 'Maria Pop');
      await expect(maria.locator('small')).toHaveText('sister · phone not connected yet');
      await expect(row(page, 'Dan').locator('small')).toHaveText('phone not connected yet');

      await maria.getByRole('button', { name: 'Connect their phone' }).click();
      await expect(alert(page)).toHaveText('unknown_holder');
      await expect(page.locator('.qz-pairing')).toHaveCount(0);

      holder = undefined;
      await maria.getByRole('button', { name: 'Connect their phone' }).click();
      const card = page.locator('.qz-pairing');
      await expect(card.locator('p').first()).toHaveText('Maria Pop scans this code with their phone camera. It works for 5 minutes.');
      await expect(alert(page)).toHaveCount(0);
      await expect(card).toContainText('Cannot scan? Open this link on your phone:');
      await expect(card).toContainText('The code is used once and never sent to our servers.');
      const link = card.locator('code.qz-link');
      await expect(link).toHaveText(new RegExp(`^${relayUrl}/`));
      expect(sent).toEqual([
        { holder: 'maria', relay: BUILT_IN_RELAY },
        { holder: 'maria', relay: BUILT_IN_RELAY },
      ]);
      const src = await card.locator('img.qz-qr').getAttribute('src');
      expect(src?.startsWith('data:image/svg+xml;base64,')).toBe(true);
      expect(Buffer.from(src!.split(',')[1], 'base64').toString('utf8')).toMatch(/^<svg /);
      await expect(screen(page).locator('svg')).toHaveCount(0);

      expect(await relay.pair((await link.textContent())!)).toBe('posted');
      await expect
        .poll(async () => ((await status(korvad)).phones as Record<string, { state: string }>).maria?.state)
        .toBe('paired');
      await page.clock.runFor(2000);
      await expect(maria.locator('small')).toHaveText('sister · phone connected');
      await expect(maria.locator('.qz-tag')).toHaveAttribute('data-marked', 'true');
      await expect(maria.getByRole('button', { name: 'Connect their phone' })).toHaveCount(0);
      await expect(row(page, 'Dan').getByRole('button', { name: 'Connect their phone' })).toBeVisible();
      // The card stays until the screen is left.
      await expect(card).toBeVisible();
      await navTo(page, 'Devices');
      await navTo(page, 'People');
      await expect(maria).toBeVisible();
      await expect(page.locator('.qz-pairing')).toHaveCount(0);
    } finally {
      await relay.stop();
    }
  });
});

test.describe('People with four holders', () => {
  test.use({ fixtureSpec: withSecondKey([MARIA, DAN, { id: 'ion', name: 'Ion', role: '' }, { id: 'eva', name: 'Eva Lind', role: 'accountant' }]) });

  test('shows 5 of 5 without the add row, and removing one saves at once and brings it back', async ({ page, baseURL, korvad }) => {
    const saves = recordSaves(page);
    await openPeople(page, baseURL!);
    await expect(count(page)).toHaveText('5 of 5 people');
    await expect(page.locator('li[data-holder]')).toHaveCount(4);
    await expect(page.getByLabel('Name', { exact: true })).toHaveCount(0);
    await expect(page.getByRole('button', { name: 'Add a person' })).toHaveCount(0);

    await row(page, 'Ion').getByRole('button', { name: 'Remove' }).click();
    await expect(count(page)).toHaveText('4 of 5 people');
    expect(saves).toEqual([
      {
        holders: [MARIA, DAN, { id: 'eva', name: 'Eva Lind', role: 'accountant' }],
        rules: { pay_over_cents: 125000, new_payee: false, publish_or_send: true },
        wait_minutes: 60,
      },
    ]);
    await expect(page.getByLabel('Name', { exact: true })).toBeVisible();
    await expect(row(page, 'Ion')).toHaveCount(0);
    expect(((await status(korvad)).holders as Holders).map((h) => h.id)).toEqual(['maria', 'dan', 'eva']);
  });

  test('at 800x600 every name and role keeps to one or two lines, with the buttons beside or under it', async ({ page, baseURL }) => {
    await page.setViewportSize({ width: 800, height: 600 });
    await openPeople(page, baseURL!);
    for (const name of ['Maria Pop', 'Dan', 'Ion', 'Eva Lind']) {
      const main = row(page, name).locator('.qz-row-main');
      const words = await main.evaluate((el) => {
        // The lines a text takes: the distinct tops of its pieces.
        const lines = (e: Element) => {
          const range = document.createRange();
          range.selectNodeContents(e);
          return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
        };
        return { width: el.getBoundingClientRect().width, name: lines(el.querySelector('b')!), line: lines(el.querySelector('small')!) };
      });
      expect(words.width, name).toBeGreaterThan(180);
      expect(words.name, name).toBe(1);
      expect(words.line, name).toBeLessThanOrEqual(2);
    }
  });
});

// The signed settings changed on disk after they were signed.
const tampered = test.extend({
  korvaHome: async ({ fixtureSpec, personHome }, use) => {
    const dir = join(personHome, 'korva-home');
    prepareHome(dir, fixtureSpec);
    const file = join(dir, 'second_key.json');
    const signed = readFileSync(file, 'utf8');
    expect(signed).toContain('Maria Pop');
    writeFileSync(file, signed.replace('Maria Pop', 'Mario Pop'));
    await use(dir);
  },
});

tampered.describe('People with settings changed outside Korva', () => {
  tampered.use({ fixtureSpec: withSecondKey([MARIA]) });

  tampered('show the broken banner and leave the first-time values', async ({ page, baseURL }) => {
    await openPeople(page, baseURL!);
    await expect(page.locator('[data-banner="broken"]')).toHaveText(
      'The two-key settings on this device were changed outside Korva and are not signed by you. Until you save them again, Korva refuses every action they cover.',
    );
    await expect(page.locator('li[data-holder]')).toHaveCount(0);
    await expect(turnOff(page)).toHaveCount(0);
    await expect(amount(page)).toHaveValue('500');
    await expectWait(page, 30);
  });
});

// Replies the real service cannot be made to give: a status with members of
// the wrong type, a status read that fails, and a relay that never answers.
const fake = fakePageTest(() => ({
  'GET /v1/second-key': json(200, {
    state: 'on',
    holders: [
      { id: 7, name: 'Ann', role: 'desk' },
      { id: 'bo', name: 'Bo Lind', role: '' },
    ],
    phones: { bo: { state: 'PAIRED' } },
    rules: { pay_over: 'lots', new_payee: 'yes', publish_or_send: true },
    wait_minutes: 15,
    stopped: ['eve', 7],
  }),
}));

fake.describe('People with a stand-in service', () => {
  fake('reads the status strictly and keeps the last one while a read fails', async ({ page, origin, routes, service }) => {
    await page.clock.install();
    await openPeople(page, origin);
    await expect(row(page, 'Bo Lind')).toBeVisible();
    // Without a text id a holder cannot be paired; a state other than
    // "paired" is no connected phone.
    await expect(row(page, 'Ann').getByRole('button', { name: 'Connect their phone' })).toHaveCount(0);
    await expect(row(page, 'Ann').getByRole('button', { name: 'Remove' })).toBeVisible();
    await expect(row(page, 'Bo Lind').locator('small')).toHaveText('phone not connected yet');
    await expect(row(page, 'Bo Lind').getByRole('button', { name: 'Connect their phone' })).toBeVisible();
    await expect(row(page, 'Bo Lind').locator('.qz-initials')).toHaveText('BL');
    await expect(page.locator('[data-banner="stopped"]')).toHaveText(['eve stopped holding the second key. Name a new person on People.']);
    // Unreadable rules read as the first working copy has them.
    await expect(amount(page)).toHaveValue('500');
    await expectChecked(newPayee(page), true);
    await expectChecked(publish(page), true);
    await expectWait(page, 15);
    await expect(turnOff(page)).toBeVisible();

    const reads = () => service.requests.filter((r) => r.method === 'GET' && r.url === '/v1/second-key').length;
    routes['GET /v1/second-key'] = json(500, { error: 'internal' });
    const before = reads();
    await page.clock.runFor(2000);
    await page.clock.runFor(2000);
    await expect.poll(reads).toBeGreaterThanOrEqual(before + 2);
    await expect(page.locator('[data-banner="stopped"]')).toHaveCount(1);
    await expect(turnOff(page)).toBeVisible();

    // An unknown state counts as off; the working copy stays as it is.
    routes['GET /v1/second-key'] = json(200, { state: 'sleeping', stopped: [] });
    await page.clock.runFor(2000);
    await expect(turnOff(page)).toHaveCount(0);
    await expect(page.locator('[data-banner]')).toHaveCount(0);
    await expect(page.locator('li[data-holder]')).toHaveCount(2);
  });

  fake('a pairing that did not start shows the service\'s words, or the fixed line without any', async ({ page, origin, routes, service }) => {
    await openPeople(page, origin);
    const connect = async () => {
      const replied = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/second-key/pair');
      await row(page, 'Bo Lind').getByRole('button', { name: 'Connect their phone' }).click();
      await replied;
    };
    // A relay that cannot be reached is said in words: the address tried and what to do.
    const noRelay = `No relay answered at ${BUILT_IN_RELAY}. Start the relay, or start Korva with KORVA_RELAY_URL naming one that runs, then try again.`;
    for (const reply of [
      json(504, { error: 'the relay did not answer' }),
      json(502, { error: 'connect: Connection refused' }),
      json(502, {}),
      json(502, { error: '  ' }),
    ]) {
      routes['POST /v1/second-key/pair'] = reply;
      await connect();
      await expect(alert(page)).toHaveText(noRelay);
      await expect(alert(page)).toBeInViewport();
      await expect(page.locator('.qz-pairing')).toHaveCount(0);
    }
    const pair = service.requests.filter((r) => r.method === 'POST' && r.url === '/v1/second-key/pair');
    expect(pair[0] !== undefined ? JSON.parse(pair[0].body) : null).toEqual({ holder: 'bo', relay: BUILT_IN_RELAY });
    routes['POST /v1/second-key/pair'] = json(502, { error: 'relay answered 400' });
    await connect();
    await expect(alert(page)).toHaveText(`The relay at ${BUILT_IN_RELAY} did not start the pairing. Start Korva with KORVA_RELAY_URL naming another relay, then try again.`);

    routes['POST /v1/second-key/pair'] = json(200, { link: 'https://relay.example/p#k' });
    await connect();
    await expect(alert(page)).toHaveText('Could not start. Check the address under More, then try again.');
    await expect(page.locator('.qz-pairing')).toHaveCount(0);
    routes['POST /v1/second-key/pair'] = json(500, { error: 'phone link is not running' });
    await connect();
    await expect(alert(page)).toHaveText('phone link is not running');
  });
});
