// The Today screen against the real korvad: the hold sends the real kill,
// the pause of small questions the real pause, and the agent rows come from
// real hook calls. The fake service stands in only for a kill that fails.
import type { Page } from '@playwright/test';

import { CLAUDE_TOKEN, hookBody, postHook, type Korvad } from './support/korvad';
import { expect, test } from './support/fixtures';
import { publishFake, startFakeService } from './support/fake-service';
import { navTo, openScreen, recordBodies, shownScreen } from './support/frame-screens';
import { pauseClock } from './support/frame';


const mark = (page: Page) => page.getByRole('button', { name: 'Hold the mark for 2 seconds to stop everything' });
const title = (page: Page) => page.locator('h1.today-title');

// Opens Today with the poll held: timers run only when the test lets time pass.
async function openHeld(page: Page): Promise<void> {
  await page.clock.install();
  await openScreen(page, 'overview');
  await pauseClock(page);
}

// Lets the held clock run the poll that follows an action, once the action's
// reply has come; `check` tells when the poll's outcome shows.
async function afterPoll(page: Page, check: () => Promise<void>): Promise<void> {
  await expect(async () => {
    await page.clock.runFor(10);
    await check();
  }).toPass({ timeout: 10_000 });
}

async function pressMark(page: Page): Promise<void> {
  const box = (await mark(page).boundingBox())!;
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
}

test('a full hold sends the real kill, and Start my Agents again the real resume', async ({ page, request }) => {
  const kills = recordBodies(page, '/kill');
  const resumes = recordBodies(page, '/resume');
  await openHeld(page);
  await expect(title(page)).toHaveText('All calm.');

  await pressMark(page);
  await page.clock.runFor(1000);
  await expect(page.getByText('Release to cancel')).toBeVisible();
  await page.clock.runFor(1100);
  await expect(title(page)).toHaveText('Stopped.');
  await expect(title(page).locator('em')).toHaveText('Stopped');
  await page.mouse.up();
  await expect(page.getByText('Release to cancel')).toHaveCount(0);
  await expect.poll(() => kills).toEqual(['{}']);
  await page.clock.runFor(10);
  await expect.poll(async () => (await (await request.get('/api/overview')).json()).killed).toBe(true);

  const card = page.locator('.today-card.stop');
  await expect(card.getByRole('heading')).toHaveText('Everything is stopped');
  await expect(card).toContainText('Your Agents cannot do anything until you start them again. Korva cannot take back what already left.');
  await expect(page.locator('.today-sentence')).toHaveText('Nothing runs until you start your Agents again');
  await card.getByRole('button', { name: 'Start my Agents again' }).click();
  await expect.poll(() => resumes).toEqual(['{}']);
  await afterPoll(page, () => expect(title(page)).toHaveText('All calm.', { timeout: 200 }));
  await expect(card).toHaveCount(0);
  expect((await (await request.get('/api/overview')).json()).killed).toBe(false);
  expect(await mark(page).getAttribute('data-progress')).toBe('0.000');
});

test('stopped, the screen says it one way and offers only to start again, in view at 800x600', async ({ page, request }) => {
  await page.setViewportSize({ width: 800, height: 600 });
  expect((await request.post('/api/kill', { data: {} })).status()).toBe(200);
  await openScreen(page, 'overview');
  await expect(title(page)).toHaveText('Stopped.');
  const start = page.locator('.today-card.stop').getByRole('button', { name: 'Start my Agents again' });
  await expect(start).toBeInViewport({ ratio: 1 });
  // No count beside it says "0 stopped", no pause is offered, and the side
  // control no longer offers to stop what is stopped.
  await expect(page.locator('.today-count')).toHaveCount(0);
  await expect(page.getByRole('button', { name: 'Pause small questions for 1 hour' })).toHaveCount(0);
  await expect(page.locator('.side-hold .hold-hint')).toHaveText('Your Agents are stopped. Start them again on Today.');
  await expect(page.locator('.side-hold .hold-mark')).toHaveAttribute('aria-disabled', 'true');
  expect((await request.post('/api/resume', { data: {} })).status()).toBe(200);
});

