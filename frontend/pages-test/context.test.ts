// The meeting context screen in chromium: presets, templates and documents in browser mode with screenshots
// in both themes, and in simulated shell mode the file dialog and window drops that upload by path.
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import {
  dropFiles,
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
const boardReview = {
  id: 'p-board',
  name: 'Quarterly board review with the investors of the seed round',
  goal: 'Walk the board through the quarter: revenue, burn and hiring. Agree the budget for the next two quarters.',
  role: 'CFO',
  about: 'Three investors; the lead cares most about runway and the sales pipeline.',
  style: 'formal',
  counterpartLang: 'de',
  glossary: [
    { term: 'ARR', translation: 'annual recurring revenue' },
    { term: 'burn', translation: 'monthly net cash outflow' },
  ],
  instructions: '',
  updatedAt: '2025-03-01T10:00:00.000Z',
};
const weekly = { ...boardReview, id: 'p-weekly', name: 'Weekly sync', glossary: [], style: 'short' };

const seedStorage = (theme: 'dark' | 'light', shellMode = false) =>
  seedReturningUser(env.context, theme, shellMode, { 'orvek.mock.presets': [boardReview, weekly] });

/** A screenshot with the window as tall as the longest scrolled part of the screen. */
async function shoot(page: Page, name: string): Promise<void> {
  const height = await page.evaluate(() =>
    Math.max(...Array.from(document.querySelectorAll('main, main .scroll'), (e) => e.scrollHeight + Math.max(0, e.getBoundingClientRect().top))),
  );
  await page.setViewportSize({ width: viewport.width, height: Math.max(viewport.height, Math.ceil(height)) });
  await page.screenshot({ path: join(screenshotDir(), name) });
  await page.setViewportSize(viewport);
}

const nav = (page: Page, name: string) => page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name });

describe('meeting context screen in browser mode', () => {
  for (const theme of ['dark', 'light'] as const) {
    it(`edits a preset with its documents, starts one from a template and saves it (${theme})`, async () => {
      await seedStorage(theme);
      const { page, log, violations } = await openPage(env.context, `${env.browserServer.origin}/`, { viewport });
      await page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme);
      await nav(page, 'Meeting context').click();
      const name = page.getByLabel('Name', { exact: true });
      await expect.poll(() => name.inputValue()).toBe(boardReview.name);
      await page.getByText('Indexing…').waitFor();
      await page.getByText('No text layer — the PDF looks scanned. Run OCR and upload again.', { exact: false }).waitFor();
      await page.getByText('Additional instructions for AI').click();
      await page.getByRole('button', { name: 'Formal' }).waitFor();
      await shoot(page, `context-preset-${theme}.png`);

      // A drop on the zone in a plain browser uploads the file by its name.
      const dropped = await page.evaluateHandle(() => {
        const data = new DataTransfer();
        data.items.add(new File(['agenda'], 'agenda.md', { type: 'text/markdown' }));
        return data;
      });
      await page.getByTestId('drop-zone').dispatchEvent('drop', { dataTransfer: dropped });
      await page.getByText('agenda.md uploaded — indexing').waitFor();
      await expect.poll(() => page.getByTestId('document').count()).toBe(4);

      await page.getByRole('button', { name: '+ New preset' }).click();
      await page.getByText('Start from a template').waitFor();
      await shoot(page, `context-templates-${theme}.png`);
      await page.getByRole('button', { name: /^Sales demo/ }).click();
      await page.getByText('Unsaved changes').waitFor();
      await page.getByText('Save the preset first, then add documents.').waitFor();
      await page.getByRole('button', { name: 'Save' }).click();
      await page.getByText('Preset saved').waitFor();
      const saved = page.getByRole('list', { name: 'Presets' }).getByRole('button', { name: 'Sales demo' });
      expect(await saved.getAttribute('aria-current')).toBe('true');
      await page.getByText('Up to 10 files (pdf, docx, txt, md, csv). The AI quotes them when answering.').waitFor();
      expect(await page.getByText('Unsaved changes').count()).toBe(0);
      expect(await violations()).toEqual([]);
      expect(log.errors).toEqual([]);
    });
  }
});

describe('meeting context screen in simulated shell mode', () => {
  const answers = {
    get_settings: { languages: { source: 'en', target: 'ru' }, overlay: { theme: 'dark' }, callDetection: 'off' },
    get_me: returningUser,
    presets_list: [weekly],
    list_audio_devices: { inputs: [], outputs: [] },
    permissions_status: { microphone: 'granted', systemAudio: 'granted' },
    stt_status: { mode: 'auto', effective: 'cloud' },
    history_list: [],
    files_list: [],
    files_upload: { id: 'f1', filename: 'deck.pdf', mime: 'application/pdf', size: 842113, status: 'processing' },
    'dialog.open': ['/home/ada/Documents/deck.pdf'],
  };
  const fileCalls = async (page: Page) =>
    (await shellCalls(page)).filter((c) => c.cmd === 'dialog.open' || c.cmd.startsWith('files_up'));

  it('uploads the paths the file dialog chose and the files dropped on the window', async () => {
    await seedStorage('dark', true);
    const { page, log } = await openPage(env.context, `${env.server.origin}/`, { shell: { label: 'main', answers }, viewport });
    await nav(page, 'Meeting context').click();
    await page.getByRole('button', { name: 'Choose files…' }).click();
    await page.getByText('deck.pdf uploaded — indexing').waitFor();
    await setShellAnswer(page, 'files_upload', { $reject: 'unsupported file type' });
    await dropFiles(page, ['/home/ada/Pictures/photo.png', '/home/ada/notes.md']);
    await page.getByText('Error: unsupported file type').waitFor();
    await page.getByRole('alert').getByText('unsupported file type').waitFor();
    expect(await fileCalls(page)).toEqual([
      { cmd: 'dialog.open', args: { multiple: true, filters: [{ name: 'Documents', extensions: ['pdf', 'docx', 'txt', 'md', 'csv'] }] } },
      { cmd: 'files_upload', args: { presetId: 'p-weekly', path: '/home/ada/Documents/deck.pdf' } },
      { cmd: 'files_upload', args: { presetId: 'p-weekly', path: '/home/ada/Pictures/photo.png' } },
    ]);
    expect(log.errors).toEqual([]);
  });
});
