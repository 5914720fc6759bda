// The onboarding of the main page in chromium (browser mode): from the first step to the consent screen,
// with a screenshot of every step in both themes.
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { openPage, screenshotDir, usePageTestEnvironment } from './harness';

const env = usePageTestEnvironment();

const viewport = { width: 1100, height: 780 };

/** A screenshot of the step: the window grows to the height of the step's scrolled content first. */
async function shoot(page: Page, name: string): Promise<void> {
  const height = await page.evaluate(() => document.querySelector('[data-testid="onboarding"]')?.scrollHeight ?? 0);
  await page.setViewportSize({ width: viewport.width, height: Math.max(viewport.height, height) });
  await page.screenshot({ path: join(screenshotDir(), name) });
  await page.setViewportSize(viewport);
}

const stored = (page: Page) =>
  page.evaluate(() => JSON.parse(localStorage.getItem('orvek.onboarding') ?? 'null') as Record<string, unknown> | null);

/**
 * Opens the system-audio settings once the first permission answer is shown: the browser-mode backend grants
 * the microphone and not system audio, so then exactly one row is "Not granted" and offers the button.
 */
async function openSoundSettings(page: Page): Promise<void> {
  await page.getByText('Not granted', { exact: true }).waitFor();
  expect(await page.getByText('Checking…').count()).toBe(0);
  await page.getByRole('button', { name: 'Open sound settings' }).click();
}

