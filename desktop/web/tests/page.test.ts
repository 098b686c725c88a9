import { hookBody, postHook } from './support/korvad';
import { expect, test } from './support/fixtures';
import { pagePolicy, SECURITY_POLICY } from '../devserver/server';
import { DIST } from './support/paths';

const FONTS: [string, number[]][] = [
  ['Inter', [400, 500, 600, 700]],
  ['Sora', [300, 400, 600, 700]],
  ['JetBrains Mono', [400, 600]],
];

test('the built page loads under its policy, runs its script and loads every font', async ({ page }) => {
  const errors: string[] = [];
  // Policy violations and script errors show as console errors; failed
  // loads are checked by address, because the browser asks for
  // /favicon.ico on its own and the page has none.
  page.on('console', (message) => {
    if (message.type() === 'error' && !message.text().startsWith('Failed to load resource')) {
      errors.push(message.text());
    }
  });
  page.on('pageerror', (error) => errors.push(error.message));
  page.on('response', (response) => {
    if (response.status() >= 400 && new URL(response.url()).pathname !== '/favicon.ico') {
      errors.push(`${response.status()} ${response.url()}`);
    }
  });

  const response = await page.goto('/');
  expect(response?.status()).toBe(200);
  const policy = response!.headers()['content-security-policy'];
  expect(policy).toBe(pagePolicy(DIST));
  expect(policy.startsWith(`${SECURITY_POLICY}; script-src 'self' 'sha256-`)).toBe(true);
  expect(policy.match(/ 'sha256-[A-Za-z0-9+/]{43}='/g)).toHaveLength(4);

  // The module script ran under the policy, and its first service call went
  // through the development server to the real korvad.
  await expect(page.locator('.top .brand')).toHaveText('Halvion Korva');
  await expect(page.locator('[data-up="ok"]')).toBeVisible();

  const loaded = await page.evaluate(async (fonts) => {
    for (const [family, weights] of fonts) {
      for (const weight of weights) {
        // One latin and one latin-ext character load both subsets.
        await document.fonts.load(`${weight} 16px "${family}"`, 'Aő');
      }
    }
    return [...document.fonts]
      .filter((face) => face.status === 'loaded')
      .map((face) => {
        const subset = face.unicodeRange.startsWith('U+0-FF') || face.unicodeRange.startsWith('U+0000') ? 'latin' : 'latin-ext';
        return `${face.family.replace(/"/g, '')} ${face.weight} ${subset}`;
      });
  }, FONTS);
  const expected = FONTS.flatMap(([family, weights]) =>
    weights.flatMap((w) => [`${family} ${w} latin`, `${family} ${w} latin-ext`]),
  );
  expect(loaded.sort()).toEqual(expected.sort());
  expect(errors).toEqual([]);
});

test('/api/asks reaches the real korvad and shows an ask an agent just made', async ({ request, korvad }) => {
  const hook = await postHook(korvad, hookBody('Write', { file_path: '/home/ann/proj/notes.md', content: 'x' }));
  expect(hook.status).toBe(200);

  const reply = await request.get('/api/asks');
  expect(reply.status()).toBe(200);
  const asks = (await reply.json()).asks as { status: string }[];
  expect(asks).toHaveLength(1);
  expect(asks[0].status).toBe('waiting');
});
