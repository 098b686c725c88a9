// Asks about money, made by real hook calls to the real service: each says
// which way the money goes, and a payment has no folder line.
import type { Page } from '@playwright/test';

import { CLAUDE_TOKEN, hookBody, postHook, type Korvad } from './support/korvad';
import { expect, test } from './support/fixtures';
import { openScreen } from './support/frame-screens';

async function ask(korvad: Korvad, tool: string, input: Record<string, unknown>): Promise<string> {
  const reply = await postHook(korvad, hookBody(tool, input));
  expect(reply.status).toBe(200);
  expect(reply.json.outcome, JSON.stringify(reply.json)).toBe('ask');
  return reply.json.ask_id as string;
}

const detail = (page: Page) => page.locator('article.asks-detail');
const line = (page: Page, id: string) => page.locator(`button.asks-line[data-ask="${id}"]`);

// Payments are asked about, and the origin of a payee is not what this
// file looks at.
test.use({
  fixtureSpec: {
    agents: [{ id: 'claude-code', token: CLAUDE_TOKEN }],
    rules: [{ id: 'base.pay', action: 'pay', mode: 'ask' }],
  },
});

test('a charge, a refund and a payment each say which way the money goes', async ({ page, korvad }) => {
  const charge = await ask(korvad, 'mcp__stripe__create_charge', { amount_cents: 24999, currency: 'EUR', customer: 'cus_Q1' });
  const refund = await ask(korvad, 'mcp__stripe__create_refund', { amount_cents: 1000, charge: 'ch_9' });
  const payment = await ask(korvad, 'mcp__wallet__send_payment', { amount_cents: 1200, currency: 'EUR', iban: 'DE89370400440532013000' });
  await openScreen(page, 'asks');

  const cases: [string, string][] = [
    [charge, 'charge 249.99 EUR: money comes in to you, from cus_Q1'],
    [refund, 'refund 10.00 in the currency of the payment: money goes back to whoever made payment ch_9'],
    [payment, 'pay 12.00 EUR to DE89 3704 0044 0532 0130 00'],
  ];
  for (const [id, words] of cases) {
    await line(page, id).click();
    await expect(detail(page)).toContainText(words);
    // Where the Agent happened to work says nothing about where money goes.
    await expect(detail(page).locator('dt', { hasText: 'Folder' })).toHaveCount(0);
    await expect(detail(page)).not.toContainText('did not say which folder');
  }
});
