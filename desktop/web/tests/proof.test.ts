// The proof screens in the real page against the real korvad, on data
// folders whose records the service's own code closed and signed (through
// korva-fixture). The service refuses to serve a record that fails its own
// check, so the cases of a changed or crafted record that the page must
// catch itself are handed to the page with page.route, with documents the
// fixture tool signed.
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import type { Page, Route } from '@playwright/test';

import { expect, test } from './support/fixtures';
import { BUSY_LEDGER, CALM_LEDGER, type Doc, PRINTED_LIMIT, proofSpec, readDoc } from './support/proof-fixture';

const WEEK_BAD_DATE = {
  kind: 'halvion.korva.proof-week',
  version: 1,
  limit_en: PRINTED_LIMIT,
  week: '2025-W45',
  monday: '2025-11-03',
  sunday: '2025-11-09',
  from: 1762108200,
  to: 1762713000,
  totals: { allowed: 5, asked: 1, stopped: 1 },
  answers: { yes: 1, always: 0, no: 0 },
  money_actions: { let_through: 1, asked: 0, refused: 0 },
  days: [
    { date: '2025-11-03', sha256: 'a'.repeat(64) },
    { date: '2025-11-4', sha256: 'b'.repeat(64) },
    { date: '2025-11-05', sha256: 'c'.repeat(64) },
  ],
};

const CRAFTED = [
  { file: 'crafted/week-bad-date.json', payload: WEEK_BAD_DATE },
  {
    file: 'crafted/limit.json',
    payload: { ...WEEK_BAD_DATE, limit_en: PRINTED_LIMIT.slice(0, -1) + ',' },
  },
];

async function openProof(page: Page): Promise<void> {
  await page.addInitScript(() => localStorage.setItem('qz-setup', 'done'));
  await page.goto('/');
  await page.getByRole('button', { name: 'Proof', exact: true }).click();
  await expect(page.getByRole('heading', { name: 'Proof', level: 1 })).toBeVisible();
}

function serve(doc: unknown, claim = 'this computer') {
  return (route: Route) =>
    route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ doc, signed_by: claim }) });
}

// The same record with one member changed after signing.
function changed(doc: Doc): Doc {
  const payload = doc.payload.replace('"version":1', '"version":2');
  if (payload === doc.payload) throw new Error('nothing to change');
  return { ...doc, payload };
}

const tab = (page: Page, name: string) => page.getByRole('tablist', { name: 'Proof views' }).getByRole('tab', { name, exact: true });

