// The history screen in chromium: the sample meetings of browser mode with screenshots in both themes,
// and in simulated shell mode the export through the save dialog, a refused export and outside text.
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import {
  openPage,
  returningUser,
  screenshotDir,
  seedReturningUser,
  setShellAnswer,
  shellCalls,
  usePageTestEnvironment,
} from './harness';

const env = usePageTestEnvironment();

const viewport = { width: 1100, height: 780 };

const seedStorage = (theme: 'dark' | 'light', shellMode = false) => seedReturningUser(env.context, theme, shellMode);

/** A screenshot with the window as tall as the longest scrolled part of the screen. */
async function shoot(page: Page, name: string): Promise<void> {
  const height = await page.evaluate(() =>
    Math.max(...Array.from(document.querySelectorAll('main, main .scroll'), (e) => e.scrollHeight + (e.getBoundingClientRect().top > 0 ? e.getBoundingClientRect().top : 0))),
  );
  await page.setViewportSize({ width: viewport.width, height: Math.max(viewport.height, Math.ceil(height)) });
  await page.screenshot({ path: join(screenshotDir(), name) });
  await page.setViewportSize(viewport);
}

/** Nothing on the screen is cut: no text box wider than its own box unless it is meant to end in an ellipsis. */
async function overflowing(page: Page): Promise<string[]> {
  return page.evaluate(() =>
    Array.from(document.querySelectorAll('main *'))
      .filter((e) => {
        const style = getComputedStyle(e);
        return e.scrollWidth > e.clientWidth + 1 && style.textOverflow !== 'ellipsis' && style.overflowX !== 'auto' && e.clientWidth > 0 && e.children.length === 0;
      })
      .map((e) => `${e.tagName} ${e.textContent?.slice(0, 40)}`),
  );
}

const nav = (page: Page, name: string) => page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name });

describe('history screen in browser mode', () => {
  for (const theme of ['dark', 'light'] as const) {
    it(`lists the sample meetings, shows one, finds a word, exports and deletes (${theme})`, async () => {
      await seedStorage(theme);
      const { page, log, violations } = await openPage(env.context, `${env.browserServer.origin}/`, { viewport });
      await page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme);
      await page.getByRole('heading', { name: 'Recent meetings' }).waitFor();
      await page.getByRole('button', { name: /Goal: agree the terms of the seed extension/ }).click();
      expect(await nav(page, 'History').getAttribute('aria-current')).toBe('page');

      const list = page.getByRole('list', { name: 'History' });
      await expect.poll(() => list.getByRole('button').count()).toBe(3);
      await page.getByRole('heading', { name: /^Session · / }).waitFor();
      await page.getByText('Agreed: the term sheet goes out on Friday').waitFor();
      expect(await list.getByRole('button').first().getAttribute('aria-current')).toBe('true');
      expect(await page.getByText('Duration: 18:05').count()).toBe(1);
      expect(await page.getByTestId('answer-card').count()).toBe(2);
      expect(await overflowing(page)).toEqual([]);
      await shoot(page, `history-meeting-${theme}.png`);

      await page.getByRole('searchbox', { name: 'Search text' }).fill('CRM');
      const hit = page.getByRole('button', { name: /Does it integrate with our CRM\?/ });
      await hit.waitFor();
      await hit.click();
      await page.getByText('Yes — there is a ready connector, and setup takes about an hour.').waitFor();
      expect(await hit.getAttribute('aria-current')).toBe('true');
      await shoot(page, `history-search-${theme}.png`);

      const download = page.waitForEvent('download');
      await page.getByRole('button', { name: 'Export .md' }).click();
      const file = await download;
      expect(file.suggestedFilename()).toMatch(/^orvek-\d{4}-\d\d-\d\d-\d\d-\d\d\.md$/);
      await page.getByText(`Exported ${file.suggestedFilename()}`).waitFor();

      page.once('dialog', (d) => void d.accept());
      await page.getByRole('button', { name: 'Delete' }).click();
      await page.getByText('Meeting deleted').waitFor();
      await page.getByText('Nothing found.').waitFor();
      await page.getByRole('searchbox', { name: 'Search text' }).fill('');
      await expect.poll(() => list.getByRole('button').count()).toBe(2);
      expect(await violations()).toEqual([]);
      expect(log.errors).toEqual([]);
    });
  }
});

