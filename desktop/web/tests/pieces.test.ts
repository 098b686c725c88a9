import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createHash } from 'node:crypto';
import { extname, join, resolve } from 'node:path';

import { expect, test, type Page } from '@playwright/test';
import { build } from 'vite';

import { piecesPageConfig } from './pieces-page/vite.config';
import { BUILD_DIR, DIST } from './support/paths';

const ORIGIN = 'http://pieces.test';
const ABC = createHash('sha256').update('abc').digest('hex');
const ZERO = '0'.repeat(64);
const TYPES: Record<string, string> = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };

let outDir = '';

// Each worker builds the page into a folder of its own, so tests may run in
// parallel and one failure does not skip the rest.
test.beforeAll(async () => {
  const parent = resolve(BUILD_DIR, 'desktop', 'web', 'test-pages');
  mkdirSync(parent, { recursive: true });
  outDir = mkdtempSync(join(parent, 'pieces-'));
  expect(outDir.startsWith(DIST)).toBe(false);
  await build(piecesPageConfig(outDir));
});

test.afterAll(() => {
  if (outDir) rmSync(outDir, { recursive: true, force: true });
});

async function openPage(page: Page): Promise<void> {
  await page.route(`${ORIGIN}/**`, async (route) => {
    const path = new URL(route.request().url()).pathname;
    const file = resolve(outDir, `.${path === '/' ? '/index.html' : path}`);
    if (!file.startsWith(outDir)) return route.fulfill({ status: 404 });
    try {
      await route.fulfill({ status: 200, contentType: TYPES[extname(file)] ?? 'application/octet-stream', body: readFileSync(file) });
    } catch {
      await route.fulfill({ status: 404 });
    }
  });
  await page.goto(`${ORIGIN}/`);
  await expect(page.locator('body[data-ready="1"]')).toBeAttached();
}

// Counts animation frames the page asks for, and lets a test wait for the
// browser's own frames without the page's help.
async function countFrames(page: Page): Promise<void> {
  await page.evaluate(() => {
    const w = window as unknown as { rafCalls: number; realRaf: typeof requestAnimationFrame; frames: (n: number) => Promise<void> };
    w.rafCalls = 0;
    w.realRaf = window.requestAnimationFrame.bind(window);
    window.requestAnimationFrame = (cb) => {
      w.rafCalls++;
      return w.realRaf(cb);
    };
    w.frames = (n) => new Promise((done) => {
      const step = (left: number) => (left === 0 ? done() : w.realRaf(() => step(left - 1)));
      step(n);
    });
  });
}

const rafCalls = (page: Page) => page.evaluate(() => (window as unknown as { rafCalls: number }).rafCalls);
const waitFrames = (page: Page, n: number) => page.evaluate((count) => (window as unknown as { frames: (n: number) => Promise<void> }).frames(count), n);

