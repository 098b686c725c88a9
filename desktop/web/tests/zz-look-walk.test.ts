import { CLAUDE_TOKEN, hookBody, postHook } from './support/korvad';
import { expect, test } from './support/fixtures';
import { navTo, openScreen } from './support/frame-screens';

test.use({
  fixtureSpec: {
    agents: [{ id: 'claude-code', token: CLAUDE_TOKEN }],
    rules: [{ id: 'r-push', action: 'push', mode: 'ask' }, { id: 'r-del', action: 'delete', mode: 'ask' }],
  },
  viewport: { width: 960, height: 640 },
});

test('walk', async ({ page, korvad }) => {
  const r = await postHook(korvad, hookBody('Bash', { command: 'rm -rf dist && npm publish --access public' }));
  console.log(JSON.stringify(r.json));
  await openScreen(page, 'overview');
  await page.waitForTimeout(1500);
  for (const look of ['night', 'day']) {
    await page.evaluate((l) => { localStorage.setItem('qz-look', l); document.documentElement.dataset.look = l; }, look);
    for (const s of ['Today', 'Asks', 'Agents', 'Proof', 'Devices', 'People', 'Plan and look']) {
      await navTo(page, s);
      await page.waitForTimeout(700);
      await page.screenshot({ path: `/tmp/h57shots/${look}-${s.replace(/ /g, '_')}.png` });
    }
  }
  await navTo(page, 'Agents');
  for (const t of await page.getByRole('tab').all()) {
    await t.click();
    await page.waitForTimeout(500);
    await page.screenshot({ path: `/tmp/h57shots/agents-tab-${(await t.innerText()).replace(/\W/g, '_')}.png` });
  }
  expect(1).toBe(1);
});
