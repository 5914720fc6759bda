// The main window's page in chromium: a whole fake meeting in browser mode, and the commands the home and
// live screens send in simulated shell mode.
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { en } from '../src/i18n/en';
import { ru } from '../src/i18n/ru';
import {
  dispatchEvent,
  openPage,
  screenshotDir,
  setShellAnswer,
  shellCalls,
  returningUser,
  seedReturningUser,
  usePageTestEnvironment,
} from './harness';

const env = usePageTestEnvironment();

const viewport = { width: 1100, height: 780 };

const seedStorage = (theme: 'dark' | 'light', shellMode = false) => seedReturningUser(env.context, theme, shellMode);

/** A screenshot of the whole screen: the window grows to the height of its scrolled content first. */
async function shoot(page: Page, name: string): Promise<void> {
  const height = await page.evaluate(() => document.querySelector('main')?.scrollHeight ?? 0);
  await page.setViewportSize({ width: viewport.width, height: Math.max(viewport.height, height) });
  await page.screenshot({ path: join(screenshotDir(), name) });
  await page.setViewportSize(viewport);
}

const nav = (page: Page, name: string) => page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name });

describe('main page in browser mode', () => {
  for (const theme of ['dark', 'light'] as const) {
    it(`a whole fake meeting from "Start session" to "Session ended" (${theme})`, async () => {
      await seedStorage(theme);
      const { page, log, violations } = await openPage(env.context, `${env.browserServer.origin}/`, { viewport });
      await page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme);
      const status = page.getByTestId('status-line');
      await expect.poll(() => status.textContent()).toContain('Ready');

      await page.getByRole('button', { name: 'Start session' }).click();
      await expect.poll(() => status.textContent(), { timeout: 10000 }).toContain('Listening.');
      await page.getByRole('button', { name: /^Listening \d+:\d\d · Stop$/ }).waitFor();
      await page.locator('[data-testid="live-dot"]').waitFor();
      await shoot(page, `main-home-meeting-${theme}.png`);

      await page.getByRole('button', { name: 'Open Live panel' }).click();
      await page.getByRole('heading', { name: 'Live' }).waitFor();
      // The first answer of the demo streams in after its line was translated.
      await page.getByRole('button', { name: 'Shorter' }).waitFor({ timeout: 20000 });
      expect(await page.getByTestId('utterance').count()).toBeGreaterThan(0);
      expect(await page.getByTestId('latency').textContent()).toMatch(/^\d\.\d s$/);
      expect(await page.getByRole('meter', { name: 'Counterpart' }).getAttribute('aria-valuemax')).toBe('100');
      await shoot(page, `main-live-meeting-${theme}.png`);

      await page.getByRole('button', { name: 'Stop' }).click();
      await expect.poll(() => status.textContent()).toContain('Session ended');
      await page.getByRole('button', { name: 'Start session' }).waitFor();
      await nav(page, 'Live').click();
      await page.getByText('No active session.').waitFor();
      expect(await violations()).toEqual([]);
      expect(log.errors).toEqual([]);
    });
  }
});

describe('consent, call prompt and banners in browser mode', () => {
  for (const theme of ['dark', 'light'] as const) {
    it(`consent first, then the frame with the call prompt and the error banner (${theme})`, async () => {
      await env.context.addInitScript(
        ({ me, theme }) => {
          localStorage.setItem('orvek.onboarding', JSON.stringify({ step: 'done', completed: true, legalAccepted: false, soundOk: true }));
          localStorage.setItem('orvek.mock.me', JSON.stringify(me));
          localStorage.setItem('orvek.mock.settings', JSON.stringify({ overlay: { theme } }));
        },
        { me: returningUser, theme },
      );
      const { page, log } = await openPage(env.context, `${env.browserServer.origin}/?calldetect`, { viewport });
      await page.getByRole('heading', { name: 'Before the first call' }).waitFor();
      await page.screenshot({ path: join(screenshotDir(), `main-consent-${theme}.png`) });
      await page.getByRole('checkbox', { name: 'Got it' }).check();
      await page.getByRole('button', { name: 'Continue' }).click();
      // The mock announces its call 1.5 s after load, which a slow consent step can pass before the frame
      // listens: announce it again once the frame is up.
      await page.getByRole('button', { name: 'Start session' }).first().waitFor();
      await page.evaluate(() =>
        (window as unknown as { __orvekMock: { callDetected(): void } }).__orvekMock.callDetected(),
      );
      const prompt = page.getByRole('dialog', { name: 'Start Orvek for this Zoom call?' });
      await prompt.waitFor();
      await page.evaluate(() =>
        (window as unknown as { __orvekMock: { emit(n: string, p: unknown): void } }).__orvekMock.emit('error', {
          code: 'byok_key_required',
          message: 'no key for openai',
          retryable: false,
        }),
      );
      const banner = page.getByRole('alert');
      await banner.getByText('Your own key for this provider is missing. Add it in Settings.').waitFor();
      await page.screenshot({ path: join(screenshotDir(), `main-prompt-banner-${theme}.png`) });
      await banner.getByRole('button', { name: 'Open key settings' }).click();
      expect(await nav(page, 'Settings').getAttribute('aria-current')).toBe('page');
      await prompt.getByRole('button', { name: 'Start' }).click();
      await prompt.waitFor({ state: 'detached' });
      await nav(page, 'Live').locator('[data-testid="live-dot"]').waitFor({ timeout: 10000 });
      expect(log.errors).toEqual([]);
    });
  }
});