test.describe('a month where every ask was answered', () => {
  test.use({ fixtureSpec: proofSpec(CALM_LEDGER, CRAFTED) });

  test('Log: the chain line, the calm month card, the audiences and the reader page', async ({ page }) => {
    await openProof(page);
    await expect(page.locator('.qz-chain')).toHaveText(/^Chain checked \d\d:\d\d · [\d,]+ entries · all linked, all signatures valid$/);
    await expect(page.locator('.qz-chain')).toHaveAttribute('data-bad', 'no');
    const card = page.locator('[data-month="checked"]');
    await expect(card).toContainText('November 2025 · Proof Report');
    await expect(card.getByRole('heading', { name: 'Every question was answered by a person.' })).toBeVisible();
    await expect(card.locator('canvas[data-size="96"]')).toHaveCount(1);
    await expect(card.locator('.qz-sig')).toContainText("Signature valid · signed by this device's key · checked on this device");
    await expect(card).toContainText('this month · 1 answers at this device · 0 on a phone');
    await expect(card).toContainText('At this device Answered 1 Ask: 1 yes, 0 no');
    await expect(card).toContainText('Korva, by your rules Stopped 1 action without asking');
    await expect(card).toContainText('For yourself: one page a month');
    await card.getByRole('button', { name: 'An insurer' }).click();
    await expect(card.getByRole('button', { name: 'An insurer' })).toHaveAttribute('aria-pressed', 'true');
    await expect(card).toContainText('acted in November.” Whether it changes anything');
    await card.getByRole('button', { name: 'See the page a reader gets' }).click();
    const reader = page.getByRole('dialog', { name: 'November 2025 · the page a reader gets' });
    await expect(reader).toContainText('For an insurer:');
    await expect(reader).toContainText('Period2025-11-01 → 2025-11-30');
    await page.keyboard.press('Escape');
    await expect(reader).toHaveCount(0);

    // The time line: clock, outcome mark, the line and the outcome in bold.
    const stopped = page.locator('.qz-timeline li', { hasText: 'tried to delete something' });
    await expect(stopped).toHaveAttribute('data-outcome', 'no');
    await expect(stopped).toContainText(/^11:00 .*tried to delete something.* Stopped$/);
    await expect(page.locator('.qz-timeline li', { hasText: 'You allowed' })).toContainText('Allowed once');
  });

  test('the chain call failing counts the activity held; a latest month that is a week gives the none card', async ({ page, request, korvaHome }) => {
    const week = readDoc(korvaHome, 'proof/week-2025-W45.json');
    await page.route('**/api/proof/chain', (route) => route.fulfill({ status: 500, body: '{"error":"x"}' }));
    await page.route('**/api/proof/latest?kind=month', serve(week));
    await openProof(page);
    const items = ((await (await request.get('/api/activity?limit=60')).json()).items as unknown[]).length;
    expect(items).toBeGreaterThan(0);
    await expect(page.locator('.qz-chain')).toHaveText(`${items} entries in your record`);
    await expect(page.locator('[data-month="none"]')).toContainText('No monthly report yet');
    await expect(page.locator('.qz-timeline li').first()).toBeVisible();
  });

  test('This week: the checked week, its days, a missing day, Copy refused, and both exports made for real', async ({ page, korvaHome }) => {
    // The clipboard refuses, as a web view does without the permission.
    await page.addInitScript(() => {
      const w = window as unknown as { copyTried: number };
      w.copyTried = 0;
      Object.defineProperty(navigator, 'clipboard', {
        value: {
          writeText: () => {
            w.copyTried += 1;
            return Promise.reject(new DOMException('Write permission denied.', 'NotAllowedError'));
          },
        },
      });
    });
    await openProof(page);
    await page.getByRole('button', { name: 'Export' }).click();
    await expect(tab(page, 'This week')).toHaveAttribute('aria-selected', 'true');
    const week = page.locator('[data-week="checked"]');
    await expect(week.getByRole('heading', { name: 'Your week with Korva · 3 Nov – 9 Nov' })).toBeVisible();
    await expect(week.locator('canvas[data-size="240"]')).toHaveCount(1);
    await expect(week.locator('figure.qz-lp figcaption').first()).toContainText('Week record');
    await expect(week.locator('figure.qz-lp figcaption').first()).toContainText('9 Nov 23:59');
    await expect(week.locator('[data-day]')).toHaveCount(7);

    // A refused clipboard leaves the screen as it was.
    const errors: string[] = [];
    page.on('pageerror', (e) => errors.push(e.message));
    const before = await week.innerHTML();
    await week.getByRole('button', { name: 'Copy' }).click();
    await expect(page.getByRole('alert')).toHaveCount(0);
    expect(await week.innerHTML()).toBe(before);
    expect(await page.evaluate(() => (window as unknown as { copyTried: number }).copyTried)).toBe(1);
    expect(errors).toEqual([]);

    await week.locator('[data-day="2025-11-03"]').click();
    const panel = page.getByRole('dialog', { name: 'Mon 3 Nov' });
    await expect(panel).toContainText('Korva has no record for this day.');
    await page.keyboard.press('Escape');
    await week.locator('[data-day="2025-11-05"]').click();
    const day = page.getByRole('dialog', { name: 'Wed 5 Nov' });
    await expect(day).toContainText('0 fine · 0 asked you · 1 stopped');
    await expect(day.locator('canvas[data-size="120"]')).toHaveCount(1);
    await expect(day.getByText('Raw record')).toBeVisible();
    await page.keyboard.press('Escape');

    await week.getByRole('button', { name: 'Save as PDF' }).click();
    const saved = week.locator('[data-saved] code');
    await expect(saved).toHaveText([/week-2025-W45\.pdf$/, /week-2025-W45\.html$/]);
    expect(existsSync(join(korvaHome, 'proof', 'exports', 'week-2025-W45.pdf'))).toBe(true);
    expect(existsSync(join(korvaHome, 'proof', 'exports', 'week-2025-W45.html'))).toBe(true);

    await tab(page, 'Log').click();
    const card = page.locator('[data-month="checked"]');
    await card.getByRole('button', { name: 'Save as PDF' }).click();
    await expect(card.locator('[data-saved] code')).toHaveText([/month-2025-11\.pdf$/, /month-2025-11\.html$/]);
    await expect(card.locator('[data-saved]')).toContainText('The cover sentence is on the page and the PDF. It is not part of the signed record.');
    expect(existsSync(join(korvaHome, 'proof', 'exports', 'month-2025-11.pdf'))).toBe(true);
  });

  test('a changed week shows the changed card and the invalid picture, never its numbers', async ({ page, korvaHome }) => {
    await page.route('**/api/proof/latest?kind=week', serve(changed(readDoc(korvaHome, 'proof/week-2025-W45.json'))));
    await openProof(page);
    await tab(page, 'This week').click();
    const shown = page.locator('.qz-week');
    await expect(shown).toContainText('This record was changed after it was signed.');
    await expect(shown.locator('.qz-sig')).toHaveAttribute('data-status', 'invalid');
    await expect(shown).not.toContainText('went fine');
    await expect(shown.locator('[data-day]')).toHaveCount(0);
  });

  test('a week day with a malformed date is left out of the pictures and the buttons', async ({ page, korvaHome }) => {
    await page.route('**/api/proof/latest?kind=week', serve(readDoc(korvaHome, 'crafted/week-bad-date.json'), 'another'));
    await openProof(page);
    await tab(page, 'This week').click();
    const week = page.locator('[data-week="checked"]');
    await expect(week.locator('[data-day]')).toHaveText(['Mon 3 Nov', 'Wed 5 Nov']);
    await expect(week.locator('.qz-strip canvas')).toHaveCount(2);
    await expect(week.locator('.qz-sig').first()).toContainText('signed by another key');
  });

  test('Stop Certificates: three stops newest first; a day that fails its check adds none', async ({ page, korvaHome }) => {
    await openProof(page);
    await tab(page, 'Stop Certificates').click();
    const rows = page.locator('.qz-stop-list li');
    await expect(rows).toHaveCount(3);
    await expect(rows.locator('span')).toHaveText(['6 Nov 08:15', '5 Nov 15:30', '5 Nov 10:00']);
    await expect(rows.first()).toContainText(/Stopped by you in the signed record [0-9a-f]{12}…/);

    await page.route('**/api/proof/day/2025-11-05', serve(changed(readDoc(korvaHome, 'proof/day-2025-11-05.json'))));
    await tab(page, 'Log').click();
    await tab(page, 'Stop Certificates').click();
    await expect(rows).toHaveCount(1);
    await expect(rows.locator('span')).toHaveText(['6 Nov 08:15']);
  });

  test('an export the service cannot write shows the alert and keeps the card', async ({ page, korvaHome }) => {
    // A file where the exports folder belongs: the service cannot write there.
    mkdirSync(join(korvaHome, 'proof'), { recursive: true });
    writeFileSync(join(korvaHome, 'proof', 'exports'), '');
    await openProof(page);
    const card = page.locator('[data-month="checked"]');
    await card.getByRole('button', { name: 'Save as PDF' }).click();
    await expect(card.getByRole('alert')).toHaveText('Korva could not save the PDF. Try again.');
    await expect(card).toContainText('November 2025 · Proof Report');
  });

  test('with the service stopped no count or report is said to be zero or missing, and the week says which it is', async ({ page, korvad }) => {
    await page.clock.setFixedTime(new Date('2025-12-15T09:00:00+05:30'));
    await openProof(page);
    await tab(page, 'This week').click();
    await expect(page.locator('.qz-week-which')).toHaveText(/^The latest week Korva signed\./);
    await tab(page, 'Log').click();
    await expect(page.locator('.qz-chain')).toBeVisible();
    await korvad.stop();
    await expect(page.locator('.frame[data-up="down"]')).toBeAttached();
    await page.reload();
    await page.getByRole('button', { name: 'Proof', exact: true }).click();
    for (const name of ['Log', 'This week', 'Stop Certificates']) {
      await tab(page, name).click();
      await expect(page.getByRole('tabpanel')).toHaveText('Korva is not running, so this cannot be shown.');
    }
    await expect(page.getByText(/entries? in your record/)).toHaveCount(0);
    await expect(page.getByText('No monthly report yet')).toHaveCount(0);
  });

  test('Verify a record works with the service stopped, from a file and from a paste', async ({ page, korvaHome, korvad }) => {
    const month = readDoc(korvaHome, 'proof/month-2025-11.json');
    // Neighbouring cases differ in their verdict, so each check shows anew.
    const cases: [string, string][] = [
      [JSON.stringify(month), 'This month record is intact.'],
      [JSON.stringify({ ...month, sig: month.sig.slice(1) }), 'This is not a Korva record.'],
      [JSON.stringify(changed(month)), 'This record was changed after it was signed.'],
      ['{', 'This is not a Korva record.'],
      [JSON.stringify(readDoc(korvaHome, 'rules.signed.json')), 'This is signed, but it is not a Korva proof record.'],
      [JSON.stringify(readDoc(korvaHome, 'crafted/limit.json')), 'This record does not carry the printed limit, so it is not accepted.'],
    ];
    await openProof(page);
    await korvad.stop();
    const calls: string[] = [];
    page.on('request', (r) => {
      if (r.url().includes('/api/')) calls.push(r.url());
    });
    await tab(page, 'Verify a record').click();
    const check = page.getByRole('button', { name: 'Check this record' });
    const box = page.getByLabel('Or paste the record', { exact: true });
    const file = page.getByLabel('Record file', { exact: true });
    const nothing = page.getByRole('status').filter({ hasText: 'Nothing to check yet.' });
    await check.click();
    await expect(nothing).toHaveText('Nothing to check yet. Choose a record file or paste a record, then check it.');
    await box.fill('   \n ');
    await check.click();
    await expect(nothing).toBeVisible();
    const result = page.locator('.qz-verify-result');
    await expect(result).toHaveCount(0);
    const shows = async (verdict: string) => {
      await expect(result).toContainText(verdict);
      await expect(result.locator('canvas[data-size="160"]')).toHaveCount(verdict === 'This is not a Korva record.' ? 0 : 1);
    };
    for (const [source, verdict] of cases) {
      await file.setInputFiles({ name: 'r.json', mimeType: 'application/json', buffer: Buffer.from(source) });
      await expect(box).toHaveValue(source);
      await shows(verdict);
    }
    for (const [source, verdict] of cases) {
      await box.fill(source);
      await check.click();
      await shows(verdict);
    }
    await expect(result.locator('.qz-sig')).toHaveAttribute('data-status', 'invalid');
    await expect(page.locator('.qz-history')).toHaveCount(0);
    expect(calls.filter((u) => u.includes('/api/proof'))).toEqual([]);
  });
});