test.describe('openSidePanel', () => {
  test.beforeEach(async ({ page }) => {
    await openPage(page);
    await page.evaluate(() => {
      const stage = document.getElementById('stage')!;
      stage.innerHTML =
        window.pieces.sidePanel({ id: 'full', title: 'Full', body: '<a href="#x">Link</a><button disabled>Off</button><input id="in"><span tabindex="-1">skip</span><span class="dc" data-dive-close><i>inner</i></span>' }) +
        window.pieces.sidePanel({ id: 'empty', title: 'Empty' });
      // A panel with no focusable element at all.
      document.querySelector('#empty .qz-dive-close')!.remove();
      (window as unknown as { closes: number }).closes = 0;
    });
    await page.locator('#opener').focus();
  });

  const open = (page: Page, id: string) =>
    page.evaluate((panelId) => {
      const close = window.pieces.openSidePanel(document.getElementById(panelId)!);
      (window as unknown as { close: () => void }).close = close;
    }, id);
  const focused = (page: Page) => page.evaluate(() => document.activeElement?.id || document.activeElement?.className || document.activeElement?.tagName);

  test('focuses the first focusable element, wraps Tab and Shift+Tab, and returns focus on Escape', async ({ page }) => {
    await open(page, 'full');
    await expect(page.locator('#full')).toBeVisible();
    expect(await focused(page)).toBe('qz-dive-close');
    await page.keyboard.press('Shift+Tab');
    expect(await focused(page)).toBe('in');
    await page.keyboard.press('Tab');
    expect(await focused(page)).toBe('qz-dive-close');
    await page.keyboard.press('Tab');
    expect(await focused(page)).toBe('A');
    await page.keyboard.press('Tab');
    expect(await focused(page)).toBe('in');
    await page.keyboard.press('Tab');
    expect(await focused(page)).toBe('qz-dive-close');

    const prevented = await page.evaluate(() => {
      const event = new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true });
      document.activeElement!.dispatchEvent(event);
      return event.defaultPrevented;
    });
    expect(prevented).toBe(true);
    await expect(page.locator('#full')).toBeHidden();
    expect(await focused(page)).toBe('opener');
    // The listeners are gone: Tab no longer wraps inside the closed panel.
    await page.keyboard.press('Tab');
    expect(await page.evaluate(() => document.getElementById('full')!.contains(document.activeElement))).toBe(false);
  });

  test('brings focus back in from outside, and does nothing without focusable elements', async ({ page }) => {
    await open(page, 'full');
    await page.locator('#opener').focus();
    await page.keyboard.press('Tab');
    expect(await focused(page)).toBe('qz-dive-close');
    await page.evaluate(() => (window as unknown as { close: () => void }).close());
    await page.locator('#opener').focus();

    await open(page, 'empty');
    expect(await focused(page)).toBe('empty');
    const prevented = await page.evaluate(() => {
      const event = new KeyboardEvent('keydown', { key: 'Tab', bubbles: true, cancelable: true });
      document.activeElement!.dispatchEvent(event);
      return event.defaultPrevented;
    });
    expect(prevented).toBe(false);
    expect(await focused(page)).toBe('empty');
  });

  test('closes on a click inside a data-dive-close element, not elsewhere', async ({ page }) => {
    await open(page, 'full');
    await page.locator('#in').click();
    await expect(page.locator('#full')).toBeVisible();
    await page.locator('#full .dc i').click();
    await expect(page.locator('#full')).toBeHidden();
    expect(await focused(page)).toBe('opener');
  });
});

test.describe('record pictures', () => {
  test('paintLightPrints paints every marked canvas with its size, bytes and form', async ({ page }) => {
    await openPage(page);
    const result = await page.evaluate(
      ([abc, zero]) => {
        const p = window.pieces;
        const stage = document.getElementById('stage')!;
        stage.innerHTML =
          p.lightPrintFigure({ hash: abc, size: 120, signature: { status: 'valid' } }) +
          p.lightPrintStrip({ items: [{ hash: zero, label: 'a' }, { hash: abc.toUpperCase(), label: 'b' }], signature: { status: 'same' } }) +
          '<canvas id="plain" width="10" height="10"></canvas>' +
          // A hash that cannot be read is never drawn from made-up bytes.
          '<canvas id="bad" data-qz-lp="xyz" data-size="10" width="10" height="10"></canvas>';
        const calls: string[] = [];
        p.paintLightPrints(stage, (canvas, size, bytes, mini) => {
          calls.push(`${size} ${bytes.length} ${bytes[0]} ${mini}`);
          p.drawLightPrint(canvas, size, bytes, mini);
        });
        const painted = [...stage.querySelectorAll('canvas')].map((c) => {
          const pixel = c.getContext('2d')!.getImageData(c.width / 2, Math.floor(c.height * 0.1), 1, 1).data;
          return `${c.id || 'lp'} ${c.width} ${pixel[3]}`;
        });
        return { calls, painted };
      },
      [ABC, ZERO],
    );
    expect(result.calls).toEqual(['120 32 186 false', '28 32 0 true', '28 32 186 true']);
    expect(result.painted).toEqual(['lp 120 255', 'lp 28 255', 'lp 28 255', 'plain 10 0', 'bad 10 0']);
  });

  test('the dots of SHA-256("abc") are light, and the all-zero picture shows the ground there', async ({ page }) => {
    await openPage(page);
    const samples = await page.evaluate(
      ([abc, zero]) => {
        const p = window.pieces;
        const at = (hash: string) => {
          const canvas = document.createElement('canvas');
          p.drawLightPrint(canvas, 200, p.hashBytes(hash), false);
          const ctx = canvas.getContext('2d')!;
          return [
            [94.5, 100],
            [97.25, 95.24],
            [102.75, 95.24],
          ].map(([x, y]) => [...ctx.getImageData(Math.floor(x), Math.floor(y), 1, 1).data]);
        };
        return { abc: at(abc), zero: at(zero) };
      },
      [ABC, ZERO],
    );
    for (const [r, g, b] of samples.abc) {
      expect(r).toBeGreaterThan(150);
      expect(g).toBeGreaterThan(170);
      expect(b).toBeGreaterThan(180);
    }
    for (const [r, g, b, a] of samples.zero) {
      expect(r).toBeLessThan(70);
      expect(g).toBeLessThan(80);
      expect(b).toBeLessThan(120);
      expect(a).toBe(255);
    }
  });
});

