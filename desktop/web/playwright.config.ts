import { defineConfig } from '@playwright/test';

import { TIMEZONE_ID } from './tests/support/paths';

// Browser tests run in Debian's Chromium; Playwright never downloads a
// browser of its own here.
export default defineConfig({
  testDir: 'tests',
  testMatch: '**/*.test.ts',
  fullyParallel: true,
  workers: 2,
  retries: 0,
  timeout: 60_000,
  reporter: [['list'], ['./tests/support/playwright-summary.ts']],
  // The reference pictures of the screens, one per screen and look, kept
  // beside the tests and the same on every machine: the page brings its own
  // fonts, and the pictures are taken in Debian's Chromium.
  snapshotPathTemplate: '{testDir}/references/{arg}{ext}',
  expect: {
    toHaveScreenshot: { animations: 'disabled', caret: 'hide', scale: 'css', maxDiffPixelRatio: 0.001, threshold: 0.1 },
  },
  use: {
    browserName: 'chromium',
    launchOptions: { executablePath: '/usr/bin/chromium' },
    locale: 'en-GB',
    timezoneId: TIMEZONE_ID,
    trace: 'off',
  },
});
