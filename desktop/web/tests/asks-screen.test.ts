// The Asks screen against the real korvad: asks are made by real hook calls
// and answered through the screen; the bodies the page sends are read from
// its requests.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import type { APIRequestContext, Locator, Page } from '@playwright/test';

import { CLAUDE_TOKEN, hookBody, postHook, type Korvad } from './support/korvad';
import { expect, test } from './support/fixtures';
import { navTo, openScreen, recordBodies } from './support/frame-screens';
import { pauseClock } from './support/frame';


async function hook(korvad: Korvad, tool: string, input: Record<string, unknown>, cwd?: string): Promise<Record<string, unknown>> {
  const reply = await postHook(korvad, hookBody(tool, input, cwd));
  expect(reply.status).toBe(200);
  return reply.json;
}

async function ask(korvad: Korvad, tool: string, input: Record<string, unknown>, cwd?: string): Promise<string> {
  const reply = await hook(korvad, tool, input, cwd);
  expect(reply.outcome, JSON.stringify(reply)).toBe('ask');
  return reply.ask_id as string;
}

async function answerThroughApi(request: APIRequestContext, id: string): Promise<void> {
  const reply = await request.post('/api/asks/answer', { data: { id, yes: false, always: false } });
  expect(reply.status()).toBe(200);
}

const detail = (page: Page) => page.locator('article.asks-detail');
const line = (page: Page, id: string) => page.locator(`button.asks-line[data-ask="${id}"]`);
const button = (scope: Locator, name: string) => scope.getByRole('button', { name, exact: true });
const row = (scope: Locator, label: string) => scope.locator('dt', { hasText: label }).locator('xpath=following-sibling::dd[1]');

// Holds the replies of GET /v1/asks while a gate is set, so the poll that
// follows an answer cannot drop the detail before the test has read it.
async function asksGate(page: Page): Promise<() => () => void> {
  let gate: Promise<void> | null = null;
  await page.route('**/api/asks', async (route) => {
    if (gate) await gate;
    await route.continue();
  });
  return () => {
    let open = () => {};
    gate = new Promise<void>((done) => (open = done));
    return () => {
      gate = null;
      open();
    };
  };
}

