// Opens one of the set-up screens in the real page: Devices, People and
// "Plan and look" through the navigation, the first run as the frame shows
// it on its own when set-up is not done and the service reports no agent.
import type { Page } from '@playwright/test';

export async function openScreen(page: Page, origin: string, screen: 'devices' | 'people' | 'firstrun' | 'plan'): Promise<void> {
  if (screen !== 'firstrun') {
    // A person who has finished set-up: the frame shows its screens.
    await page.addInitScript(() => localStorage.setItem('qz-setup', 'done'));
  }
  await page.goto(`${origin}/`);
  if (screen === 'firstrun') {
    await page.locator('.scr-firstrun').waitFor();
    return;
  }
  await page.locator(`nav [data-nav="${screen}"]`).click();
  await page.locator(`.scr-${screen}`).waitFor();
}
