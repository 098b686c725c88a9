// The Agents screen against the real korvad, through its test page.
import { chmodSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import type { Page, Request } from '@playwright/test';

import { buildAgentsPage, openAgents, removeAgentsPage } from './support/agents-page';
import { skipFirstRun } from './support/frame';
import { expect, test } from './support/fixtures';
import { hookBody, Korvad, postHook } from './support/korvad';
import { BUILD_LINE } from './support/paths';

let outDir = '';
test.beforeAll(async () => {
  outDir = await buildAgentsPage();
});
test.afterAll(() => removeAgentsPage(outDir));

// A call to the service as its owner, the way the page's server makes it.
async function owner(korvad: Korvad, method: string, path: string, body?: unknown): Promise<{ status: number; json: any }> {
  const response = await fetch(`${korvad.url}/v1${path}`, {
    method,
    headers: { 'x-korva-token': korvad.ownerToken, 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await response.text();
  return { status: response.status, json: text === '' ? {} : JSON.parse(text) };
}

function bodyOf(request: Request): unknown {
  return JSON.parse(request.postData() ?? 'null');
}

// The overview lists an agent once it has done something.
async function agentSeen(korvad: Korvad): Promise<void> {
  const hook = await postHook(korvad, hookBody('Read', { file_path: '/home/ann/proj/notes.md' }));
  expect(hook.status).toBe(200);
}

const posted = (page: Page, path: string) =>
  page.waitForRequest((r) => r.method() === 'POST' && new URL(r.url()).pathname === `/api${path}`);

const tabs = (page: Page) => page.getByRole('tablist', { name: 'Agents' }).getByRole('tab');

test.describe('the tab bar', () => {
  test('four tabs without spaces, five once there is a second space; arrows wrap and only the chosen tab takes Tab', async ({ page, baseURL, korvad }) => {
    await openAgents(page, baseURL!, outDir, '?tab=lane');
    await expect(page.getByRole('heading', { name: 'Agents', level: 1 })).toBeVisible();
    await expect(page.getByText('Which Agents Korva covers, and what each one may do.')).toBeVisible();
    await expect(tabs(page)).toHaveText(['Covered', 'Overview', 'What they may do', 'Browser lane']);
    const lane = page.getByRole('tab', { name: 'Browser lane' });
    await expect(lane).toHaveAttribute('aria-selected', 'true');
    await expect(page.locator('[role=tab][tabindex="0"]')).toHaveText(['Browser lane']);

    await lane.focus();
    await page.keyboard.press('ArrowRight');
    await expect(page.getByRole('tab', { name: 'Covered' })).toHaveAttribute('aria-selected', 'true');
    await expect(page.getByRole('tab', { name: 'Covered' })).toBeFocused();
    await expect(page.locator('[data-tab]')).toHaveAttribute('data-tab', 'covered');
    await page.keyboard.press('ArrowLeft');
    await expect(lane).toHaveAttribute('aria-selected', 'true');
    await page.getByRole('tab', { name: 'What they may do' }).focus();
    await page.keyboard.press('Enter');
    await expect(page.locator('[data-tab]')).toHaveAttribute('data-tab', 'may');
    await page.getByRole('tab', { name: 'Overview' }).focus();
    await page.keyboard.press(' ');
    await expect(page.locator('[data-tab]')).toHaveAttribute('data-tab', 'overview');

    expect((await owner(korvad, 'POST', '/spaces', { name: 'Family' })).status).toBe(200);
    await expect(tabs(page)).toHaveText(['Covered', 'Overview', 'What they may do', 'Browser lane', 'Spaces']);
    await page.getByRole('tab', { name: 'Overview' }).focus();
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.press('ArrowLeft');
    await expect(page.getByRole('tab', { name: 'Spaces' })).toHaveAttribute('aria-selected', 'true');
    await expect(page.getByText('◍ Family')).toBeVisible();
  });
});

test('in the real page the frame keeps the chosen tab across screens', async ({ page }) => {
  await skipFirstRun(page);
  await page.goto('/');
  const nav = page.getByRole('navigation', { name: 'Main' });
  await nav.locator('.nav-item', { hasText: 'Agents' }).click();
  await expect(page.getByRole('heading', { name: 'Agents', level: 1 })).toBeVisible();
  await expect(tabs(page)).toHaveText(['Covered', 'Overview', 'What they may do', 'Browser lane']);
  await expect(page.getByRole('tab', { name: 'Overview' })).toHaveAttribute('aria-selected', 'true');
  await page.getByRole('tab', { name: 'Covered' }).click();
  await expect(page.getByText('The Agents listed here go through Korva. An Agent that is not listed is not covered; “Look for my Agents” under Set-up finds them.')).toBeVisible();
  await nav.locator('.nav-item', { hasText: 'Today' }).click();
  await nav.locator('.nav-item', { hasText: 'Agents' }).click();
  await expect(page.getByRole('tab', { name: 'Covered' })).toHaveAttribute('aria-selected', 'true');
  await expect(page.getByRole('heading', { name: '1 Agent covered' })).toBeVisible();
});

test.describe('covered agents', () => {
  test('lists the registry with its date and keeps the last reply when a poll fails', async ({ page, baseURL }) => {
    let fail = false;
    await page.route('**/api/agents', (route) => (fail ? route.fulfill({ status: 503, body: '{"error":"x"}' }) : route.fallback()));
    await page.clock.install();
    await openAgents(page, baseURL!, outDir, '?tab=covered');
    await expect(page.getByText('The Agents listed here go through Korva. An Agent that is not listed is not covered; “Look for my Agents” under Set-up finds them.')).toBeVisible();
    await expect(page.getByRole('heading', { name: '1 Agent covered' })).toBeVisible();
    // The fixture registers the agent at 1700000000: 14 Nov 2023 at 22:13 UTC,
    // already 15 Nov in the test zone.
    await expect(page.getByText('Found 15 Nov · Covered: asks you, can be stopped')).toBeVisible();
    await expect(page.locator('.covered .tag')).toHaveText(['Covered']);
    fail = true;
    await page.clock.runFor(7000);
    await expect(page.getByText('Found 15 Nov · Covered: asks you, can be stopped')).toBeVisible();
  });

  test('an agent with only some of its servers behind Korva reads "partly covered", with no Covered tag', async ({ page, baseURL }) => {
    await page.route('**/api/agents', async (route) => {
      const real = await route.fetch();
      const json = await real.json();
      json.agents[0].partly_covered = true;
      await route.fulfill({ response: real, json });
    });
    await openAgents(page, baseURL!, outDir, '?tab=covered');
    await expect(page.getByText('Found 15 Nov · partly covered (some of its servers are behind Korva, not all)')).toBeVisible();
    await expect(page.locator('.covered .row')).toHaveCount(1);
    await expect(page.locator('.covered .tag')).toHaveCount(0);
    // A partly covered agent is not counted among the covered ones.
    await expect(page.getByRole('heading', { name: '0 Agents covered' })).toBeVisible();
    await expect(page.locator('.covered')).not.toContainText('Covered: asks you');
  });

  test('without a registered agent says so', async ({ page, baseURL }) => {
    await page.route('**/api/agents', async (route) => {
      const real = await route.fetch();
      const json = await real.json();
      json.agents = [];
      json.legacy = [{ engine_id: 'cursor', icon: '', name_en: 'Cursor', name_ro: 'Cursor' }];
      await route.fulfill({ response: real, json });
    });
    await openAgents(page, baseURL!, outDir, '?tab=covered');
    // The older connection is covered in full, and counted so: the tab
    // never says that nothing is protected above an Agent it covers.
    await expect(page.getByRole('heading', { name: '1 Agent covered' })).toBeVisible();
    await expect(page.getByText('No Agent is protected yet.')).toHaveCount(0);
    await expect(
      page.getByText('These Agents use an older connection, so Korva covers them in full: Cursor. Protect again to choose which ones are covered.'),
    ).toBeVisible();
    await page.getByRole('button', { name: 'Protect again' }).click();
    await expect(page.locator('[data-went]')).toHaveAttribute('data-went', 'overview');
  });
});

test.describe('passes', () => {
  test('a preview, a save, a revoke and a dial change made for real', async ({ page, baseURL, korvad }) => {
    await agentSeen(korvad);
    await openAgents(page, baseURL!, outDir, '?tab=may');
    await expect(page.getByRole('heading', { name: 'Korva Pass' })).toBeVisible();
    await expect(page.getByText('No Pass yet.', { exact: true })).toBeVisible();
    await expect(page.getByText('Claude Code needs no Pass: a Pass is only for an Agent that reaches your accounts through Korva.')).toBeVisible();
    await expect(page.getByText('An Agent with no Pass can do nothing through Korva.')).toHaveCount(0);
    const show = page.getByRole('button', { name: 'Show me the Pass' });
    await expect(show).toBeDisabled();

    await page.getByLabel('What should the Agent do?').fill('write follow-up drafts for today’s calls');
    const previewSent = posted(page, '/pass/create');
    await show.click();
    expect(bodyOf(await previewSent)).toEqual({
      sentence: 'write follow-up drafts for today’s calls',
      pack: '',
      agent_id: 'claude-code',
      preview: true,
    });
    const preview = page.locator('.preview');
    await expect(preview.getByRole('button', { name: 'Save this Pass' })).toBeVisible();
    await expect(preview.locator('.col h4')).toHaveText(['Does alone', 'Asks first', 'Never']);

    const saveSent = posted(page, '/pass/create');
    await preview.getByRole('button', { name: 'Save this Pass' }).click();
    expect((bodyOf(await saveSent) as { preview: boolean }).preview).toBe(false);
    await expect(preview).toHaveCount(0);
    await expect(page.getByLabel('What should the Agent do?')).toHaveValue('');
    const card = page.locator('.pass');
    await expect(card.locator('h4').first()).toHaveText('For Your coding helper (Claude Code) · Active');
    expect((await owner(korvad, 'GET', '/pass')).json.passes).toHaveLength(1);

    const revokeSent = posted(page, '/pass/revoke');
    await card.getByRole('button', { name: 'Cancel this Pass' }).click();
    const passId = (await owner(korvad, 'GET', '/pass')).json.passes[0].id;
    expect(bodyOf(await revokeSent)).toEqual({ id: passId });
    await expect(card.locator('h4').first()).toHaveText('For Your coding helper (Claude Code) · Cancelled');
    await expect(card.getByRole('button', { name: 'Cancel this Pass' })).toHaveCount(0);

    const watch = page.getByRole('button', { name: 'Watch', exact: true });
    await expect(page.getByRole('button', { name: 'Draft', exact: true })).toHaveAttribute('aria-pressed', 'true');
    const dialSent = posted(page, '/dial');
    await watch.click();
    expect(bodyOf(await dialSent)).toEqual({ dial: 'watch' });
    await expect(watch).toHaveAttribute('aria-pressed', 'true');
    expect((await owner(korvad, 'GET', '/pass')).json.dial).toBe('watch');
  });

  test.describe('with no agent in the overview', () => {
    test.use({ fixtureSpec: { agents: [] } });

    test('blanks need a pack, a pack keeps a typed sentence, and the pass is made for claude-code', async ({ page, baseURL, korvad }) => {
      await openAgents(page, baseURL!, outDir, '?tab=may');
      await expect(page.getByLabel('Which Agent is it for?').locator('option')).toHaveText(['claude-code']);
      const show = page.getByRole('button', { name: 'Show me the Pass' });
      const sentence = page.getByLabel('What should the Agent do?');
      await sentence.fill('   ');
      await expect(show).toBeDisabled();
      await page.getByLabel('Ready-made Pass').selectOption('followups');
      await expect(show).toBeEnabled();
      const sent = posted(page, '/pass/create');
      await show.click();
      expect(bodyOf(await sent)).toEqual({ sentence: '   ', pack: 'followups', agent_id: 'claude-code', preview: true });
      // The service wants a sentence even with a pack.
      await expect(page.getByRole('alert')).toHaveText('Write one short sentence (up to 500 characters).');
      await page.getByLabel('What should the Agent do?').fill('write follow-up drafts');
      await show.click();
      await expect(page.locator('.preview')).toBeVisible();

      // "Use this one" only sets the pack while a sentence is typed, and drops the preview.
      await sentence.fill('sort my inbox');
      await page.locator('.pack', { hasText: 'Inbox triage' }).getByRole('button', { name: 'Use this one' }).click();
      await expect(sentence).toHaveValue('sort my inbox');
      await expect(page.getByLabel('Ready-made Pass')).toHaveValue('inbox-triage');
      await expect(page.locator('.preview')).toHaveCount(0);
      // On a blank sentence it puts the pack's title in.
      await sentence.fill('');
      await page.locator('.pack', { hasText: 'Follow-ups' }).getByRole('button', { name: 'Use this one' }).click();
      await expect(sentence).toHaveValue('Follow-ups');

      await show.click();
      await page.getByRole('button', { name: 'Save this Pass' }).click();
      await expect(page.locator('.pass h4').first()).toHaveText('For claude-code · Active');
      expect((await owner(korvad, 'GET', '/pass')).json.passes[0].agent_id).toBe('claude-code');
    });
  });

  test('without the owner key a save gives its text and keeps the preview; an empty list shows "nothing"', async ({ page, baseURL, korvad }) => {
    await page.route('**/api/pass/create', async (route) => {
      const real = await route.fetch();
      const json = await real.json();
      if (real.status() === 200) json.card.en.never = [];
      await route.fulfill({ response: real, json });
    });
    await openAgents(page, baseURL!, outDir, '?tab=may');
    await page.getByLabel('What should the Agent do?').fill('write follow-up drafts');
    await page.getByRole('button', { name: 'Show me the Pass' }).click();
    const preview = page.locator('.preview');
    await expect(preview.locator('.col').nth(2).locator('li')).toHaveText(['nothing']);
    // The key goes after the preview; the public key stays, so the rules
    // still check.
    rmSync(join(korvad.home, 'owner.key'));
    expect((await owner(korvad, 'POST', '/reload')).status).toBe(200);
    await preview.getByRole('button', { name: 'Save this Pass' }).click();
    await expect(page.getByRole('alert')).toHaveText('This device has no Korva identity yet, so it cannot save a Pass.');
    await expect(preview).toBeVisible();
    await expect(page.getByLabel('What should the Agent do?')).toHaveValue('write follow-up drafts');
  });
});

async function openRules(page: Page, baseURL: string): Promise<void> {
  await openAgents(page, baseURL, outDir, '?tab=may');
  await expect(page.getByText('Shows every rule in a table. Nothing changes until you change a rule.')).toBeVisible();
  await page.getByRole('button', { name: 'All rules' }).click();
  await expect(page.getByRole('heading', { name: 'What your Agents may do', exact: true })).toBeVisible();
}

const banner = (page: Page) => page.locator('.rules .banner');

test.describe('rules and saved answers', () => {
  test('a simple change is saved as a new version; the views read the service', async ({ page, baseURL, korvad }) => {
    await agentSeen(korvad);
    const version = (await owner(korvad, 'GET', '/rules')).json.version as number;
    await openRules(page, baseURL!);
    await expect(page.getByText(`Version ${version} · signed by you · Every change is a new signed version that points to the one before.`)).toBeVisible();
    await expect(page.getByRole('tablist', { name: 'How to change the rules' }).getByRole('tab')).toHaveText(['Simple', 'Custom', 'Code']);
    const row = (kind: string) => page.locator('.simple-row', { hasText: kind });
    await expect(row('reading').getByRole('button', { name: 'Allowed' })).toHaveAttribute('aria-pressed', 'true');
    await expect(row('sending').getByRole('button', { name: 'Asks me' })).toHaveAttribute('aria-pressed', 'true');
    // A kind in neither list of the safe start is "Never".
    await expect(row('paying').getByRole('button', { name: 'Never' })).toHaveAttribute('aria-pressed', 'true');
    await expect(page.locator('.simple-row')).toHaveCount(11);

    const sent = posted(page, '/rules/simple');
    await row('sending').getByRole('button', { name: 'Never' }).click();
    expect(bodyOf(await sent)).toEqual({ action: 'send', mode: 'never' });
    await expect(banner(page)).toHaveText(`Saved: version ${version + 1}.`);
    await expect(page.getByText(`Version ${version + 1} · signed by you`, { exact: false })).toBeVisible();
    await expect(row('sending').getByRole('button', { name: 'Never' })).toHaveAttribute('aria-pressed', 'true');

    await expect(page.getByText(/^\d+ out of 100$/)).toBeVisible();
    await expect(page.getByText('Lower is safer.')).toBeVisible();
    await expect(page.getByText('Asks you: changing files')).toBeVisible();
    await expect(page.locator('.rules .row')).toContainText(['Your coding helper (Claude Code)']);
    await expect(page.locator('.rules .row')).toContainText(['◉ Connection: partial']);
    const summary = page.locator('.rules details summary');
    const slip = (await owner(korvad, 'GET', '/rules')).json;
    await expect(summary).toHaveText(`Fingerprint ${slip.slip_hash.slice(0, 12)} · This text matches what was signed.`);
    await summary.click();
    await expect(page.locator('.rules details pre')).toHaveText(slip.slip);

    await page.getByRole('button', { name: 'Hide all rules' }).click();
    await expect(page.getByRole('heading', { name: 'What your Agents may do', exact: true })).toHaveCount(0);
  });

  test('the code editor: refused saves keep the text, an accepted one takes the service\'s own', async ({ page, baseURL, korvad }) => {
    const before = (await owner(korvad, 'GET', '/rules')).json;
    await openRules(page, baseURL!);
    await page.getByRole('tab', { name: 'Code' }).click();
    const editor = page.getByRole('textbox', { name: 'Code' });
    await expect(editor).toHaveValue(before.yaml);
    await expect(editor).toHaveAttribute('spellcheck', 'false');
    expect((await editor.boundingBox())!.height).toBeGreaterThanOrEqual(280);

    await editor.fill('layers: [');
    const sent = posted(page, '/rules/yaml');
    await page.getByRole('button', { name: 'Save as a new signed version' }).click();
    expect(bodyOf(await sent)).toEqual({ yaml: 'layers: [' });
    await expect(banner(page)).toHaveText('Not saved: the file or the rule is not valid.');
    await expect(editor).toHaveValue('layers: [');

    // A layer "work" that would allow sending, which the base only asks
    // about; JSON is YAML too, so the set is typed as JSON.
    const wider = structuredClone(before.rules);
    wider.layers.push({ kind: 'space', name: 'work', rules: [{ id: 'work.send', action: 'send', mode: 'allow' }] });
    await editor.fill(JSON.stringify(wider));
    await page.getByRole('button', { name: 'Save as a new signed version' }).click();
    await expect(banner(page)).toHaveText(
      'Not saved: work would allow sending, which the rules above it do not allow. A layer can only make things stricter.',
    );
    await expect(banner(page)).toHaveClass(/warn/);
    await expect(editor).toHaveValue(JSON.stringify(wider));
    expect((await owner(korvad, 'GET', '/rules')).json.version).toBe(before.version);

    const mine = JSON.stringify(before.rules);
    await editor.fill(mine);
    await page.getByRole('button', { name: 'Save as a new signed version' }).click();
    await expect(banner(page)).toHaveText(`Saved: version ${before.version + 1}.`);
    const after = (await owner(korvad, 'GET', '/rules')).json;
    await expect(editor).toHaveValue(after.yaml);
    expect(after.yaml).not.toBe(mine);
  });

  test('custom rules: a new rule with its conditions, a mode change and a removal', async ({ page, baseURL, korvad }) => {
    const before = (await owner(korvad, 'GET', '/rules')).json;
    await openRules(page, baseURL!);
    await page.getByRole('tab', { name: 'Custom' }).click();
    await expect(page.locator('.rules thead th')).toHaveText(['Agent', 'What', 'Where', 'Limit', 'Then', '']);
    await expect(page.locator('.rules tbody tr')).toHaveCount(before.rules.layers[0].rules.length);
    await expect(page.locator('.rules tbody tr').first()).toContainText('Every Agent');

    await page.getByLabel('Daily limit (optional, in cents)').fill('lots');
    await page.getByLabel('Only to these addresses (optional, comma separated)').fill(' ann@example.com, ,bob@example.com ');
    const sent = posted(page, '/rules');
    await page.getByRole('button', { name: 'Add as a new version' }).click();
    const rules = (bodyOf(await sent) as any).rules;
    const added = rules.layers[0].rules.at(-1);
    expect(added.id).toMatch(/^custom\.send\.\d+$/);
    expect(added).toMatchObject({ action: 'send', mode: 'ask', on_exceed: 'ask', origin: { kind: 'rule' } });
    expect(added.conditions).toEqual({ max_amount_per_day: null, destinations: ['ann@example.com', 'bob@example.com'] });
    // Whatever the service made of it, the screen shows its text and the stored version.
    await expect(banner(page)).toBeVisible();
    await expect(page.getByLabel('Daily limit (optional, in cents)')).toHaveValue('lots');

    await page.getByLabel('Daily limit (optional, in cents)').fill('500');
    await page.getByLabel('Only to these addresses (optional, comma separated)').fill('');
    await page.getByRole('button', { name: 'Add as a new version' }).click();
    await expect(banner(page)).toHaveText(/^Saved: version \d+\.$/);
    await expect(page.locator('.rules tbody tr', { hasText: 'up to 500 a day' })).toHaveCount(1);

    const row = page.locator('.rules tbody tr', { hasText: 'up to 500 a day' });
    await row.getByRole('combobox').selectOption('never');
    await expect(banner(page)).toHaveText(/^Saved: version \d+\.$/);
    await expect(row.getByRole('combobox')).toHaveValue('never');
    await row.getByRole('button', { name: 'Remove' }).click();
    await expect(page.locator('.rules tbody tr', { hasText: 'up to 500 a day' })).toHaveCount(0);
  });

  test('a saved answer made by answering a real ask with always, undone and removed for real', async ({ page, baseURL, korvad }) => {
    const calls = [
      hookBody('mcp__mail__send_email', { to: ['alpha', 'beta'], body: 'hi' }),
      hookBody('Write', { file_path: '/home/ann/proj/notes.txt', content: 'x' }),
    ];
    for (const call of calls) {
      const hook = await postHook(korvad, call);
      expect(hook.json.outcome).toBe('ask');
      const answered = await owner(korvad, 'POST', '/asks/answer', { id: hook.json.ask_id, yes: true, always: true });
      expect(answered.status, JSON.stringify(answered.json)).toBe(200);
    }
    // The service keeps the saved values; the wording of two of them is
    // shown on the real reply with the values alpha and beta.
    await page.route('**/api/answers', async (route) => {
      const real = await route.fetch();
      const json = await real.json();
      if (json.answers?.[0]) json.answers[0].values = ['alpha', 'beta'];
      await route.fulfill({ response: real, json });
    });
    await openRules(page, baseURL!);
    const rows = page.locator('.answers li');
    await expect(rows).toHaveCount(2);
    await expect(rows.first()).toContainText('Always allow sending → alpha, beta, nothing else');
    await expect(rows.nth(1)).toContainText('Always allow changing files');
    await expect(rows.first()).toContainText(/You can undo this until \d\d:\d\d\./);

    const undo = posted(page, '/answers/undo');
    await rows.first().getByRole('button', { name: 'Undo' }).click();
    const undone = bodyOf(await undo) as { id: string };
    await expect(rows).toHaveCount(1);
    expect((await owner(korvad, 'GET', '/answers')).json.answers.map((a: any) => a.id)).not.toContain(undone.id);
    await rows.first().getByRole('button', { name: 'Remove' }).click();
    await expect(page.getByText('No saved choices.')).toBeVisible();
    expect((await owner(korvad, 'GET', '/answers')).json.answers).toEqual([]);
    await expect(banner(page)).toHaveCount(0);
  });
});

const SETTINGS = { kill_switch: false, interruption_limit_per_day: 10 };
const BASE = {
  kind: 'base',
  name: 'Base',
  rules: [
    { id: 'base.read', action: 'read', mode: 'allow' },
    { id: 'base.send', action: 'send', mode: 'ask' },
  ],
};
function environments(...names: string[]) {
  return {
    agents: [],
    settings: SETTINGS,
    layers: [
      BASE,
      { kind: 'space', name: 'Work', rules: [] },
      ...names.map((name, i) => ({
        kind: 'environment',
        name,
        rules: [{ id: `${name}.send`, action: 'send', mode: 'ask', conditions: i === 0 ? { max_amount_per_day: 500 } : {} }],
      })),
    ],
  };
}

test.describe('spaces', () => {
  test.describe('with a testing and a live environment', () => {
    test.use({ fixtureSpec: { agents: [{ id: 'claude-code', token: 'claude-code-test-token' }], rule_set: environments('dev', 'prod') } });

    test('the difference reads in words and a promotion is made for real', async ({ page, baseURL, korvad }) => {
      const asked = page.waitForRequest((r) => new URL(r.url()).pathname === '/api/promote/diff');
      await openAgents(page, baseURL!, outDir, '?tab=spaces');
      expect(new URL((await asked).url()).search).toBe('?from=dev&to=prod');
      await expect(page.getByRole('heading', { name: 'Spaces', exact: true })).toBeVisible();
      const card = page.locator('.promote');
      await expect(card.getByRole('heading')).toHaveText('Move to live: testing → live');
      await expect(card.locator('li')).toHaveText(['sending: from — to 500']);

      const before = (await owner(korvad, 'GET', '/rules')).json.version as number;
      const sent = posted(page, '/promote');
      await card.getByRole('button', { name: 'Approve and sign' }).click();
      expect(bodyOf(await sent)).toEqual({ from: 'dev', to: 'prod' });
      await expect(card.getByRole('status')).toHaveText(`Moved to live: version ${before + 1}.`);
      await expect(card.getByText('Nothing differs.')).toBeVisible();
      await expect(card.getByRole('button', { name: 'Approve and sign' })).toHaveCount(0);
    });
  });

  test.describe('with one environment', () => {
    test.use({ fixtureSpec: { agents: [], rule_set: environments('dev') } });

    test('asks for no difference, and a space is created for real with its name as typed', async ({ page, baseURL, korvad }) => {
      const diffs: string[] = [];
      page.on('request', (r) => {
        if (new URL(r.url()).pathname === '/api/promote/diff') diffs.push(r.url());
      });
      await openAgents(page, baseURL!, outDir, '?tab=spaces');
      await expect(page.locator('.spaces .rows li')).toHaveText(['◉ Personal', '◍ Work']);

      const field = page.getByLabel('Space name');
      await field.fill('Family');
      const sent = posted(page, '/spaces');
      await page.getByRole('button', { name: 'Create a Space' }).click();
      expect(bodyOf(await sent)).toEqual({ name: 'Family' });
      await expect(page.getByText('◍ Family')).toBeVisible();
      await expect(field).toHaveValue('');
      expect((await owner(korvad, 'GET', '/spaces')).json.spaces).toEqual([{ name: 'Work' }, { name: 'Family' }]);

      // An empty name is sent too; the service decides.
      const empty = posted(page, '/spaces');
      await page.getByRole('button', { name: 'Create a Space' }).click();
      expect(bodyOf(await empty)).toEqual({ name: '' });
      await expect(page.locator('.spaces .rows li')).toHaveText(['◉ Personal', '◍ Work', '◍ Family']);
      await expect(page.locator('.promote')).toHaveCount(0);
      expect(diffs).toEqual([]);
    });
  });
});

// A stand-in browser: records that it ran, then ends.
function writeBrowser(file: string, runs: string): void {
  writeFileSync(file, `#!/bin/sh\necho run >> '${runs}'\n`);
  chmodSync(file, 0o755);
}

// The lane's own korvad, told where the stand-in browser is.
const laneTest = test.extend<{ browserFile: string }>({
  browserFile: async ({ personHome }, use) => {
    await use(join(personHome, 'browser.sh'));
  },
  korvad: async ({ korvaHome, browserFile }, use) => {
    const korvad = await Korvad.start(korvaHome, { KORVA_LANE_BROWSER: browserFile });
    await use(korvad);
    await korvad.stop();
  },
});

laneTest('the lane: success with and without the extension, a browser that does not start, and none at all', async ({ page, baseURL, korvad, browserFile, personHome }) => {
  const runs = join(personHome, 'runs');
  writeBrowser(browserFile, runs);
  await openAgents(page, baseURL!, outDir, '?tab=lane');
  await expect(page.getByRole('heading', { name: 'Agent Lane' })).toBeVisible();
  await expect(page.locator('.lane ol li')).toHaveText([
    'Make a Pass for it (the Pass screen).',
    'Open the lane and tell the Agent to work only in that window.',
  ]);
  const open = page.getByRole('button', { name: 'Open the Agent Lane' });
  await expect(open).toHaveAccessibleDescription(
    'Opens a new window with its own empty profile, apart from your normal browser. Close it to end the lane.',
  );
  const status = page.locator('.lane [role=status]');
  const extensionLine = page.locator('.lane small').last();

  const sent = posted(page, '/lane/open');
  await open.click();
  expect(bodyOf(await sent)).toEqual({ lang: 'en' });
  await expect(status).toHaveText('The lane is open in a new window.');
  await expect(extensionLine).toHaveText('The Korva page extension was not found, so the lane has no page safety net.');

  mkdirSync(join(korvad.home, 'extension'), { recursive: true });
  writeFileSync(join(korvad.home, 'extension', 'manifest.json'), '{"manifest_version":3,"name":"k","version":"1"}');
  await open.click();
  await expect(extensionLine).toHaveText(
    'The Korva page extension was requested for it. If it is missing, load it by hand as the lane page explains.',
  );

  // A file that cannot be run: the service's "browser_did_not_start".
  chmodSync(browserFile, 0o644);
  await open.click();
  await expect(status).toHaveText('Korva could not open the lane. Nothing was changed.');
  await expect(extensionLine).toHaveText(
    'The Korva page extension was requested for it. If it is missing, load it by hand as the lane page explains.',
  );

  rmSync(browserFile);
  await open.click();
  await expect(status).toHaveText('Korva could not find Chrome or Edge on this device.');
  await expect(extensionLine).toHaveText(
    'The Korva page extension was requested for it. If it is missing, load it by hand as the lane page explains.',
  );
});

const card = (page: Page) => page.locator('.learn-card');

test.describe('learning', () => {
  test('suggest, keep learning and watch again made for real; the side panel leads to what it may do', async ({ page, baseURL, korvad }) => {
    await agentSeen(korvad);
    expect((await owner(korvad, 'POST', '/learn/start', { agent: 'claude-code', days: 7 })).status).toBe(200);
    await openAgents(page, baseURL!, outDir);
    await expect(page.getByRole('heading', { name: 'Getting to know your Agents' })).toBeVisible();
    await expect(card(page).locator('header')).toContainText('Day 1 of 7');
    await expect(card(page).locator('.tag')).toHaveText('Learning');
    const agentButton = page.locator('.overview .rows button');
    await expect(agentButton).toContainText('Getting to know it, day 1 of 7');
    await expect(agentButton.locator('.tag')).toHaveText('Covered');

    await agentButton.click();
    const panel = page.getByRole('dialog', { name: 'Your coding helper (Claude Code)' });
    await expect(panel).toBeVisible();
    await expect(panel).toContainText('◇ Connection: partial');
    await expect(panel).toContainText('Getting to know it, day 1 of 7');
    await panel.getByRole('button', { name: 'See what it may do' }).click();
    await expect(page.locator('[data-tab]')).toHaveAttribute('data-tab', 'may');
    await page.getByRole('tab', { name: 'Overview' }).click();

    const propose = posted(page, '/learn/propose');
    await card(page).getByRole('button', { name: 'Suggest now' }).click();
    expect(bodyOf(await propose)).toEqual({ agent: 'claude-code' });
    await expect(card(page).locator('.tag')).toHaveText('A suggestion is ready');
    // The agent's first action may fall inside the watch or just before it.
    const proposal = (await owner(korvad, 'GET', '/learn')).json.observations[0].proposal;
    expect(proposal.enough_evidence).toBe(false);
    await expect(card(page)).toContainText(`In this time: ${proposal.decisions} actions, 0 asked you, 0 were stopped.`);
    await expect(card(page)).toContainText(
      `Not enough to go on yet. Actions so far: ${proposal.decisions}. Days seen: ${proposal.days_seen}. Korva needs at least 20 actions on at least 3 different days before it suggests anything.`,
    );
    await expect(card(page).getByRole('button', { name: 'Accept and sign' })).toHaveCount(0);

    const keep = posted(page, '/learn/start');
    await card(page).getByRole('button', { name: 'Keep learning' }).click();
    expect(bodyOf(await keep)).toEqual({ agent: 'claude-code', days: 7 });
    await expect(card(page).locator('.tag')).toHaveText('Learning');

    expect((await owner(korvad, 'POST', '/learn/dismiss', { agent: 'claude-code' })).status).toBe(200);
    await expect(card(page).locator('.tag')).toHaveText('Not now');
    const again = posted(page, '/learn/start');
    await card(page).getByRole('button', { name: 'Watch again for 7 days' }).click();
    expect(bodyOf(await again)).toEqual({ agent: 'claude-code', days: 7 });
    await expect(card(page).locator('.tag')).toHaveText('Learning');
  });

  test('too little evidence still offers accept; a refused accept keeps the card; an always item in words; error replies', async ({ page, baseURL, korvad }) => {
    await agentSeen(korvad);
    await owner(korvad, 'POST', '/learn/start', { agent: 'claude-code', days: 7 });
    await owner(korvad, 'POST', '/learn/propose', { agent: 'claude-code' });
    let enough = false;
    let broken = false;
    // The real report, with a proposal the service would make only after
    // days of work: one always item, and an id the service no longer knows.
    await page.route('**/api/learn', async (route) => {
      if (broken) return route.fulfill({ status: 503, contentType: 'application/json', body: '{"error":"rules_not_verified"}' });
      const real = await route.fetch();
      const json = await real.json();
      const proposal = json.observations[0].proposal;
      proposal.id = 'gone';
      proposal.enough_evidence = enough;
      proposal.items = [{ kind: 'always', action: 'send', values: ['Anna', 'Ben'], evidence: 4, would_change: 0 }];
      await route.fulfill({ response: real, json });
    });
    await page.clock.install();
    await openAgents(page, baseURL!, outDir);
    await expect(card(page)).toContainText('Not enough to go on yet.');
    const accept = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/learn/accept');
    await card(page).getByRole('button', { name: 'Accept and sign' }).click();
    expect((await accept).status()).toBe(409);
    await expect(page.locator('.learn [role=status]')).toHaveText('Korva could not do that. Try again.');
    await expect(card(page).locator('.tag')).toHaveText('A suggestion is ready');

    enough = true;
    await page.clock.runFor(3500);
    await expect(card(page).locator('li')).toHaveText([
      'You said yes 4 times to sending → Anna, Ben. Always allow exactly that, nothing else.',
    ]);

    // An error reply empties the section's list; the overview's own poll
    // keeps its last 200 reply.
    broken = true;
    await page.clock.runFor(3500);
    // Without the service's report the screen cannot know which Agents are
    // watched, and does not say that none is.
    await expect(page.getByText('Korva cannot tell which Agents it is watching while it does not answer.')).toBeVisible();
    await expect(page.getByText('No Agent is being watched yet.')).toHaveCount(0);
    await expect(page.locator('.overview .rows button')).toContainText('Getting to know it, day 1 of 7');
  });
});

test('the History section shows on 200 and nothing otherwise', async ({ page, baseURL }) => {
  await openAgents(page, baseURL!, outDir, '?part=history');
  await expect(page.getByRole('heading', { name: 'History' })).toBeVisible();
  await expect(
    page.getByText('Signed records and Stop Certificates: Korva never deletes them. They stay on your device until you remove them.'),
  ).toBeVisible();
  await page.route('**/api/history', (route) => route.fulfill({ status: 500, body: '{"error":"x"}' }));
  const answered = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/history');
  await page.reload();
  await answered;
  await expect(page.locator('#root')).toBeEmpty();
});

function writeAgentSettings(home: string): void {
  mkdirSync(join(home, '.claude'), { recursive: true });
  writeFileSync(join(home, '.claude', 'settings.json'), JSON.stringify({ env: { ANTHROPIC_API_KEY: 'sk-ant-api03-Q7fK2mXw9LpR4tVz8bN1cH6dJ3sY5gE0aUoIiPqW' } }));
}

test.describe('the set-up section with the real korva tool', () => {
  test.use({ fixtureSpec: { agents: [] } });

  test('finds, protects and reads the registry right after; a watched agent shows "Watching"', async ({ page, baseURL, personHome }) => {
    writeAgentSettings(personHome);
    let registry: 'fail' | 'watching' = 'fail';
    await page.route('**/api/agents', async (route) => {
      if (registry === 'fail') return route.abort();
      const real = await route.fetch();
      const json = await real.json();
      for (const agent of json.agents) agent.covered = false;
      await route.fulfill({ response: real, json });
    });
    let release = () => {};
    const held = new Promise<void>((resolve) => (release = resolve));
    await page.route('**/api/cli/scan', async (route) => {
      await held;
      await route.fallback();
    });
    await openAgents(page, baseURL!, outDir);
    const setup = page.locator('.setup');
    await expect(setup.getByRole('heading', { name: 'Find and protect your Agents' })).toBeVisible();
    await expect(setup.getByText(BUILD_LINE)).toBeVisible();
    await setup.getByRole('button', { name: 'Look for my Agents' }).click();
    await expect(setup.getByRole('button', { name: 'Looking…' })).toBeDisabled();
    release();
    await expect(setup.getByText('1 Agent found')).toBeVisible();
    await expect(setup.getByText('1 can act without asking you.')).toBeVisible();
    await expect(setup.locator('.qz-keys')).toContainText('Korva will not move your keys for you.');

    // The registry cannot be read: the results show as the tool reported them.
    await setup.getByRole('button', { name: 'Protect all' }).click();
    await expect(setup.locator('[data-agent="claude-code"] .qz-tag')).toHaveText('Protected');
    await expect(setup.getByText('0 can act without asking you.')).toBeVisible();
    await expect(setup.getByText(/^Safe start: .+\.$/)).toBeVisible();
    await expect(setup.getByText('To take everything back: run “korva uninstall”. Every file returns exactly as it was.')).toBeVisible();
    await expect(setup.getByRole('button', { name: 'Protect all' })).toHaveCount(0);
    const demo = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/demo');
    await setup.getByRole('button', { name: 'Try a practice question' }).click();
    expect((await demo).status()).toBe(200);
    await expect(setup.getByText('A practice question is waiting in Asks. Nothing is really sent: it is only to show you how asking works.')).toBeVisible();

    // Again: the tool reports "already", and the registry lists the agent as
    // not covered.
    registry = 'watching';
    await setup.getByRole('button', { name: 'Look for my Agents' }).click();
    await setup.getByRole('button', { name: 'Protect all' }).click();
    await expect(setup.locator('[data-agent="claude-code"] .qz-tag')).toHaveText('Watching');
    await expect(setup.locator('[data-agent="claude-code"] .qz-tag')).toHaveAttribute('data-result', 'watching');
  });
});