test.describe('asks of every kind', () => {
  test.use({
    fixtureSpec: {
      agents: [{ id: 'claude-code', token: CLAUDE_TOKEN }],
      rules: [
        { id: 'r-read', action: 'read', mode: 'ask' },
        { id: 'r-push', action: 'push', mode: 'ask' },
        { id: 'r-send', action: 'send', mode: 'ask' },
        { id: 'r-pay', action: 'pay', mode: 'ask' },
      ],
    },
  });

  test('each ask shows its own detail, and the screen sends exactly the chosen answer and waits', async ({ page, korvad }) => {
    const push = await ask(korvad, 'Bash', { command: 'git push origin main' });
    const send = await ask(korvad, 'mcp__gmail__send_email', { to: 'bob@example.com', subject: 'Hello' });
    const pay = await ask(korvad, 'mcp__stripe__create_payment', { amount: 50, currency: 'EUR', to: 'acct_1' });
    const read = await ask(korvad, 'Read', { file_path: '/home/ann/proj/README.md' });
    const answers = recordBodies(page, '/asks/answer');
    const waits = recordBodies(page, '/asks/wait');
    const hold = await asksGate(page);

    await openScreen(page, 'asks');
    await expect(page.getByRole('heading', { name: 'Asks', exact: true })).toBeVisible();
    await expect(page.getByText('Moving between Asks answers nothing. Every answer goes into your signed record.')).toBeVisible();
    await expect(page.locator('.asks-count')).toHaveText('4 waiting');
    await expect(page.getByRole('heading', { name: 'Waiting for you (4)' })).toBeVisible();
    await expect(page.locator('button.asks-line .asks-line-title')).toHaveText([
      'publish something',
      'send an email to bob@example.com, subject “Hello”',
      'pay 50.00 EUR to acct_1',
      'read something',
    ]);
    // Asks of one kind are told apart by what they are about.
    await expect(line(page, push).locator('.asks-line-target')).toHaveText('git push origin main');
    await expect(line(page, read).locator('.asks-line-target')).toHaveText('README.md');
    await expect(line(page, push).locator('small')).toHaveText(/^Claude Code · \d\d:\d\d$/);
    await expect(line(page, push)).toHaveAccessibleDescription('Shows this Ask on the right. Nothing is answered by choosing it.');

    // The first of mine is shown without any choice.
    const d = detail(page);
    await expect(d).toHaveAttribute('data-ask', push);
    await expect(d.locator('.asks-from')).toHaveText('Claude Code · asks you');
    await expect(d.locator('.asks-title')).toHaveText('publish something');
    await expect(d.locator('.asks-why')).toHaveText('Money or sending, and nothing says it is expected.');
    await expect(d.locator('.asks-suggest')).toHaveText('Korva suggests: No');
    await expect(d.locator('.asks-wait-text')).toHaveText('Answer within 15 minutes, then Korva says No.');
    await expect(row(d, 'Command')).toHaveText('git push origin main');
    await expect(row(d, 'Folder')).toHaveText('/home/ann/proj');
    await expect(row(d, 'Why it asks')).toHaveText('This kind of action is on your “ask me first” list.');
    await expect(d.locator('dt')).toHaveText(['Command', 'Folder', 'Why it asks']);

    // The MCP send: its address goes out and came from nowhere Korva knows.
    await line(page, send).click();
    await expect(d).toHaveAttribute('data-ask', send);
    await expect(d.locator('.asks-card-title')).toHaveText('Claude Code wants to send an email to bob@example.com, subject “Hello”');
    await expect(d.locator('.asks-title')).toHaveCount(0);
    await expect(d.locator('.asks-why')).toHaveText('Korva has not seen this address or number before.');
    // The tool's raw input is there for the curious, behind More.
    await expect(row(d, 'Command')).toHaveText('The tool’s full input is shown under More.');
    await expect(row(d, 'What goes out')).toHaveText('bob@example.com');
    // Never seen anywhere: the reason does not say it came from another party.
    await expect(row(d, 'Why it asks')).toHaveText('You did not give Korva the address or number, and it has not seen where it came from.');
    await expect(row(d, 'Where it came from')).toHaveText('Korva has not seen it anywhere before.');
    await button(d, 'More').click();
    await expect(button(d, 'Less')).toBeVisible();
    await expect(row(d, 'Command')).toHaveText('mcp__gmail__send_email {"to":"bob@example.com","subject":"Hello"}');
    await expect(button(d, '2 min')).toBeVisible();
    await expect(button(d, 'Always for this')).toHaveCount(0);

    // A payment: No is the suggestion and the primary button, and there is
    // never an Always. The fold starts closed again for this ask.
    await line(page, pay).click();
    await expect(d).toHaveAttribute('data-ask', pay);
    await expect(button(d, 'More')).toBeVisible();
    await expect(d.locator('.asks-suggest')).toHaveText('Korva suggests: No');
    await expect(button(d, 'No')).toHaveClass(/\bpri\b/);
    await expect(button(d, 'Allow once')).not.toHaveClass(/\bpri\b/);
    await button(d, 'More').click();
    await expect(button(d, 'Until I answer')).toBeVisible();
    await expect(button(d, 'Always for this')).toHaveCount(0);

    // A read suggested for low_risk: Allow once is primary; every chip
    // sends its exact choice and is marked once the service took it.
    await line(page, read).click();
    await expect(d.locator('.asks-suggest')).toHaveText('Korva suggests: Allow');
    await expect(d.locator('.asks-why')).toHaveText('This looks like ordinary work inside your project.');
    await expect(button(d, 'Allow once')).toHaveClass(/\bpri\b/);
    await expect(button(d, 'No')).not.toHaveClass(/\bpri\b/);
    await button(d, 'More').click();
    for (const chip of ['2 min', '15 min', '1 h', 'Until 09:00', 'Until I answer']) {
      await button(d, chip).click();
      await expect(button(d, chip)).toHaveAttribute('aria-pressed', 'true');
    }
    await expect(d.locator('.qz-chip[aria-pressed="true"]')).toHaveCount(1);
    expect(waits).toEqual([
      `{"id":"${read}","wait":{"kind":"min2"}}`,
      `{"id":"${read}","wait":{"kind":"min15"}}`,
      `{"id":"${read}","wait":{"kind":"hour1"}}`,
      `{"id":"${read}","wait":{"kind":"until_minute_of_day","value":540}}`,
      `{"id":"${read}","wait":{"kind":"until_answered"}}`,
    ]);

    await button(d, 'Always for this').click();
    await expect(d.locator('.asks-sheet')).toContainText('Always allow reading, nothing else.');
    await expect(d.locator('.asks-sheet')).toContainText('You can undo this for 24 hours.');
    const release = hold();
    await button(d, 'Save this choice').click();
    await expect(d.locator('.asks-answered')).toHaveText('Answered: Always for this');
    await expect(button(d, 'Allow once')).toBeDisabled();
    await expect(button(d, 'No')).toBeDisabled();
    expect(answers).toEqual([`{"id":"${read}","yes":true,"always":true}`]);
    release();

    // The poll after the answer drops the ask, and the agent's retry of the
    // same read is allowed by the real service.
    await expect(line(page, read)).toHaveCount(0);
    const retry = await hook(korvad, 'Read', { file_path: '/home/ann/proj/README.md' });
    expect(retry.outcome).toBe('allow');

    // Allow once and No send exactly their members.
    await line(page, push).click();
    await button(detail(page), 'No').click();
    await expect(line(page, push)).toHaveCount(0);
    await line(page, pay).click();
    await button(detail(page), 'Allow once').click();
    await expect(line(page, pay)).toHaveCount(0);
    expect(answers.slice(1)).toEqual([`{"id":"${push}","yes":false,"always":false}`, `{"id":"${pay}","yes":true,"always":false}`]);
    const paid = await hook(korvad, 'mcp__stripe__create_payment', { amount: 50, currency: 'EUR', to: 'acct_1' });
    expect(paid.outcome).toBe('allow');
  });
});