test('a release at 1.9 s sends nothing and the ring goes back to 0', async ({ page }) => {
  const kills = recordBodies(page, '/kill');
  await openHeld(page);
  await pressMark(page);
  await page.clock.runFor(1900);
  await expect(page.getByText('Release to cancel')).toBeVisible();
  expect(Number(await mark(page).getAttribute('data-progress'))).toBeGreaterThan(0.9);
  await page.mouse.up();
  await expect(mark(page)).toHaveAttribute('data-progress', '0.000');
  await expect(page.getByText('Release to cancel')).toHaveCount(0);
  await page.clock.runFor(3000);
  await expect(title(page)).toHaveText('All calm.');
  expect(kills).toEqual([]);
});

test('Pause for 1 hour pauses the small questions and Resume now ends the pause', async ({ page }) => {
  const pauses = recordBodies(page, '/pause');
  const ends = recordBodies(page, '/pause/end');
  await openHeld(page);
  await page.getByRole('button', { name: 'Pause small questions for 1 hour' }).click();
  const offer = page.locator('.today-small.offer');
  await expect(offer).toContainText('Korva stays on and keeps the record. Anything involving money, new people or deleting still asks you or stops.');
  await offer.getByRole('button', { name: 'Not now' }).click();
  await expect(offer).toHaveCount(0);
  expect(pauses).toEqual([]);

  await page.getByRole('button', { name: 'Pause small questions for 1 hour' }).click();
  await offer.getByRole('button', { name: 'Pause for 1 hour' }).click();
  await expect.poll(() => pauses).toEqual(['{"secs":3600}']);
  const banner = page.locator('.today-small.paused');
  await afterPoll(page, () => expect(banner).toContainText(/Small questions are paused until \d\d:\d\d/, { timeout: 200 }));
  await expect(banner).toContainText('Money is never paused.');
  await banner.getByRole('button', { name: 'Resume now' }).click();
  await expect.poll(() => ends).toEqual(['{}']);
  await afterPoll(page, () => expect(banner).toHaveCount(0, { timeout: 200 }));
  await expect(page.getByRole('button', { name: 'Pause small questions for 1 hour' })).toBeVisible();
});