test.describe('the emblem', () => {
  test.describe('at pixel ratio 2', () => {
    test.use({ deviceScaleFactor: 2 });
    test('takes the screen ratio, capped at 2, for its pixel size', async ({ page }) => {
      await openPage(page);
      const sizes = await page.evaluate(() => {
        const p = window.pieces;
        const a = document.createElement('canvas');
        const animated = p.emblemAnimated(a, { state: 'calm', size: 40.3 });
        animated.destroy();
        const b = document.createElement('canvas');
        p.emblemAnimated(b, { state: 'calm', size: 30, pixelRatio: 3 });
        return [a.width, a.height, a.style.width, b.width];
      });
      expect(sizes).toEqual([81, 81, '40.3px', 60]);
    });
  });

  test('an emblem of 32 never schedules a frame, one of 33 does', async ({ page }) => {
    await openPage(page);
    await countFrames(page);
    const small = await page.evaluate(() => {
      const canvas = document.createElement('canvas');
      document.getElementById('stage')!.appendChild(canvas);
      return window.pieces.emblemAnimated(canvas, { state: 'stopped', size: 32 }).animates;
    });
    await waitFrames(page, 3);
    expect(small).toBe(false);
    expect(await rafCalls(page)).toBe(0);
    await page.evaluate(() => {
      const canvas = document.createElement('canvas');
      document.getElementById('stage')!.appendChild(canvas);
      window.pieces.emblemAnimated(canvas, { state: 'calm', size: 33 });
    });
    await waitFrames(page, 3);
    expect(await rafCalls(page)).toBeGreaterThan(0);
  });

  test('with reduced motion it draws once and redraws only on a change of state', async ({ page }) => {
    await page.emulateMedia({ reducedMotion: 'reduce' });
    await openPage(page);
    await countFrames(page);
    await page.evaluate(() => {
      const w = window as unknown as { clears: number; control: { setState: (s: string) => void } };
      w.clears = 0;
      const clear = CanvasRenderingContext2D.prototype.clearRect;
      CanvasRenderingContext2D.prototype.clearRect = function (...args) {
        w.clears++;
        return clear.apply(this, args);
      };
      const canvas = document.createElement('canvas');
      document.getElementById('stage')!.appendChild(canvas);
      w.control = window.pieces.emblemAnimated(canvas, { state: 'calm', size: 132 });
    });
    const clears = () => page.evaluate(() => (window as unknown as { clears: number }).clears);
    expect(await clears()).toBe(14);
    await waitFrames(page, 5);
    expect(await clears()).toBe(14);
    expect(await rafCalls(page)).toBe(0);
    await page.evaluate(() => (window as unknown as { control: { setState: (s: string) => void } }).control.setState('stopped'));
    expect(await clears()).toBe(28);
    await waitFrames(page, 5);
    expect(await clears()).toBe(28);
  });

  test('a hidden document stops the frames and a visible one resumes them', async ({ page }) => {
    await openPage(page);
    await countFrames(page);
    await page.evaluate(() => {
      let state: DocumentVisibilityState = 'visible';
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => state });
      (window as unknown as { setVisibility: (s: DocumentVisibilityState) => void }).setVisibility = (s) => {
        state = s;
        document.dispatchEvent(new Event('visibilitychange'));
      };
      const canvas = document.createElement('canvas');
      document.getElementById('stage')!.appendChild(canvas);
      window.pieces.emblemAnimated(canvas, { state: 'asking', size: 132 });
    });
    await waitFrames(page, 3);
    expect(await rafCalls(page)).toBeGreaterThan(0);
    await page.evaluate(() => (window as unknown as { setVisibility: (s: string) => void }).setVisibility('hidden'));
    const stoppedAt = await rafCalls(page);
    await waitFrames(page, 5);
    expect(await rafCalls(page)).toBe(stoppedAt);
    await page.evaluate(() => (window as unknown as { setVisibility: (s: string) => void }).setVisibility('visible'));
    await waitFrames(page, 3);
    expect(await rafCalls(page)).toBeGreaterThan(stoppedAt);
  });

  test('a canvas scrolled out of view stops the frames', async ({ page }) => {
    await openPage(page);
    await countFrames(page);
    await page.evaluate(() => {
      const canvas = document.createElement('canvas');
      canvas.id = 'far';
      document.getElementById('stage')!.appendChild(canvas);
      window.pieces.emblemAnimated(canvas, { state: 'calm', size: 132 });
    });
    await waitFrames(page, 3);
    await page.evaluate(() => {
      document.getElementById('far')!.style.cssText += ';position:absolute;left:-5000px;top:-5000px';
    });
    // The observer reports on a later frame; after that, none are asked for.
    await waitFrames(page, 5);
    const outAt = await rafCalls(page);
    await waitFrames(page, 5);
    expect(await rafCalls(page)).toBe(outAt);
  });
});