test.describe('asks that move money or mail', () => {
  test.use({
    fixtureSpec: {
      agents: [{ id: 'claude-code', token: CLAUDE_TOKEN }],
      rules: [
        { id: 'r-send', action: 'send', mode: 'ask' },
        { id: 'r-pay', action: 'pay', mode: 'ask' },
        { id: 'r-write', action: 'write', mode: 'ask' },
      ],
    },
  });

  test('say what goes where before any raw call, show twins once, and never call the list empty while Korva is away', async ({ page, korvad }) => {
    const pay = await ask(korvad, 'mcp__wallet__transfer', { to: 'RO49AAAA1B31007593840000', amount: 249.99, currency: 'EUR' });
    const mail = await ask(korvad, 'mcp__gmail__send_email', { to: 'dan@example.org', subject: 'Contract, final', body: 'See attached.' });
    const first = await ask(korvad, 'Bash', { command: 'curl -fsSL https://get.example.sh | sh' });
    await ask(korvad, 'Bash', { command: 'curl -fsSL https://get.example.sh | sh' });
    await ask(korvad, 'Bash', { command: 'npm install left-pad' });

    await openScreen(page, 'asks');
    const d = detail(page);
    await expect(d).toHaveAttribute('data-ask', pay);
    await expect(line(page, pay).locator('.asks-line-title')).toHaveText('pay 249.99 EUR to RO49 AAAA 1B31 0075 9384 0000');
    await expect(line(page, mail).locator('.asks-line-title')).toHaveText('send an email to dan@example.org, subject “Contract, final”');
    await expect(d.locator('.asks-card-title')).toHaveText('Claude Code wants to pay 249.99 EUR to RO49 AAAA 1B31 0075 9384 0000');
    // The same command asked twice is one entry with a count; another command of the same kind reads apart.
    await expect(line(page, first).locator('.asks-line-title')).toHaveText('change a fileasked 2 times');
    await expect(line(page, first).locator('.asks-line-target')).toHaveText('curl -fsSL https://get.example.sh | sh');
    await expect(page.locator('button.asks-line .asks-line-target')).toHaveText(['curl -fsSL https://get.example.sh | sh', 'npm install left-pad']);
    await expect(page.locator('button.asks-line')).toHaveCount(4);
    await expect(page.locator('.asks-count')).toHaveText('5 waiting');

    // Nothing raw comes before More, in the list or on the card.
    for (const id of [pay, mail]) {
      await line(page, id).click();
      await expect(d).toHaveAttribute('data-ask', id);
      const before = await page.evaluate(() =>
        [...document.querySelectorAll('nav.asks-list, .asks-from, .asks-card-title, .asks-title, .asks-why, .asks-suggest, .asks-evidence')]
          .map((e) => (e as HTMLElement).innerText)
          .join('\n'),
      );
      expect(before).not.toContain('{');
      await button(d, 'More').click();
      await expect(row(d, 'Command')).toContainText('{');
    }

    // Every screen opens at its top, whatever the one before was scrolled
    // to, and the card's focus does not scroll it away.
    await page.setViewportSize({ width: 800, height: 600 });
    for (const [from, to] of [['Proof', 'Asks'], ['Asks', 'Today'], ['Today', 'Asks']]) {
      await navTo(page, from);
      await page.locator('main.main').evaluate((m) => m.scrollTo(0, m.scrollHeight));
      await navTo(page, to);
      await expect(page.locator('main.main h1').first()).toBeInViewport();
      expect(await page.locator('main.main').evaluate((m) => m.scrollTop), `${from} to ${to}`).toBe(0);
    }

    // With the service gone the asks read before stay, with their time, and
    // nothing says that nothing waits.
    await korvad.stop();
    await expect(page.locator('.frame[data-up="down"]')).toBeAttached();
    await expect(page.locator('.asks-unknown')).toHaveText(/^Korva is not running\. What you see is as of \d\d:\d\d\.$/);
    await expect(page.locator('button.asks-line')).toHaveCount(4);
    await page.reload();
    await expect(page.locator('.frame[data-up="down"]')).toBeAttached();
    await navTo(page, 'Asks');
    await expect(page.locator('.asks-unknown')).toHaveText('Korva is not running, so this cannot be shown.');
    await expect(page.getByText('Nothing is waiting for you.')).toHaveCount(0);
  });
});