describe('main page in simulated shell mode', () => {
  const answers = {
    get_settings: { languages: { source: 'en', target: 'ru' }, overlay: { theme: 'dark', opacity: 85 }, callDetection: 'ask' },
    get_me: returningUser,
    presets_list: [{ id: 'p1', name: 'Sales call', goal: '', role: '', about: '', style: 'short', counterpartLang: '', glossary: [], instructions: '', updatedAt: '' }],
    list_audio_devices: { inputs: [], outputs: [{ id: 'o1', name: 'Headset', isDefault: true }] },
    permissions_status: { microphone: 'granted', systemAudio: 'granted' },
    stt_status: { mode: 'auto', effective: 'cloud', reason: 'forced' },
    history_list: { items: [], nextCursor: null },
    start_session: null,
    stop_session: null,
    pause_session: null,
    request_suggestion: null,
    regenerate: null,
    set_session_languages: null,
    set_settings: null,
    set_stealth: { $reject: 'capture exclusion is not available on this platform' },
  };
  const sessionCmds = [
    'start_session', 'stop_session', 'pause_session', 'resume_session', 'request_suggestion', 'regenerate',
    'set_session_languages', 'set_stealth', 'set_settings',
  ];
  const sent = async (page: Page) => (await shellCalls(page)).filter((c) => sessionCmds.includes(c.cmd));

  it('sends the exact commands of a meeting and follows the core events', async () => {
    await seedStorage('dark', true);
    const { page, log } = await openPage(env.context, `${env.server.origin}/`, { shell: { label: 'main', answers }, viewport });
    await page.getByRole('button', { name: 'Sales call' }).click();
    await page.getByRole('button', { name: 'Start session' }).click();
    await expect.poll(() => sent(page)).toEqual([{ cmd: 'start_session', args: { presetId: 'p1', targetLang: 'ru', sourceLang: 'en' } }]);
    await dispatchEvent(page, 'state', { state: 'connecting' });
    await dispatchEvent(page, 'state', { state: 'listening' });
    await nav(page, 'Live').click();
    await dispatchEvent(page, 'transcript', { utteranceId: 'u1', channel: 'speaker', text: 'How much is it?', lang: 'en', isFinal: true, speaker: null });
    await dispatchEvent(page, 'translation', { utteranceId: 'u1', text: 'Сколько это стоит?', isFinal: true });
    await dispatchEvent(page, 'suggestion', { id: 's1', utteranceId: 'u1', chunkTarget: 'It is 20 euros.', chunkNative: '', done: false });
    await dispatchEvent(page, 'suggestion', { id: 's1', utteranceId: 'u1', chunkTarget: '', chunkNative: 'Это 20 евро.', done: true });
    await page.getByText('Сколько это стоит?').waitFor();
    await page.getByRole('button', { name: /Pause/ }).click();
    await page.getByRole('button', { name: /What to say\?/ }).click();
    await page.getByRole('button', { name: 'Hint for AI' }).click();
    await page.getByPlaceholder('What should the answer cover?').fill('  the discount  ');
    await page.getByRole('button', { name: 'Ask' }).click();
    await page.getByRole('button', { name: 'Shorter' }).click();
    await page.getByRole('button', { name: 'Swap languages' }).click();
    await page.getByRole('switch', { name: 'Stealth' }).click();
    await page.getByText('Error: capture exclusion is not available on this platform').waitFor();
    expect(await page.getByRole('switch', { name: 'Stealth' }).getAttribute('aria-checked')).toBe('false');
    await page.getByRole('button', { name: 'Stop' }).click();
    // The home screen follows the core: the meeting ends there with the core's "stopped".
    await page.getByRole('button', { name: /· Stop$/ }).waitFor();
    await dispatchEvent(page, 'state', { state: 'stopped' });
    await page.getByRole('button', { name: 'Start session' }).waitFor();

    const calls = await sent(page);
    const settingsSave = calls.find((c) => c.cmd === 'set_settings');
    expect((settingsSave?.args as { settings: { languages: unknown } }).settings.languages).toMatchObject({ source: 'ru', target: 'en' });
    expect(calls.map((c) => (c.cmd === 'set_settings' ? { cmd: c.cmd } : c))).toEqual([
      { cmd: 'start_session', args: { presetId: 'p1', targetLang: 'ru', sourceLang: 'en' } },
      { cmd: 'pause_session', args: {} },
      { cmd: 'request_suggestion', args: {} },
      { cmd: 'request_suggestion', args: { hint: 'the discount' } },
      { cmd: 'regenerate', args: { id: 's1', mode: 'shorter' } },
      { cmd: 'set_session_languages', args: { targetLang: 'en', sourceLang: 'ru' } },
      { cmd: 'set_settings' },
      { cmd: 'set_stealth', args: { enabled: true } },
      { cmd: 'stop_session', args: {} },
    ]);
    expect(log.errors).toEqual([]);
  });

  it('a refused start shows the refusal and leaves no meeting behind; "Start again" after the server ended it', async () => {
    await seedStorage('dark', true);
    const { page } = await openPage(env.context, `${env.server.origin}/`, {
      shell: { label: 'main', answers: { ...answers, start_session: { $reject: 'already running' } } },
      viewport,
    });
    await page.getByRole('button', { name: 'Start session' }).click();
    await page.getByText('Error: already running').waitFor();
    await page.getByRole('button', { name: 'Start session' }).waitFor();
    await nav(page, 'Live').click();
    await page.getByText('No active session.').waitFor();
    expect(await page.getByRole('button', { name: /Pause/ }).count()).toBe(0);

    await setShellAnswer(page, 'start_session', null);
    await dispatchEvent(page, 'state', { state: 'listening' });
    await dispatchEvent(page, 'error', { code: 'meeting_ended', message: 'gone', retryable: false });
    await dispatchEvent(page, 'state', { state: 'stopped' });
    const banner = page.getByRole('alert');
    await banner.getByText('This session has ended on the server. Start a new one.').waitFor();
    await banner.getByRole('button', { name: 'Start again' }).click();
    await expect.poll(async () => (await sent(page)).filter((c) => c.cmd === 'start_session').map((c) => c.args)).toEqual([
      { targetLang: 'ru', sourceLang: 'en' },
      { targetLang: 'ru', sourceLang: 'en' },
    ]);
    expect(await page.getByRole('alert').count()).toBe(0);
  });

  for (const [theme, locale] of [['dark', 'en'], ['light', 'ru']] as const) {
    it(`a meeting started again shows only its own lines on the live screen (${theme}, ${locale})`, async () => {
      const text = locale === 'ru' ? ru : en;
      await seedStorage(theme, true);
      await env.context.addInitScript((l) => localStorage.setItem('orvek.locale', l), locale);
      const core = { ...answers, get_settings: { ...answers.get_settings, overlay: { theme, opacity: 85 } } };
      const { page, log } = await openPage(env.context, `${env.server.origin}/`, { shell: { label: 'main', answers: core }, viewport });
      await page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme);
      const live = nav(page, text.nav.live);
      const rows = page.getByTestId('utterance');
      await page.getByRole('button', { name: text.home.start }).click();
      await dispatchEvent(page, 'state', { state: 'connecting' });
      await dispatchEvent(page, 'state', { state: 'listening' });
      await live.click();
      // The service numbers each meeting's utterances from "u1" again.
      await dispatchEvent(page, 'transcript', { utteranceId: 'u1', channel: 'speaker', text: 'What does the budget look like?', lang: 'en', isFinal: true, speaker: null });
      await dispatchEvent(page, 'translation', { utteranceId: 'u1', text: 'Каков бюджет?', isFinal: true });
      await dispatchEvent(page, 'transcript', { utteranceId: 'u2', channel: 'mic', text: 'We kept it as agreed in March.', lang: 'en', isFinal: true, speaker: null });
      await dispatchEvent(page, 'suggestion', { id: 's1', utteranceId: 'u1', chunkTarget: 'Mention the March figures.', chunkNative: '', done: true });
      await dispatchEvent(page, 'error', { code: 'stt_stalled', message: '', retryable: true });
      await expect.poll(() => rows.count()).toBe(2);
      await shoot(page, `main-live-meeting-1-${theme}-${locale}.png`);

      await page.getByRole('button', { name: text.live.stop, exact: true }).click();
      await dispatchEvent(page, 'state', { state: 'stopped' });
      await page.getByRole('alert').getByRole('button', { name: text.errors.actions.retry }).click();
      await expect.poll(async () => (await sent(page)).filter((c) => c.cmd === 'start_session').length).toBe(2);
      await dispatchEvent(page, 'state', { state: 'connecting' });
      await live.click();
      await page.getByTestId('live-clock').waitFor();
      const main = () => page.locator('main').innerText();
      expect(await rows.count()).toBe(0);
      expect(await page.getByTestId('suggestion').count()).toBe(0);
      expect(await page.getByRole('alert').count()).toBe(0);
      for (const word of ['budget', 'March', 'бюджет']) expect(await main()).not.toContain(word);
      await shoot(page, `main-live-meeting-2-start-${theme}-${locale}.png`);

      await dispatchEvent(page, 'state', { state: 'listening' });
      await dispatchEvent(page, 'transcript', { utteranceId: 'u1', channel: 'speaker', text: 'Shall we start with the timeline?', lang: 'en', isFinal: true, speaker: null });
      await expect.poll(() => rows.allInnerTexts()).toEqual(['Shall we start with the timeline?']);
      expect(log.errors).toEqual([]);
    });
  }

  it('home and settings follow the core without on-device recognition: no local mode, no model download', async () => {
    await seedStorage('dark', true);
    const core = {
      ...answers,
      stt_status: { mode: 'auto', effective: 'cloud', reason: 'unsupported_build', supported: false, appleSilicon: false, ramBytes: 0 },
      models_status: [
        { id: 'base', name: 'Whisper base', sizeBytes: 147951465, downloaded: false },
        { id: 'small', name: 'Whisper small', sizeBytes: 487601967, downloaded: false },
      ],
      byok_list: [],
    };
    const { page, log } = await openPage(env.context, `${env.server.origin}/`, { shell: { label: 'main', answers: core }, viewport });
    const card = page.getByTestId('stt-status');
    await expect.poll(() => card.textContent()).toBe('Now in the cloud. This build has no on-device recogniser.');
    const local = page.getByRole('button', { name: 'On this computer' });
    expect(await local.isDisabled()).toBe(true);
    expect(await local.getAttribute('title')).toBe('This build has no on-device recogniser.');
    await shoot(page, 'main-home-shell.png');

    await nav(page, 'Settings').click();
    const ai = page.locator('#s-ai');
    await ai.getByText('Now in the cloud. This build has no on-device recogniser.').waitFor();
    expect(await ai.getByRole('button', { name: 'On this computer' }).isDisabled()).toBe(true);
    expect(await ai.getByText('Whisper').count()).toBe(0);
    expect(await ai.getByRole('button', { name: 'Download' }).count()).toBe(0);
    await ai.scrollIntoViewIfNeeded();
    await page.screenshot({ path: join(screenshotDir(), 'settings-ai-shell.png') });
    expect(log.errors).toEqual([]);
  });

  it('tells during a meeting that meetings are not being saved, and offers no new start', async () => {
    await seedStorage('dark', true);
    const { page } = await openPage(env.context, `${env.server.origin}/`, {
      shell: { label: 'main', answers: { ...answers, start_session: null } },
      viewport,
    });
    await page.getByRole('button', { name: 'Start session' }).click();
    await dispatchEvent(page, 'state', { state: 'listening' });
    await dispatchEvent(page, 'error', {
      code: 'history_unavailable',
      message: 'Meetings are not being saved: database or disk is full',
      retryable: false,
    });
    const banner = page.getByRole('alert');
    await banner.getByText('Meetings are not being saved: database or disk is full').waitFor();
    await page.getByRole('button', { name: /^Listening \d+:\d\d · Stop$/ }).waitFor();
    await shoot(page, 'main-history-unavailable.png');
    expect(await banner.getByRole('button', { name: 'Start again' }).count()).toBe(0);
    // Once the meeting is over, still no new start is offered for it.
    await dispatchEvent(page, 'state', { state: 'stopped' });
    await expect.poll(() => page.getByRole('button', { name: 'Start session' }).count()).toBeGreaterThan(0);
    expect(await page.getByRole('alert').getByRole('button', { name: 'Start again' }).count()).toBe(0);
  });
});