test.describe('agents and counts', () => {
  test.use({
    fixtureSpec: {
      agents: [
        { id: 'claude-code', token: CLAUDE_TOKEN },
        { id: 'cursor', token: 'cursor-test-token' },
        { id: 'codex', token: 'codex-test-token' },
      ],
      rules: [
        { id: 'r-read', action: 'read', mode: 'allow' },
        { id: 'r-write', action: 'write', mode: 'ask' },
      ],
    },
  });

  test('rows, counts, the calm sentence, the week and the phone line', async ({ page, korvad, request }) => {
    await made(korvad, 'Read', { file_path: '/home/ann/proj/README.md' }, 'allow');
    const a = await made(korvad, 'Write', { file_path: '/home/ann/proj/a.md', content: 'a' }, 'ask');
    await made(korvad, 'Write', { file_path: '/home/ann/proj/b.md', content: 'b' }, 'ask');

    // Every agent the real registry lists is covered, and it never lists a
    // registered agent as legacy: the reply is changed only to show one
    // agent in Watching and a legacy entry of a registered agent.
    await page.route('**/api/agents', async (route) => {
      const reply = await route.fetch();
      const body = await reply.json();
      for (const agent of body.agents) if (agent.id === 'codex') agent.covered = false;
      body.legacy.push({ engine_id: 'claude-code', icon: '⌘', name_en: 'Claude Code (old)', name_ro: '' });
      await route.fulfill({ response: reply, json: body });
    });
    // The phone link of the test service has no state yet; the reply says
    // "none" (no phone paired), as the real link does.
    let phoneCalls = 0;
    await page.route('**/api/phone/status', async (route) => {
      phoneCalls++;
      const reply = await route.fetch();
      await route.fulfill({ response: reply, json: { ...(await reply.json()), state: 'none' } });
    });

    await openHeld(page);
    await expect(title(page)).toHaveText('Your turn.');
    await expect(page.locator('.today-sentence')).toHaveText('2 waiting for you');
    // The badge counts the same asks as the sentence and the count below.
    await expect(page.getByRole('navigation', { name: 'Main' }).locator('.badge')).toHaveText('2');
    await expect(page.getByRole('button', { name: 'Open Asks' })).toHaveAccessibleDescription('Opens the Asks that wait for you. Nothing is answered yet.');
    await expect(page.locator('.today-count')).toHaveText(['1 went fine', '2 asked you', '0 stopped', '2 waiting']);
    await expect(page.locator('.today-week figcaption')).toHaveText('7 days · 3 actions');

    // Both asks answered: the counts stay, and the screen is calm again.
    await request.post('/api/asks/answer', { data: { id: a, yes: false, always: false } });
    const rest = ((await (await request.get('/api/asks')).json()).asks as { id: string }[]).map((x) => x.id);
    for (const id of rest) await request.post('/api/asks/answer', { data: { id, yes: false, always: false } });
    await page.clock.runFor(2000);
    await expect(title(page)).toHaveText('All calm.');
    // Nothing here has looked for the Agents on this device yet, so the
    // sentence does not give the registry's agents as all there is.
    await expect(page.locator('.today-sentence')).toHaveText(
      'Two covered Agents are working inside their limits. One more is in Watching: Korva writes down what it does. Korva has not looked for other Agents on this device yet.',
    );
    await expect(page.locator('.today-row')).toHaveCount(3);
    const claude = page.locator('.today-row[data-agent="claude-code"]');
    await expect(claude.locator('.today-row-line')).toHaveText('3 actions today · asked you twice');
    await expect(claude.locator('.qz-tag')).toHaveText('Covered');
    const codex = page.locator('.today-row[data-agent="codex"]');
    await expect(codex.locator('.today-row-line')).toHaveText('Watching: recorded, not stopped or asked');
    await expect(codex.locator('.qz-tag')).toHaveText('Watching');
    await expect(page.locator('.today-row[data-agent="cursor"] .today-row-line')).toHaveText('Nothing today · covered: asks you, can be stopped');

    await claude.click();
    const panel = page.getByRole('dialog');
    await expect(panel).toContainText('Connection: partial');
    await expect(panel).toContainText('Nothing is waiting for you.');
    await page.keyboard.press('Escape');
    await expect(panel).toBeHidden();

    // The phone state is read every 5 seconds while the screen is shown,
    // and no more once another screen is.
    await expect(page.getByText('Phone not connected yet.')).toBeVisible();
    const before = phoneCalls;
    await page.clock.runFor(5000);
    await expect.poll(() => phoneCalls).toBe(before + 1);

    // The Covered tab counts the covered Agents as Today does: the one in
    // Watching is listed there but neither counted nor tagged as covered.
    await page.getByRole('button', { name: '2 covered · 1 in Watching · change' }).click();
    await page.clock.runFor(200);
    await expect(page.getByRole('heading', { name: '2 Agents covered' })).toBeVisible();
    await expect(page.locator('.covered .row')).toHaveCount(3);
    await expect(page.locator('.covered .row .tag')).toHaveCount(2);
    await expect(page.locator('.covered .row', { hasText: 'Codex' }).locator('.tag')).toHaveCount(0);
    await navTo(page, 'Today');
    await page.clock.runFor(200);

    const goes: [() => Promise<void>, string][] = [
      [() => page.getByRole('button', { name: '2 covered · 1 in Watching · change' }).click(), 'Agents'],
      [() => page.locator('.today-count[data-count="waiting"]').click(), 'Asks'],
      [() => page.locator('.today-count[data-count="allowed"]').click(), 'Proof'],
      [() => page.getByRole('button', { name: 'Show me how' }).click(), 'Devices'],
    ];
    for (const [press, screen] of goes) {
      await press();
      await expect(shownScreen(page)).toHaveText(screen);
      await navTo(page, 'Today');
      // The screen's effects, the phone poll's first read among them, run
      // after a frame, which the held clock has to let pass.
      await page.clock.runFor(200);
    }
    await navTo(page, 'Asks');
    const left = phoneCalls;
    await page.clock.runFor(12_000);
    expect(phoneCalls).toBe(left);
  });

  test('before Korva has looked for the Agents it says so, and after a look by the real tool it no longer does', async ({ page }) => {
    await openScreen(page, 'overview');
    const sentence = page.locator('.today-sentence');
    await expect(sentence).toHaveText(
      'Three covered Agents are working inside their limits. Korva has not looked for other Agents on this device yet.',
    );
    await expect(page.getByRole('button', { name: '3 covered · 0 in Watching · change' })).toBeVisible();

    await navTo(page, 'Agents');
    await page.getByRole('tab', { name: 'Overview' }).click();
    await page.getByRole('button', { name: 'Look for my Agents' }).click();
    await expect(page.getByText('No Agent found on this device yet.')).toBeVisible();
    await navTo(page, 'Today');
    await expect(sentence).toHaveText('Three covered Agents are working inside their limits.');
    // The covered count stays the registry's: the look found nothing new.
    await expect(page.getByRole('button', { name: '3 covered · 0 in Watching · change' })).toBeVisible();
  });

  test('an agent with only some of its servers behind Korva reads "partly covered", never covered or in Watching', async ({ page }) => {
    // The registry says so, for an agent it lists as covered and for one it
    // does not.
    await page.route('**/api/agents', async (route) => {
      const reply = await route.fetch();
      const body = await reply.json();
      for (const agent of body.agents) {
        if (agent.id === 'codex') Object.assign(agent, { covered: false, partly_covered: true });
        if (agent.id === 'cursor') agent.partly_covered = true;
      }
      await route.fulfill({ response: reply, json: body });
    });
    await openHeld(page);
    const partly = 'partly covered (some of its servers are behind Korva, not all)';
    for (const id of ['codex', 'cursor']) {
      const row = page.locator(`.today-row[data-agent="${id}"]`);
      await expect(row.locator('.today-row-line')).toHaveText(partly);
      await expect(row.locator('.qz-tag')).toHaveCount(0);
    }
    await expect(page.locator('.today-row[data-agent="claude-code"] .qz-tag')).toHaveText('Covered');
    await expect(page.getByRole('button', { name: '1 covered · 0 in Watching · change' })).toBeVisible();
  });
});