test.describe('a month with no asks', () => {
  test.use({ fixtureSpec: proofSpec(BUSY_LEDGER) });

  test('the month card counts the actions instead of calling the month calm', async ({ page }) => {
    await openProof(page);
    const card = page.locator('[data-month="checked"]');
    await expect(card.getByRole('heading', { name: '3 actions recorded this month.' })).toBeVisible();
    await expect(card).toContainText('Korva, by your rules Stopped 1 action without asking');
  });
});

// The ledger is changed behind the running service's back; the next check
// of the chain finds it.
test.describe('a ledger changed after it was signed', () => {
  test.use({ fixtureSpec: proofSpec(CALM_LEDGER) });

  test('"Verify the chain" gives the not-ok line, marked bad', async ({ page, korvaHome }) => {
    await openProof(page);
    const line = page.locator('.qz-chain');
    await expect(line).toHaveText(/all linked, all signatures valid$/);
    const sql = "UPDATE log_entries SET body = json_set(body, '$.action', 'grab') WHERE seq = (SELECT MIN(seq) FROM log_entries WHERE kind = 'decision')";
    const run = spawnSync('sqlite3', ['-cmd', '.timeout 5000', join(korvaHome, 'log.db'), sql], { encoding: 'utf8' });
    expect(run.status, run.stderr).toBe(0);
    await page.getByRole('button', { name: 'Verify the chain' }).click();
    await expect(line).toHaveText(/^Chain checked \d\d:\d\d: your record does not verify\. An entry was changed or removed after it was signed\.$/);
    await expect(line).toHaveAttribute('data-bad', 'yes');
    await expect(page.getByRole('button', { name: 'Verify the chain' })).toBeEnabled();
  });
});
