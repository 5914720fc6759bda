// The settings screen of the main page in chromium (browser mode): every section, a saved choice reaching
// the backend, an own key, and the problem report from writing to the ticket, with screenshots in both themes.
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { openPage, screenshotDir, usePageTestEnvironment } from './harness';

const env = usePageTestEnvironment();

const viewport = { width: 1100, height: 780 };
const onboarded = { step: 'done', completed: true, legalAccepted: true, soundOk: true };
const me = { email: 'ada.lovelace@example.org', plan: 'pro', minutesUsed: 128, minutesLimit: 600, periodEnd: null };
const sectionIds = ['account', 'features', 'languages', 'audio', 'overlay', 'hotkeys', 'ai', 'byok', 'privacy', 'startup', 'updates', 'support', 'about'];

/** A screenshot of the whole screen: the window grows to the height of its scrolled content first. */
async function shoot(page: Page, name: string): Promise<void> {
  const height = await page.evaluate(() => document.querySelector('main')?.scrollHeight ?? 0);
  await page.setViewportSize({ width: viewport.width, height: Math.max(viewport.height, height) });
  await page.screenshot({ path: join(screenshotDir(), name) });
  await page.setViewportSize(viewport);
}

const mockSettings = (page: Page) =>
  page.evaluate(() => JSON.parse(localStorage.getItem('orvek.mock.settings') ?? '{}') as Record<string, any>);

describe('settings screen in browser mode', () => {
  for (const theme of ['dark', 'light'] as const) {
    it(`every section, saved choices, an own key and a problem report (${theme})`, async () => {
      await env.context.addInitScript(
        ({ onboarded, me, theme }) => {
          if (sessionStorage.getItem('seeded')) return;
          sessionStorage.setItem('seeded', '1');
          localStorage.setItem('orvek.onboarding', JSON.stringify(onboarded));
          localStorage.setItem('orvek.mock.me', JSON.stringify(me));
          localStorage.setItem('orvek.mock.settings', JSON.stringify({ overlay: { theme } }));
        },
        { onboarded, me, theme },
      );
      const { page, log, violations } = await openPage(env.context, `${env.browserServer.origin}/`, { viewport });
      await page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme);
      await page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: 'Settings' }).click();
      await page.getByRole('heading', { level: 1, name: 'Settings' }).waitFor();

      for (const id of sectionIds) expect(await page.locator(`#s-${id}`).count()).toBe(1);
      const sideNav = page.getByRole('navigation', { name: 'Settings' }).getByRole('link');
      expect(await sideNav.count()).toBe(13);
      expect(await page.locator('#s-hotkeys kbd').allTextContents()).toEqual([
        'Super+Alt+S',
        'Super+Alt+Space',
        'Super+Alt+L',
        'Super+Alt+P',
        'Super+Alt+O',
      ]);
      await page.locator('#s-account').getByText(me.email).waitFor();
      await page.locator('#s-about').getByText('Browser (mock)').waitFor();
      await page.locator('#s-ai').getByText(/GB/).first().waitFor();

      await page.getByRole('switch', { name: 'Usage statistics' }).click();
      await expect.poll(async () => (await mockSettings(page)).privacy?.telemetry).toBe(false);
      await page.locator('#s-startup').getByRole('button', { name: 'Off' }).click();
      await expect.poll(async () => (await mockSettings(page)).callDetection).toBe('off');
      expect((await mockSettings(page)).privacy.telemetry).toBe(false);

      const openai = page.locator('#s-byok').getByText('Openai', { exact: true }).locator('xpath=ancestor::div[2]');
      await openai.getByRole('button', { name: 'Add key' }).click();
      await page.getByLabel('openai Paste the key').fill('sk-test-7f3q');
      await page.getByRole('button', { name: 'Save key' }).click();
      await page.getByText('Ends in 7f3q · on the server · on this computer').waitFor();
      await page.getByText('Openai key saved').waitFor({ state: 'hidden' });

      await shoot(page, `settings-${theme}.png`);

      await page.getByRole('button', { name: 'Report a problem' }).click();
      const dialog = page.getByRole('dialog', { name: 'Report a problem' });
      await dialog.getByText('Show exactly what will be sent').click();
      await dialog.getByLabel('What happened').fill('The prompter stayed empty after the first question.');
      await dialog.getByLabel('What you were doing (optional)').fill('A call in the browser with headphones.');
      await page.screenshot({ path: join(screenshotDir(), `settings-report-${theme}.png`) });
      await dialog.getByRole('button', { name: 'Send report' }).click();
      await dialog.getByText('Ticket tkt_1').waitFor();
      await dialog.getByText(`Thank you. We will answer by e-mail at ${me.email}.`).waitFor();
      await page.screenshot({ path: join(screenshotDir(), `settings-report-sent-${theme}.png`) });
      await dialog.getByRole('button', { name: 'Close' }).click();
      expect(await page.getByRole('dialog').count()).toBe(0);

      expect(await violations()).toEqual([]);
      expect(log.errors).toEqual([]);
    });
  }

  for (const [theme, locale] of [['dark', 'ru'], ['light', 'ru'], ['dark', 'en'], ['light', 'en']] as const) {
    it(`at the window's default width the section list shows every name whole (${theme}, ${locale})`, async () => {
      await env.context.addInitScript(
        ({ onboarded, me, theme, locale }) => {
          localStorage.setItem('orvek.onboarding', JSON.stringify(onboarded));
          localStorage.setItem('orvek.mock.me', JSON.stringify(me));
          localStorage.setItem('orvek.mock.settings', JSON.stringify({ overlay: { theme } }));
          localStorage.setItem('orvek.locale', locale);
        },
        { onboarded, me, theme, locale },
      );
      const { page, log } = await openPage(env.context, `${env.browserServer.origin}/`, { viewport: { width: 960, height: 640 } });
      await page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme);
      const title = locale === 'ru' ? 'Настройки' : 'Settings';
      await page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: title }).click();
      const list = page.getByRole('navigation', { name: title });
      await list.waitFor();
      const cut = await list.evaluate((nav) => {
        const box = nav.getBoundingClientRect();
        return [...nav.querySelectorAll('a')]
          .filter((a) => {
            const r = a.getBoundingClientRect();
            return a.scrollWidth > a.clientWidth + 0.5 || r.right > box.right + 0.5;
          })
          .map((a) => a.textContent);
      });
      expect(cut).toEqual([]);
      await page.screenshot({ path: join(screenshotDir(), `settings-nav-${theme}-${locale}.png`) });
      expect(log.errors).toEqual([]);
    });
  }

  it('the interface language switches the whole window and survives a reload', async () => {
    await env.context.addInitScript(
      ({ onboarded, me }) => {
        if (sessionStorage.getItem('seeded')) return;
        sessionStorage.setItem('seeded', '1');
        localStorage.setItem('orvek.onboarding', JSON.stringify(onboarded));
        localStorage.setItem('orvek.mock.me', JSON.stringify(me));
      },
      { onboarded, me },
    );
    const { page, log } = await openPage(env.context, `${env.browserServer.origin}/`, { viewport });
    await page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: 'Settings' }).click();
    await page.getByLabel('Interface language').selectOption('ru');
    await page.getByRole('heading', { level: 1, name: 'Настройки' }).waitFor();
    expect(await page.evaluate(() => localStorage.getItem('orvek.locale'))).toBe('ru');
    await page.reload();
    await page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: 'Настройки' }).waitFor();
    expect(log.errors).toEqual([]);
  });
});