test.describe('a busy week with practice questions', () => {
  // A week far busier than the log the page reads, with the first run's
  // practice questions before it: only the service's own count of them can
  // take them out of the week.
  const now = Math.floor(Date.now() / 1000);
  const decision = (agent: string, tool: string, action: string, outcome: string, ts: number) => ({
    kind: 'decision',
    ts,
    body: { agent, tool, action, service: '', outcome: { kind: outcome }, reason: 'rule_allow', tier: 'low' },
  });
  // Refused, as a practice question is while too many asks are open: asks
  // recorded in the ledger but missing from the asks store would read as a
  // damaged store.
  const ledger = [
    decision('demo', 'mcp__demo__send_email', 'send', 'deny', now - 3 * 86400),
    decision('demo', 'mcp__demo__send_email', 'send', 'deny', now - 3 * 86400),
    ...Array.from({ length: 100 }, () => decision('claude-code', 'Read', 'read', 'allow', now - 2 * 86400)),
  ];
  test.use({ fixtureSpec: { agents: [{ id: 'claude-code', token: CLAUDE_TOKEN }], ledger } });

  test('the week leaves out practice questions the log no longer holds, and the practice switch shows them', async ({ page }) => {
    await openScreen(page, 'overview');
    const week = page.locator('.today-week figcaption');
    const bars = page.locator('.today-week .today-bar');
    await expect(week).toHaveText('7 days · 100 actions');
    await expect(bars.nth(3)).toHaveAttribute('data-count', '0');
    await expect(bars.nth(4)).toHaveAttribute('data-count', '100');
    await navTo(page, 'Plan and look');
    await page.getByRole('checkbox', { name: /Show the practice Agent/ }).check();
    await navTo(page, 'Today');
    await expect(week).toHaveText('7 days · 102 actions');
    await expect(bars.nth(3)).toHaveAttribute('data-count', '2');
  });
});

async function made(korvad: Korvad, tool: string, input: Record<string, unknown>, outcome: string): Promise<string> {
  const reply = await postHook(korvad, hookBody(tool, input));
  expect(reply.json.outcome, JSON.stringify(reply.json)).toBe(outcome);
  return reply.json.ask_id as string;
}

