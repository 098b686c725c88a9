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
  use: {
    browserName: 'chromium',
    launchOptions: { executablePath: '/usr/bin/chromium' },
    locale: 'en-GB',
    timezoneId: TIMEZONE_ID,
    trace: 'off',
  },
});
