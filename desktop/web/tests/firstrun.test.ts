import { chmodSync, existsSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import type { Page } from '@playwright/test';

import { startDevServer } from '../devserver/server';
import { expect, test } from './support/fixtures';
import { cleanEnv, makeTempDir } from './support/korvad';
import { DIST } from './support/paths';
import { openScreen } from './support/screens-page';

// A real-looking key in an agent's settings, and one in its MCP list.
const SETTINGS_KEY = 'sk-ant-api03-Q7fK2mXw9LpR4tVz8bN1cH6dJ3sY5gE0aUoIiPqW';
const MCP_KEY = 'ghp_R8mZx2Lq7Vt4Nw9Kb3Hc6Jd1Fs5Gy0PaEuTo';

function writeAgentSettings(home: string): string {
  const settings = join(home, '.claude', 'settings.json');
  mkdirSync(join(home, '.claude'), { recursive: true });
  writeFileSync(settings, JSON.stringify({ env: { ANTHROPIC_API_KEY: SETTINGS_KEY }, permissions: { allow: [] } }, null, 2));
  writeFileSync(
    join(home, '.claude.json'),
    JSON.stringify({ mcpServers: { github: { command: 'npx', args: ['-y', '@modelcontextprotocol/server-github'], env: { GITHUB_TOKEN: MCP_KEY } } } }, null, 2),
  );
  return settings;
}

const step = (page: Page) => page.locator('.scr-firstrun');

// The frame shows the first run while set-up is not done and the service
// reports no agent.
test.use({ fixtureSpec: { agents: [] } });

async function expectToday(page: Page): Promise<void> {
  await expect(page.locator('nav [data-nav="overview"]')).toHaveAttribute('aria-current', 'page');
  await expect(step(page)).toHaveCount(0);
  expect(await page.evaluate(() => localStorage.getItem('qz-setup'))).toBe('done');
}

test.describe('the first run with the real korva tool', () => {
  test('a scan of an empty home finds nothing, offers to look again or to see a question, and "Not now" finishes the flow', async ({ page, baseURL }) => {
    await openScreen(page, baseURL!, 'firstrun');
    await expect(page.getByRole('navigation', { name: 'Setup steps' })).toBeVisible();
    await expect(page.locator('[aria-current="step"]')).toContainText('Find');
    await expect(page.getByRole('complementary', { name: 'What Korva will do' })).toContainText('Change nothing in this step.');
    await page.getByRole('button', { name: 'Look for my Agents' }).click();
    await expect(step(page)).toHaveAttribute('data-step', 'protect');
    await expect(page.getByText('No Agent found on this device yet.')).toBeVisible();
    await expect(page.getByRole('button', { name: 'Protect all' })).toHaveCount(0);
    await expect(page.getByText('Real keys found')).toHaveCount(0);
    await expect(step(page).getByRole('button')).toHaveText(['Look again', 'Show me a practice question', 'Not now, I will do it later']);
    await page.getByRole('button', { name: 'Look again' }).click();
    await expect(page.getByText('No Agent found on this device yet.')).toBeVisible();
    await expect(page.getByRole('button', { name: 'Look again' })).toBeEnabled();
    await page.getByRole('button', { name: 'Show me a practice question' }).click();
    await expect(step(page)).toHaveAttribute('data-step', 'try');
    await page.getByRole('button', { name: 'Not now, I will do it later' }).click();
    await expect(step(page)).toHaveAttribute('data-step', 'phone');
    await page.getByRole('button', { name: 'Not now, I will connect it later' }).click();
    await expectToday(page);
  });

  test('finds the agent and its keys, protects it on disk, and walks through a real practice question', async ({ page, baseURL, personHome, korvad }) => {
    const settings = writeAgentSettings(personHome);
    const before = readFileSync(settings, 'utf8');
    await page.clock.install();
    await openScreen(page, baseURL!, 'firstrun');

    await page.getByRole('button', { name: 'Look for my Agents' }).click();
    await expect(page.getByText('1 Agent found')).toBeVisible();
    await expect(page.locator('[data-agent="claude-code"]')).toContainText('Claude Code');
    await expect(page.locator('[data-agent="claude-code"] .qz-row-line')).toHaveText('1 tool');
    await expect(page.getByRole('note')).toContainText('2 real keys sit in your Agents’ settings. An Agent holding a real key can use it without Korva.');
    const lines = await page.locator('.qz-keys li').allTextContents();
    expect(lines).toHaveLength(2);
    expect(lines).toContainEqual(expect.stringMatching(/^ANTHROPIC_API_KEY \(anthropic-key\) in \.claude\/settings\.json — fingerprint [0-9a-f]{8}$/));
    expect(lines.some((l) => l.startsWith('GITHUB_TOKEN (github-token) in ') && l.includes('/.claude.json — fingerprint'))).toBe(true);
    expect(lines.join('')).not.toContain(SETTINGS_KEY);

    await page.getByRole('button', { name: 'Show me how to move it' }).click();
    const panel = page.getByRole('dialog', { name: 'Show me how to move it' });
    await expect(panel).toBeVisible();
    await expect(panel).toContainText('Korva will not move your keys for you.');
    await page.keyboard.press('Escape');
    await expect(panel).toBeHidden();
    // The step and its side card say what the signed rules do, in the tool's words.
    const safeStart = page.getByText(/^Safe start: allowed without asking: reading; .+\.$/);
    await expect(safeStart).toHaveCount(2);
    await expect(safeStart.first()).toBeVisible();
    expect(await safeStart.nth(0).textContent()).toBe(await safeStart.nth(1).textContent());
    const toolWords = await safeStart.nth(0).textContent();

    await page.getByRole('button', { name: 'Protect all' }).click();
    // Each agent's result shows, and the step waits for the person.
    await expect(page.locator('[data-agent="claude-code"] .qz-tag')).toHaveText('Protected');
    await expect(step(page)).toHaveAttribute('data-step', 'protect');
    await page.getByRole('button', { name: 'Go on' }).click();
    await expect(step(page)).toHaveAttribute('data-step', 'try');
    await expect(page.getByText('A practice question is on its way')).toHaveCount(0);
    const after = readFileSync(settings, 'utf8');
    expect(after).not.toBe(before);
    expect(JSON.parse(after).hooks).toBeDefined();
    const backups = join(korvad.home, 'backups');
    expect(existsSync(backups) && readdirSync(backups).length > 0).toBe(true);

    await page.getByRole('button', { name: 'Send the practice question' }).click();
    await expect(page.getByRole('button', { name: 'Send the practice question' })).toHaveCount(0);
    await expect(page.getByText('A practice question is on its way to your device. Nothing is really sent.')).toBeVisible();
    const card = page.locator('.qz-demo article');
    await expect(card).toBeVisible();
    await expect(card.locator('.qz-who')).toHaveText('Your Agent · asks you');
    await expect(card).toContainText('This is only a test, so it is safe.');
    await expect(card).toContainText('Allow once lets it do this one time. No stops it. Nothing is really sent.');
    await expect(card.locator('.qz-sugg')).toHaveText(/^Korva suggests: (Allow|No)$/);
    // The step waits while the practice ask is open.
    await page.clock.runFor(4000);
    await expect(step(page)).toHaveAttribute('data-step', 'try');

    await card.getByRole('button', { name: 'Allow once' }).click();
    await expect(step(page)).toHaveAttribute('data-step', 'phone');
    const asks = (await (await fetch(`${korvad.url}/v1/asks`, { headers: { 'x-korva-token': korvad.ownerToken } })).json()) as {
      asks?: { agent: string; status: string }[];
    };
    expect((asks.asks ?? []).filter((a) => a.agent === 'demo' && (a.status === 'waiting' || a.status === 'held'))).toEqual([]);
    // Answered once, not always: nothing was saved for later.
    const answers = (await (await fetch(`${korvad.url}/v1/answers`, { headers: { 'x-korva-token': korvad.ownerToken } })).json()) as { answers?: unknown[] };
    expect(answers.answers ?? []).toEqual([]);

    await expect(page.getByRole('heading', { name: 'Put Korva in your pocket' })).toBeVisible();
    await expect(page.getByRole('heading', { name: 'Phone', exact: true })).toHaveCount(0);
    await expect(page.locator('[data-tag="phone"]')).toHaveText('Not connected');
    await page.getByRole('button', { name: 'Finish setup' }).click();
    await expectToday(page);
    // Today says what the rules do in the same words as the tool did.
    await expect(page.locator('.today-safe')).toHaveText(toolWords!);

    // The practice question is no part of the person's day: Today neither
    // lists its agent nor counts its question in the week, until the person
    // asks to see it; nothing stored changes either way.
    const week = page.locator('.today-week figcaption');
    await expect(week).toHaveText('7 days · 0 actions');
    await expect(page.locator('.today-row[data-agent="demo"]')).toHaveCount(0);
    await page.locator('nav [data-nav="plan"]').click();
    const practice = page.getByRole('checkbox', { name: /Show the practice Agent/ });
    await expect(practice).not.toBeChecked();
    await practice.check();
    await page.locator('nav [data-nav="overview"]').click();
    await expect(week).toHaveText('7 days · 1 action');
    await expect(page.locator('.today-row[data-agent="demo"]')).toHaveCount(1);
    // The log says what the practice question asked in words, never the
    // tool's id or its arguments as JSON.
    await page.locator('nav [data-nav="activity"]').click();
    const answered = page.locator('.qz-timeline li', { hasText: 'You allowed' });
    await expect(answered).toContainText('You allowed “send something out” in the app.');
    await expect(answered.locator('.qz-sent')).toHaveText('demo@example.com');
    await expect(page.locator('.qz-timeline')).not.toContainText('mcp__');
    await expect(page.locator('.qz-timeline')).not.toContainText('{');
    await page.locator('nav [data-nav="plan"]').click();
    await practice.uncheck();
    await page.locator('nav [data-nav="overview"]').click();
    await expect(week).toHaveText('7 days · 0 actions');
  });

  test('an agent Korva already stands in front of reads "1 tool · Korva is connected"', async ({ page, baseURL, personHome, korvad }) => {
    mkdirSync(join(personHome, '.cursor'), { recursive: true });
    const guarded = { command: '/usr/bin/korva', args: ['mcp-guard', '--home', korvad.home, '--client', 'cursor', '--server', 'files', '--', 'files-server'] };
    writeFileSync(join(personHome, '.cursor', 'mcp.json'), JSON.stringify({ mcpServers: { files: guarded } }));
    await openScreen(page, baseURL!, 'firstrun');
    await page.getByRole('button', { name: 'Look for my Agents' }).click();
    await expect(page.getByText('1 Agent found')).toBeVisible();
    await expect(page.locator('[data-agent="mcp:cursor"] .qz-row-line')).toHaveText('1 tool · Korva is connected');
  });
});

// The real tool cannot be made to fail on purpose, so a small stand-in
// named korva does, in the way its mode file says.
test('a failing tool shows the warning and keeps the step', async ({ page, korvad }) => {
  const tools = makeTempDir('korva-tools-');
  const mode = join(tools, 'mode');
  writeFileSync(
    join(tools, 'korva'),
    `#!/bin/sh\ncase "$(cat '${mode}')" in\n  exit1) echo '{"found":[],"keys":[]}'; exit 1 ;;\n  nojson) echo 'scan done' ;;\n  hang) exec sleep 60 ;;\nesac\n`,
  );
  chmodSync(join(tools, 'korva'), 0o755);
  const server = await startDevServer({ port: 0, dist: DIST, toolsDir: tools, env: cleanEnv({ HOME: tools, KORVA_HOME: korvad.home }), cliTimeoutMs: 500 });
  try {
    await openScreen(page, `http://127.0.0.1:${server.port}`, 'firstrun');
    for (const how of ['exit1', 'nojson', 'hang']) {
      writeFileSync(mode, how);
      await Promise.all([
        page.waitForResponse((r) => r.url().endsWith('/api/cli/scan')),
        page.getByRole('button', { name: 'Look for my Agents' }).click(),
      ]);
      await expect(step(page).getByRole('alert')).toHaveText('Korva could not do that. Try again.');
      await expect(step(page)).toHaveAttribute('data-step', 'find');
      await expect(page.getByRole('button', { name: 'Look for my Agents' })).toBeEnabled();
    }
  } finally {
    await server.close();
    rmSync(tools, { recursive: true, force: true });
  }
});