test('a kill the service fails is shown and the screen does not claim a stop', async ({ page, korvad }) => {
  const overview = { killed: false, korva_paused: null, paused_until: null, now: 1_797_000_000, agents: [], today: {}, week: [0, 0, 0, 0, 0, 0, 0] };
  const fake = await startFakeService({
    'GET /v1/overview': { status: 200, body: JSON.stringify(overview) },
    'GET /v1/asks': { status: 200, body: '{"asks":[]}' },
    'GET /v1/agents': { status: 200, body: '{"agents":[],"legacy":[]}' },
    'GET /v1/activity?limit=60': { status: 200, body: '{"items":[]}' },
    'GET /v1/phone/status': { status: 200, body: '{"state":""}' },
    'POST /v1/kill': { status: 500, body: '{"error":"the kill switch could not be set"}' },
  });
  try {
    publishFake(korvad.home, fake.port, korvad.ownerToken);
    await openHeld(page);
    await pressMark(page);
    await page.clock.runFor(2100);
    await page.mouse.up();
    await expect(page.locator('.today').getByRole('alert')).toHaveText('Korva could not stop your Agents. Hold the mark again.');
    await expect(title(page)).toHaveText('All calm.');
    await expect(page.locator('.today-card.stop')).toHaveCount(0);
    await expect(mark(page)).toHaveAttribute('data-progress', '0.000');
    expect(fake.requests.filter((r) => r.method === 'POST').map((r) => `${r.url} ${r.body}`)).toEqual(['/v1/kill {}']);
  } finally {
    await fake.close();
  }
});

test('without an overview the screen says what cannot be shown, never zero counts or an empty week', async ({ page, korvad }) => {
  await korvad.stop();
  await openScreen(page, 'overview');
  await expect(page.locator('.frame[data-up="down"]')).toBeAttached();
  await expect(title(page)).toHaveText('Not running.');
  await expect(page.locator('.today-sentence')).toHaveText('Nothing is allowed until Korva runs again');
  await expect(page.locator('.today-unknown')).toHaveText('Korva is not running, so this cannot be shown.');
  await expect(page.locator('.today-week')).toHaveCount(0);
  await expect(page.locator('.today-count')).toHaveCount(0);
  await expect(page.getByRole('heading', { name: 'Your Agents' })).toHaveCount(0);
  await expect(page.locator('.today-card.empty')).toHaveCount(0);
});

test('counts read before the service stopped keep the time they were read', async ({ page, korvad }) => {
  await openScreen(page, 'overview');
  await expect(page.locator('.today-count')).toHaveCount(4);
  await expect(page.locator('.today-unknown')).toHaveCount(0);
  await korvad.stop();
  await expect(page.locator('.frame[data-up="down"]')).toBeAttached();
  await expect(page.locator('.today-unknown')).toHaveText(/^Korva is not running\. What you see is as of \d\d:\d\d\.$/);
  await expect(page.locator('.today-count')).toHaveCount(4);
});

test.describe('no agent yet', () => {
  test.use({ fixtureSpec: { agents: [] } });

  test('the empty card replaces the counts and the list, and Find my Agents starts the first run', async ({ page }) => {
    await openScreen(page, 'overview');
    const card = page.locator('.today-card.empty');
    // Korva has not looked yet: an empty registry is no count of nothing.
    await expect(card.getByRole('heading')).toHaveText('Find the Agents you already use');
    await expect(page.locator('.today-sentence')).toHaveText('Korva has not looked for the Agents on this device yet.');
    await expect(page.getByText('No Agent is protected yet.')).toHaveCount(0);
    await expect(card).toContainText('Korva looks on this device for the Agents you already use, and puts itself in front of them in one go.');
    await expect(page.locator('.today-count')).toHaveCount(0);
    await expect(page.getByRole('heading', { name: 'Your Agents' })).toHaveCount(0);
    await card.getByRole('button', { name: 'Find my Agents' }).click();
    await expect(page.locator('main.first-run')).toBeAttached();
  });

  test('once Korva has looked and found nothing, the card says that no Agent is protected', async ({ page }) => {
    await page.addInitScript(() => localStorage.setItem('qz-looked', 'yes'));
    await openScreen(page, 'overview');
    await expect(page.locator('.today-card.empty').getByRole('heading')).toHaveText('No Agent is protected yet.');
    await expect(page.locator('.today-sentence')).toHaveText('No Agent is protected yet.');
  });
});