describe('history screen in simulated shell mode', () => {
  const markup = '<img src=x onerror="window.__hit=1">';
  const record = {
    id: 'm-42',
    startedAt: '2025-03-14T09:05:41+00:00',
    endedAt: '2025-03-14T09:23:46+00:00',
    durationSec: 1085,
    langs: { source: 'en', target: 'ru' },
    presetName: 'Investor call',
    summary: `## Outcome\n${markup}\n- **term sheet** on Friday`,
    firstLine: 'Outcome',
    utterances: [
      { id: 1, ord: 1, channel: 'speaker', tStartMs: 0, tEndMs: 3000, original: markup, translation: 'Сколько?', speaker: 'S1', speakerName: '' },
    ],
    suggestions: [],
  };
  const { utterances: _u, suggestions: _s, ...item } = record;
  const answers = {
    get_settings: { languages: { source: 'en', target: 'ru' }, overlay: { theme: 'dark' }, callDetection: 'off' },
    get_me: returningUser,
    presets_list: [],
    list_audio_devices: { inputs: [], outputs: [] },
    permissions_status: { microphone: 'granted', systemAudio: 'granted' },
    stt_status: { mode: 'auto', effective: 'cloud' },
    history_list: [item],
    history_get: record,
    history_export: '# Meeting 2025-03-14\n',
    'dialog.save': '/home/ada/Documents/board-call.md',
  };

  it('exports through the save dialog to its path; a refused export says why; outside text stays text', async () => {
    await seedStorage('dark', true);
    const { page, log } = await openPage(env.context, `${env.server.origin}/`, { shell: { label: 'main', answers }, viewport });
    await nav(page, 'History').click();
    await page.getByRole('heading', { name: /^Session · / }).waitFor();
    const summary = page.getByTestId('summary');
    await summary.getByText(markup).waitFor();
    expect(await summary.locator('li').textContent()).toBe('term sheet on Friday');
    expect(await page.locator('main img').count()).toBe(0);
    expect(await page.evaluate(() => (window as unknown as { __hit?: number }).__hit)).toBeUndefined();

    await page.getByRole('button', { name: 'Export .md' }).click();
    await page.getByText('Exported board-call.md').waitFor();
    const exportCalls = async () =>
      (await shellCalls(page)).filter((c) => ['history_export', 'dialog.save', 'fs.write_text_file'].includes(c.cmd));
    expect(await exportCalls()).toEqual([
      { cmd: 'history_export', args: { id: 'm-42', format: 'md', translation: true } },
      { cmd: 'dialog.save', args: { defaultPath: 'orvek-2025-03-14-09-05.md', filters: [{ name: 'MD', extensions: ['md'] }] } },
      { cmd: 'fs.write_text_file', args: { path: '/home/ada/Documents/board-call.md', contents: '# Meeting 2025-03-14\n' } },
    ]);

    // The meeting was deleted elsewhere in the meantime.
    await setShellAnswer(page, 'history_export', { $reject: 'meeting not found' });
    await page.getByRole('checkbox', { name: 'With translation' }).uncheck();
    await page.getByRole('button', { name: 'Export .txt' }).click();
    await page.getByText('Error: meeting not found').waitFor();
    expect((await exportCalls()).slice(3)).toEqual([
      { cmd: 'history_export', args: { id: 'm-42', format: 'txt', translation: false } },
    ]);

    // A cancelled dialog writes nothing and says nothing.
    await setShellAnswer(page, 'history_export', 'plain');
    await setShellAnswer(page, 'dialog.save', null);
    await page.getByRole('button', { name: 'Export .txt' }).click();
    await expect.poll(async () => (await exportCalls()).length).toBe(6);
    expect((await exportCalls()).at(-1)!.cmd).toBe('dialog.save');
    expect(await page.getByText(/^Exported orvek-2025-03-14-09-05\.txt/).count()).toBe(0);
    expect(log.errors).toEqual([]);
  });
});