describe('onboarding in browser mode', () => {
  for (const theme of ['dark', 'light'] as const) {
    it(`from sign-in to "Go to Home" (${theme})`, async () => {
      await env.context.addInitScript((theme) => {
        if (sessionStorage.getItem('seeded')) return;
        sessionStorage.setItem('seeded', '1');
        localStorage.setItem('orvek.mock.settings', JSON.stringify({ overlay: { theme } }));
      }, theme);
      const { page, log, violations } = await openPage(env.context, `${env.browserServer.origin}/`, { viewport });
      await page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme);
      const stepOf = page.getByTestId('step-of');
      const next = () => page.getByRole('button', { name: 'Continue', exact: true }).click();

      await page.getByRole('heading', { name: 'Welcome to Orvek' }).waitFor();
      expect(await stepOf.textContent()).toBe('Step 1 of 8');
      await page.getByRole('button', { name: 'Continue with Google' }).waitFor();
      await shoot(page, `onboarding-1-signin-${theme}.png`);
      await page.getByLabel('Email').fill('ada@example.org');
      await page.getByRole('button', { name: 'Send code' }).click();

      await page.getByRole('heading', { name: 'Check your email' }).waitFor();
      expect(await stepOf.textContent()).toBe('Step 2 of 8');
      await page.getByText('Browser mode: the code is always 246810.').waitFor();
      await page.getByLabel('Code from the email').fill('246810');
      await shoot(page, `onboarding-2-code-${theme}.png`);
      await page.getByRole('button', { name: 'Sign in' }).click();

      await page.getByRole('heading', { name: 'Languages' }).waitFor();
      expect(await stepOf.textContent()).toBe('Step 3 of 8');
      await page.getByLabel('You speak').selectOption('de');
      await expect
        .poll(() => page.evaluate(() => JSON.parse(localStorage.getItem('orvek.mock.settings') ?? '{}').languages?.target))
        .toBe('de');
      await shoot(page, `onboarding-3-languages-${theme}.png`);
      await next();

      await page.getByRole('heading', { name: 'Where speech is recognised' }).waitFor();
      await page.getByRole('button', { name: /On this computer/ }).click();
      await page.getByTestId('model-panel').waitFor();
      await shoot(page, `onboarding-4-privacy-${theme}.png`);
      await page.getByRole('button', { name: /In the cloud/ }).click();
      await expect
        .poll(() => page.evaluate(() => JSON.parse(localStorage.getItem('orvek.mock.settings') ?? '{}').ai?.sttMode))
        .toBe('auto');
      await next();

      await page.getByRole('heading', { name: 'Sound access' }).waitFor();
      await page.getByRole('button', { name: 'Continue without system audio' }).waitFor();
      await openSoundSettings(page);
      await page.getByRole('button', { name: 'Restart Orvek' }).waitFor();
      await shoot(page, `onboarding-5-permissions-${theme}.png`);
      // The browser-mode backend grants system audio a few seconds after its settings were opened.
      await expect.poll(() => page.getByRole('button', { name: 'Continue', exact: true }).isEnabled(), { timeout: 10000 }).toBe(true);
      await next();

      await page.getByRole('heading', { name: 'Sound check' }).waitFor();
      await page.getByRole('button', { name: 'Play' }).click();
      await page.getByText('Works!').waitFor({ timeout: 10000 });
      await shoot(page, `onboarding-6-sound-${theme}.png`);
      expect((await stored(page))?.soundOk).toBe(true);
      await next();

      await page.getByRole('heading', { name: 'Shortcuts' }).waitFor();
      await page.getByRole('button', { name: 'Try now' }).click();
      const demo = page.frameLocator('iframe[title="overlay demo"]');
      await demo.locator('body').waitFor();
      await page.waitForTimeout(2500); // let the demo replay a few lines before the picture
      await shoot(page, `onboarding-7-hotkeys-${theme}.png`);
      await next();

      await page.getByRole('heading', { name: "You're set" }).waitFor();
      expect(await stepOf.textContent()).toBe('Step 8 of 8');
      expect(await page.locator('kbd').textContent()).toBe('Super+Alt+S');
      await shoot(page, `onboarding-8-done-${theme}.png`);
      await page.getByRole('button', { name: 'Go to Home' }).click();
      await page.getByRole('heading', { name: 'Before the first call' }).waitFor();
      expect(await stored(page)).toMatchObject({ completed: true, step: 'done', soundOk: true });

      expect(await violations()).toEqual([]);
      expect(log.errors).toEqual([]);
    });
  }

  for (const theme of ['dark', 'light'] as const) {
    it(`the last step in Russian tells what closing the window does (${theme})`, async () => {
      await env.context.addInitScript((theme) => {
        localStorage.setItem('orvek.locale', 'ru');
        localStorage.setItem('orvek.mock.settings', JSON.stringify({ overlay: { theme } }));
        localStorage.setItem('orvek.mock.me', JSON.stringify({ email: 'ada@example.org', plan: 'free', minutesUsed: 0, minutesLimit: 40, periodEnd: null }));
        localStorage.setItem('orvek.onboarding', JSON.stringify({ step: 'done', completed: false, legalAccepted: false, soundOk: true }));
      }, theme);
      const { page, log } = await openPage(env.context, `${env.browserServer.origin}/`, { viewport });
      await page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme);
      await page.getByRole('heading', { name: 'Всё готово' }).waitFor();
      await page.getByText(/без трея закрытие окна завершает Orvek/).waitFor();
      await shoot(page, `onboarding-8-done-ru-${theme}.png`);
      expect(log.errors).toEqual([]);
    });
  }

  it('a restart resumes at the stored step', async () => {
    await env.context.addInitScript(() => {
      if (sessionStorage.getItem('seeded')) return;
      sessionStorage.setItem('seeded', '1');
      localStorage.setItem('orvek.mock.me', JSON.stringify({ email: 'ada@example.org', plan: 'free', minutesUsed: 0, minutesLimit: 40, periodEnd: null }));
      localStorage.setItem('orvek.onboarding', JSON.stringify({ step: 'permissions', completed: false, legalAccepted: false, soundOk: false }));
    });
    const { page, log } = await openPage(env.context, `${env.browserServer.origin}/`, { viewport });
    await page.getByRole('heading', { name: 'Sound access' }).waitFor();
    await openSoundSettings(page);
    await page.getByRole('button', { name: 'Restart Orvek' }).click();
    await page.waitForLoadState('load');
    await page.getByRole('heading', { name: 'Sound access' }).waitFor();
    expect(await page.getByTestId('step-of').textContent()).toBe('Step 5 of 8');
    expect(log.errors).toEqual([]);
  });
});
