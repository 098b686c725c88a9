// Helpers of the frame's browser tests.
import type { Page } from '@playwright/test';

import type { Korvad } from './korvad';

// Marks the first run done, so that the page shows its normal layout on a
// fresh data folder.
export async function skipFirstRun(page: Page): Promise<void> {
  await page.addInitScript(() => localStorage.setItem('qz-setup', 'done'));
}

// Replaces the web view's Notification with a recorder that keeps the real
// permission, so a test sees what the page would have shown.
export async function recordNotifications(page: Page): Promise<void> {
  await page.addInitScript(() => {
    const Real = window.Notification;
    const shown: { title: string; body: unknown }[] = [];
    (window as unknown as { __notes: typeof shown }).__notes = shown;
    class Recorder {
      static get permission() {
        return Real.permission;
      }
      static requestPermission() {
        return Real.requestPermission();
      }
      constructor(title: string, options?: NotificationOptions) {
        shown.push({ title, body: options?.body });
      }
    }
    (window as unknown as { Notification: unknown }).Notification = Recorder;
  });
}

export function notifications(page: Page): Promise<{ title: string; body: unknown }[]> {
  return page.evaluate(() => (window as unknown as { __notes: { title: string; body: unknown }[] }).__notes);
}

// An owner request straight to the service, past the page.
export async function ownerCall(korvad: Korvad, method: string, path: string, body?: unknown): Promise<{ status: number; json: unknown }> {
  const response = await fetch(`${korvad.url}/v1${path}`, {
    method,
    headers: { 'x-korva-token': korvad.ownerToken, 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await response.text();
  return { status: response.status, json: text === '' ? {} : JSON.parse(text) };
}

// Stops the page's clock a little ahead, so that timers fire only when the
// test moves time on. The installed clock runs with real time until it is
// paused, and a loaded machine can let it pass the chosen moment before the
// pause arrives, which the clock refuses as going back in time; then the
// moment is chosen again, further ahead.
export async function pauseClock(page: Page): Promise<void> {
  for (let ahead = 1000; ; ahead *= 2) {
    const now = await page.evaluate(() => Date.now());
    try {
      await page.clock.pauseAt(now + ahead);
      return;
    } catch (error) {
      if (!String(error).includes('to the past') || ahead >= 64_000) {
        throw error;
      }
    }
  }
}

// Seconds written as the banner writes them (1:00:00, 59:59).
export function countdownSeconds(text: string): number {
  const parts = text.split(':').map(Number);
  return parts.reduce((total, part) => total * 60 + part, 0);
}