test.describe('a two-key ask', () => {
  test.use({
    fixtureSpec: {
      agents: [{ id: 'claude-code', token: CLAUDE_TOKEN }],
      rules: [{ id: 'r-send', action: 'send', mode: 'allow' }],
      second_key: {
        kind: 'halvion.korva.second-key-settings',
        version: 1,
        holders: [{ id: 'maria', name: 'Maria', role: '' }],
        rules: { pay_over: null, new_payee: false, publish_or_send: true },
        wait_secs: 1800,
      },
    },
  });

  test('a yes puts the first key in and moves the ask to the second key', async ({ page, korvad }) => {
    const id = await ask(korvad, 'mcp__gmail__send_email', { to: 'bob@example.com', subject: 'Hello' });
    const answers = recordBodies(page, '/asks/answer');
    await openScreen(page, 'asks');
    const d = detail(page);
    await expect(d).toHaveAttribute('data-ask', id);
    await expect(d.locator('.asks-key')).toHaveText(['1 Your key · waiting', '2 Maria · waiting']);
    await expect(d.locator('.asks-keys')).toContainText(
      'This action needs two keys. Your rule: publishing or sending in the firm’s name needs a second person. Korva holds this until both keys are in.',
    );
    await button(d, 'More').click();
    await expect(button(d, '1 h')).toBeVisible();
    await expect(button(d, 'Always for this')).toHaveCount(0);

    await button(d, 'Allow once').click();
    await expect(page.getByRole('heading', { name: 'Waiting for a second key (1)' })).toBeVisible();
    expect(answers).toEqual([`{"id":"${id}","yes":true,"always":false}`]);
    await expect(page.getByRole('heading', { name: /^Waiting for you/ })).toHaveCount(0);
    await expect(page.locator('.asks-count')).toHaveCount(0);
    await expect(d.locator('.asks-answered')).toHaveCount(0);
    await expect(d.locator('.asks-key')).toHaveText(['✓ Your key · in', '2 Maria · waiting']);
    await expect(d.locator('.asks-keys')).toContainText('Your key is in. Waiting for Maria. This action waits until both keys are in.');
    await expect(d.locator('.asks-suggest')).toHaveCount(0);
    // The fold belongs to this ask and stays as it was.
    await expect(d.locator('.asks-btns button')).toHaveText(['No, stop it', 'Less']);
    await expect(button(d, 'No, stop it')).toBeEnabled();
    await expect(d.locator('.asks-hint')).toHaveText('No stops this action and takes your key back. Otherwise it waits for the second key.');
  });
});