test.describe('the placed emblem', () => {
  test('animates for 8 s after it appears, then only with pointer, focus or a hold, and only with window focus', async ({ page }) => {
    await page.clock.install();
    await openPage(page);
    await page.evaluate(() => {
      let focused = true;
      document.hasFocus = () => focused;
      // The page's own visibility is the test's to set as well: a busy
      // machine may hide and show the real page, and each change makes the
      // emblem look again at how long it has been shown.
      Object.defineProperty(document, 'visibilityState', { get: () => 'visible', configurable: true });
      const w = window as unknown as { setFocus: (f: boolean) => void; control: ReturnType<typeof window.pieces.stateEmblem> };
      w.setFocus = (f) => {
        focused = f;
        window.dispatchEvent(new Event(f ? 'focus' : 'blur'));
      };
      const host = document.createElement('span');
      host.id = 'host';
      host.innerHTML = '<button id="inside">in</button>';
      document.getElementById('stage')!.appendChild(host);
      w.control = window.pieces.stateEmblem(host, { state: 'calm', size: 132 });
    });
    const animating = () => page.evaluate(() => (window as unknown as { control: { animating: () => boolean } }).control.animating());
    const run = (code: string) => page.evaluate(code);

    expect(await animating()).toBe(true);
    expect(await page.evaluate(() => document.querySelector('#host canvas')!.getAttribute('aria-hidden'))).toBe('true');
    await page.clock.runFor(7000);
    expect(await animating()).toBe(true);
    await page.clock.runFor(1100);
    expect(await animating()).toBe(false);

    await run("document.getElementById('host').dispatchEvent(new PointerEvent('pointerenter'))");
    expect(await animating()).toBe(true);
    await run('window.setFocus(false)');
    expect(await animating()).toBe(false);
    await run('window.setFocus(true)');
    expect(await animating()).toBe(true);
    await run("document.getElementById('host').dispatchEvent(new PointerEvent('pointerleave'))");
    expect(await animating()).toBe(false);

    await page.locator('#inside').focus();
    expect(await animating()).toBe(true);
    await page.evaluate(() => (document.activeElement as HTMLElement).blur());
    expect(await animating()).toBe(false);

    await run('window.control.setHolding(true)');
    expect(await animating()).toBe(true);
    await run('window.control.setHolding(false)');
    expect(await animating()).toBe(false);

    // A change of state starts the 8 seconds over.
    await run("window.control.update('asking', 132)");
    expect(await animating()).toBe(true);
    await page.clock.runFor(8100);
    expect(await animating()).toBe(false);
  });
});

test.describe('screen header and brand mark', () => {
  test('render their structure', async ({ page }) => {
    await openPage(page);
    const html = await page.evaluate(() => {
      const p = window.pieces;
      const stage = document.getElementById('stage')!;
      p.render(p.screenHeader({ title: 'Asks', subtitle: 'Choosing only shows it', right: 'R' }), stage);
      const header = stage.innerHTML;
      p.render(p.screenHeader({ title: 'Today' }), stage);
      const bare = stage.innerHTML;
      p.render(p.brandMark({ title: 'Halvion Korva', state: 'calm', size: 24 }), stage);
      return { header, bare };
    });
    // The emblem's canvas is placed by an effect after the first paint.
    await page.locator('.brand .mk.r canvas').waitFor({ state: 'attached' });
    const brand = await page.evaluate(() => {
      const stage = document.getElementById('stage')!;
      return { brand: stage.innerHTML, canvas: stage.querySelector('canvas')!.getAttribute('width') };
    });
    expect(html.header).toBe('<header class="hd"><h1>Asks</h1><p>Choosing only shows it</p>R</header>');
    expect(html.bare).toBe('<header class="hd"><h1>Today</h1></header>');
    expect(brand.brand).toMatch(/^<span class="brand"><span class="mk r"><span class="emblem"><canvas aria-hidden="true"[^>]*><\/canvas><\/span><\/span>Halvion <b>Korva<\/b><\/span>$/);
    expect(Number(brand.canvas)).toBeGreaterThanOrEqual(24);
  });
});
