import { DEFAULT_SPEC } from './support/korvad';
import { expect, test } from './support/fixtures';

// korva-fixture writes ledger entries at the times a test gives, so later
// screens can be tested on a known history.
test.describe('a data folder with ledger entries at given times', () => {
  test.use({
    fixtureSpec: {
      ...DEFAULT_SPEC,
      ledger: [
        { kind: 'config-change', ts: 1767225600, body: { event: 'look-changed' } },
        { kind: 'pause', ts: 1767229200, body: { ended: true } },
      ],
    },
  });

  test('the entries reach the page through /api/activity', async ({ request }) => {
    const reply = await request.get('/api/activity?limit=60');
    expect(reply.status()).toBe(200);
    const items = (await reply.json()).items as Record<string, unknown>[];
    expect(items.slice(0, 2)).toEqual([
      expect.objectContaining({ kind: 'pause-ended', ts: 1767229200 }),
      expect.objectContaining({ kind: 'config-change', ts: 1767225600, event: 'look-changed' }),
    ]);
  });
});