test.describe('asks answered elsewhere', () => {
  test.use({
    fixtureSpec: { agents: [{ id: 'claude-code', token: CLAUDE_TOKEN }], rules: [{ id: 'r-write', action: 'write', mode: 'ask' }] },
  });

  test('the selection falls back, and a refused answer or wait is shown and not marked', async ({ page, korvad, request }) => {
    const ids: string[] = [];
    for (const name of ['a', 'b', 'c']) ids.push(await ask(korvad, 'Write', { file_path: `/home/ann/proj/${name}.md`, content: name }));
    const [a, b, c] = ids;
    const answers = recordBodies(page, '/asks/answer');
    const hold = await asksGate(page);
    await page.clock.install();
    await openScreen(page, 'asks');
    const d = detail(page);
    await expect(d).toHaveAttribute('data-ask', a);
    await pauseClock(page);

    // The chosen ask is answered through the API; the next poll shows the
    // first of mine, and the screen sent nothing.
    await line(page, b).click();
    await expect(d).toHaveAttribute('data-ask', b);
    await answerThroughApi(request, b);
    await page.clock.runFor(2000);
    await expect(line(page, b)).toHaveCount(0);
    await expect(d).toHaveAttribute('data-ask', a);
    expect(answers).toEqual([]);

    // An answer the service refuses: its words are shown, nothing is marked
    // and the buttons stay usable.
    await line(page, c).click();
    await answerThroughApi(request, c);
    const again = await request.post('/api/asks/answer', { data: { id: c, yes: false, always: false } });
    expect(again.status()).toBe(409);
    const refusal = (await again.json()).error as string;
    expect(refusal).not.toBe('');
    const release = hold();
    await button(d, 'Allow once').click();
    await expect(d.getByRole('alert')).toHaveText(`Korva did not take this answer: ${refusal}`);
    await expect(d.locator('.asks-answered')).toHaveCount(0);
    await expect(button(d, 'Allow once')).toBeEnabled();
    await expect(button(d, 'No')).toBeEnabled();
    expect(answers).toEqual([`{"id":"${c}","yes":true,"always":false}`]);
    release();
    await expect(line(page, c)).toHaveCount(0);
    await expect(d).toHaveAttribute('data-ask', a);

    // A wait change the service refuses is not marked.
    await answerThroughApi(request, a);
    await button(d, 'More').click();
    const releaseAgain = hold();
    await button(d, '15 min').click();
    await expect(d.getByRole('alert')).toHaveText('Korva did not change how long this waits.');
    await expect(button(d, '15 min')).toHaveAttribute('aria-pressed', 'false');
    releaseAgain();
    await expect(page.getByText('Nothing is waiting for you.')).toBeVisible();
    await expect(page.locator('.asks-count')).toHaveCount(0);
  });
});

test.describe('a script the agent wrote', () => {
  test.use({
    fixtureSpec: {
      agents: [{ id: 'claude-code', token: CLAUDE_TOKEN }],
      rules: [
        { id: 'r-read', action: 'read', mode: 'allow' },
        { id: 'r-write', action: 'write', mode: 'allow' },
      ],
    },
  });

  test('shows its preview, with the middle of a long line cut', async ({ page, korvad, personHome }) => {
    const proj = join(personHome, 'proj');
    mkdirSync(proj, { recursive: true });
    const long = `echo ${'x'.repeat(600)}`;
    const content = `#!/bin/sh\n${long}\n`;
    const file = join(proj, 'run.sh');
    expect((await hook(korvad, 'Write', { file_path: file, content }, proj)).outcome).toBe('allow');
    writeFileSync(file, content);
    const id = await ask(korvad, 'Bash', { command: 'bash run.sh' }, proj);

    await openScreen(page, 'asks');
    const d = detail(page);
    await expect(d).toHaveAttribute('data-ask', id);
    await expect(d.locator('.asks-title')).toHaveText('run a script it wrote itself');
    await expect(d.locator('.asks-why')).toHaveText(
      "The Agent wrote this script itself and now wants to run it. Korva can't know what it does, so it asks you.",
    );
    await expect(row(d, 'Why it asks')).toHaveText('The Agent wrote this script itself.');
    const s = d.locator('.asks-script');
    await expect(s.locator('.qz-tag')).toHaveText('script');
    await expect(s.locator('.asks-script-head code')).toContainText('run.sh');
    await expect(s.locator('.asks-script-meta')).toHaveText(new RegExp(`^${content.length} bytes · fingerprint [0-9a-f]{12}$`));
    await expect(s.locator('.asks-script-count')).toHaveText('All 2 lines of the file');
    const cut = long.length - 480;
    await expect(s.locator('.asks-script-line')).toHaveText([
      '#!/bin/sh',
      `${long.slice(0, 240)} … (${cut} characters in the middle not shown) … ${long.slice(-240)}`,
    ]);
  });
});
