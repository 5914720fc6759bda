// The overlay page in Debian's chromium: the demo in browser mode (with screenshots for people to look at),
// and in simulated shell mode what the page tells the shell: regions, bounds, the crash path, the inert demo.
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { buildDemoTimeline, timelineEnd, type TimelineEntry } from '../src/demo/timeline';
import { dispatchEvent, moveWindow, openPage, screenshotDir, shellCalls, usePageTestEnvironment } from './harness';

const env = usePageTestEnvironment();

const shellAnswers = {
  get_settings: { overlay: { opacity: 85, fontSize: 15, theme: 'dark' } },
  overlay_interactive: false,
  overlay_set_regions: null,
  save_overlay_bounds: null,
  set_feature: null,
  report_error: null,
  request_suggestion: null,
  regenerate: null,
};

const startTime = new Date('2026-03-02T10:00:00Z').getTime();

/**
 * Opens the overlay with the page's clock paused under the test's control (installed before any page
 * script): timers fire only inside `page.clock.runFor`.
 */
async function openOverlay(query: string, options: Parameters<typeof openPage>[2] = {}, viewport = { width: 1100, height: 560 }) {
  await env.context.clock.install({ time: startTime });
  await env.context.clock.pauseAt(startTime + 1);
  // Without the shell the page needs the mock backend, which only the browser-mode build carries.
  const origin = options.shell ? env.server.origin : env.browserServer.origin;
  return openPage(env.context, `${origin}/overlay.html${query}`, { ...options, viewport });
}

/** Lets the page finish the renders its last timers scheduled (React renders from a message task). */
function settle(page: Page): Promise<void> {
  return page.evaluate(
    () =>
      new Promise<void>((resolve) => {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => resolve();
        channel.port2.postMessage(0);
      }),
  );
}

/** The demo's timeline as the page plays it (from 800 ms), and the time of its first entry matching `test`. */
const demo = (failures: boolean) => buildDemoTimeline(800, failures);
function timeOf(failures: boolean, test: (e: TimelineEntry) => boolean): number {
  const entry = demo(failures).find(test);
  if (!entry) throw new Error('no such entry in the demo');
  return entry.at;
}
const payloadOf = (e: TimelineEntry) => e.payload as Record<string, unknown>;

const calls = async (page: Page, cmd: string) => (await shellCalls(page)).filter((c) => c.cmd === cmd);

/** A busy backdrop standing in for the desktop below the overlay, so legibility shows in screenshots. */
async function paintBackdrop(page: Page, theme: 'dark' | 'light') {
  await page.evaluate((t) => {
    const bg =
      t === 'dark'
        ? 'linear-gradient(120deg, #1d3b58 0%, #3a2150 45%, #0f4a3c 100%)'
        : 'linear-gradient(120deg, #f4efe6 0%, #dfe9f5 50%, #e9f3e4 100%)';
    document.documentElement.style.background = bg;
    const lines = document.createElement('div');
    lines.setAttribute('aria-hidden', 'true');
    lines.style.cssText = `position:fixed;inset:0;z-index:-1;font:14px sans-serif;line-height:22px;padding:20px;overflow:hidden;color:${
      t === 'dark' ? '#ffffff55' : '#00000055'
    }`;
    lines.textContent = 'Quarterly planning · slide 14 · revenue by region · '.repeat(120);
    document.body.prepend(lines);
  }, theme);
}

async function shot(page: Page, name: string) {
  await settle(page);
  await page.screenshot({ path: join(screenshotDir(), name), animations: 'disabled' });
}

describe('overlay in browser mode', () => {
  it('the demo plays a whole pass with its failure scenes, then starts again', async () => {
    const { page, log, violations } = await openOverlay('?w=both&demo=1');
    await paintBackdrop(page, 'dark');
    let now = 0;
    const runTo = async (t: number) => {
      await page.clock.runFor(t - now);
      now = t;
      await settle(page);
    };
    const strip = () => page.locator('[role="status"]').first().getAttribute('data-status');
    const firstDone = timeOf(true, (e) => e.name === 'suggestion' && payloadOf(e).done === true);
    await runTo(firstDone + 10);
    await page.locator('[data-utterance="u1"] .ov-tr:not(.ov-tr-wait)').waitFor();
    await page.getByRole('button', { name: 'Shorter' }).waitFor();
    await shot(page, 'overlay-demo-dark.png');

    await runTo(timeOf(true, (e) => e.name === 'state' && payloadOf(e).state === 'reconnecting') + 10);
    await expect(strip()).resolves.toBe('reconnecting');
    await shot(page, 'overlay-demo-reconnecting.png');
    await runTo(timeOf(true, (e) => e.name === 'quota') + 10);
    await expect(strip()).resolves.toBe('quota_low');
    await expect(page.locator('[role="status"]').first().textContent()).resolves.toContain('8 minutes left this month');
    await shot(page, 'overlay-demo-quota.png');
    await runTo(timeOf(true, (e) => e.name === 'error') + 10);
    await expect(page.locator('[role="status"]').first().textContent()).resolves.toMatch(/^Provider error — switched to fallback · .+/);
    await shot(page, 'overlay-demo-provider-error.png');

    const end = timelineEnd(demo(true));
    await runTo(end + 10);
    await expect(strip()).resolves.toBe('quota_over');
    await expect(page.locator('.ov-dot[data-engine="stopped"]').count()).resolves.toBe(2);
    await expect(page.locator('[data-utterance]').count()).resolves.toBe(4);
    await expect(page.locator('.ov-suggestion').textContent()).resolves.toContain('Northwind');
    await page.getByRole('button', { name: 'Upgrade' }).waitFor();
    await shot(page, 'overlay-demo-end.png');

    // 3.5 s after the last entry the loop starts over from an empty record.
    await runTo(end + 3490);
    await expect(page.locator('[data-utterance]').count()).resolves.toBe(4);
    await runTo(end + 3510);
    await page.getByText('Waiting for speech…').waitFor();
    await expect(page.locator('[role="status"]').count()).resolves.toBe(0);
    expect(await violations()).toEqual([]);
    expect(log.errors).toEqual([]);
  });

  const firstSuggestionDone = timeOf(false, (e) => e.name === 'suggestion' && payloadOf(e).done === true);
  const u4 = timeOf(false, (e) => e.name === 'translation' && payloadOf(e).utteranceId === 'u4' && payloadOf(e).isFinal === true);

  it('looks right in both themes', async () => {
    for (const theme of ['light', 'dark'] as const) {
      const { page, log } = await openOverlay(`?w=both&demo=1&clean=1&theme=${theme}`);
      await paintBackdrop(page, theme);
      await page.clock.runFor(firstSuggestionDone + 10);
      await page.getByRole('button', { name: 'Shorter' }).waitFor();
      expect(await page.evaluate(() => document.documentElement.dataset.theme)).toBe(theme);
      await shot(page, `overlay-both-${theme}.png`);
      // Nothing of the header overflows its panel.
      const clipped = await page.evaluate(() =>
        [...document.querySelectorAll('.ov-panel')].some((p) => {
          const box = p.getBoundingClientRect();
          return [...p.querySelectorAll('.ov-header *')].some((el) => {
            const r = el.getBoundingClientRect();
            return r.width > 0 && (r.right > box.right + 0.5 || r.left < box.left - 0.5);
          });
        }),
      );
      expect(clipped).toBe(false);
      // The strip's colours on this theme's glass.
      await page.evaluate(() =>
        (window as unknown as { __orvekMock: { emitLocal(n: string, p: unknown): void } }).__orvekMock.emitLocal('quota', {
          minutesLeft: 8,
          warn: true,
        }),
      );
      await page.locator('[data-status="quota_low"]').waitFor();
      await shot(page, `overlay-strip-${theme}.png`);
      expect(log.errors).toEqual([]);
    }
  });

  it('looks right in each window alone and with the longer Russian texts', async () => {
    const speech = await openOverlay('?demo=1&clean=1', {}, { width: 560, height: 320 });
    await paintBackdrop(speech.page, 'dark');
    await speech.page.clock.runFor(u4 + 10);
    await speech.page.locator('[data-utterance="u4"] .ov-tr:not(.ov-tr-wait)').waitFor();
    await shot(speech.page, 'overlay-speech-dark.png');
    // Narrower than 440 px: one column, no column head.
    const narrow = await openOverlay('?demo=1&clean=1&theme=light&fontSize=17', {}, { width: 400, height: 300 });
    await paintBackdrop(narrow.page, 'light');
    await narrow.page.clock.runFor(u4 + 10);
    await narrow.page.locator('[data-utterance="u4"] .ov-tr:not(.ov-tr-wait)').waitFor();
    expect(await narrow.page.locator('.ov-colhead').isVisible()).toBe(false);
    await shot(narrow.page, 'overlay-speech-narrow-light.png');
    // The Russian texts are longer: the header wraps its actions rather than cutting them off.
    await env.context.addInitScript(() => localStorage.setItem('orvek.locale', 'ru'));
    const russian = await openOverlay('?w=both&demo=1&clean=1', {}, { width: 900, height: 460 });
    await paintBackdrop(russian.page, 'dark');
    await russian.page.clock.runFor(firstSuggestionDone + 10);
    await russian.page.locator('.ov-actions').waitFor();
    const cut = await russian.page.evaluate(() =>
      [...document.querySelectorAll('.ov-header button, .ov-actions button')].some((el) => {
        const r = el.getBoundingClientRect();
        const panel = el.closest('.ov-panel')!.getBoundingClientRect();
        return r.right > panel.right + 0.5 || el.scrollWidth > el.clientWidth + 1;
      }),
    );
    expect(cut).toBe(false);
    await shot(russian.page, 'overlay-both-ru-dark.png');
  });

  for (const [theme, locale] of [['light', 'en'], ['dark', 'en'], ['light', 'ru'], ['dark', 'ru']] as const) {
    it(`the prompter at its default width shows its whole title and every control (${theme}, ${locale})`, async () => {
      await env.context.addInitScript((l) => localStorage.setItem('orvek.locale', l), locale);
      const { page, log } = await openOverlay(`?w=prompter&demo=1&clean=1&theme=${theme}`, {}, { width: 380, height: 320 });
      await paintBackdrop(page, theme);
      await page.clock.runFor(firstSuggestionDone + 10);
      await page.locator('.ov-actions').waitFor();
      await settle(page);
      const header = await page.evaluate(() => {
        const title = document.querySelector('.ov-title')!;
        const panel = document.querySelector('.ov-panel')!.getBoundingClientRect();
        const controls = [...document.querySelectorAll('.ov-header button')];
        const actions = [...document.querySelectorAll('.ov-header-actions > *')].map((el) => {
          const r = el.getBoundingClientRect();
          return Math.round((r.top + r.bottom) / 2);
        });
        return {
          title: [title.textContent, title.scrollWidth, title.clientWidth],
          cut: controls.filter((el) => {
            const r = el.getBoundingClientRect();
            return r.left < panel.left - 0.5 || r.right > panel.right + 0.5 || el.scrollWidth > el.clientWidth + 1;
          }).map((el) => el.textContent),
          actionRows: new Set(actions).size,
        };
      });
      const [text, scrollWidth, clientWidth] = header.title as [string, number, number];
      expect(scrollWidth, `"${text}" is cut`).toBeLessThanOrEqual(clientWidth);
      expect(header.cut).toEqual([]);
      expect(header.actionRows).toBe(1);
      await shot(page, `overlay-prompter-${theme}-${locale}.png`);
      expect(log.errors).toEqual([]);
    });
  }

  it('a reader scrolled up is told of new lines and brought back to the end', async () => {
    const u2 = timeOf(false, (e) => e.name === 'translation' && payloadOf(e).utteranceId === 'u2' && payloadOf(e).isFinal === true);
    const u3 = timeOf(false, (e) => e.name === 'transcript' && payloadOf(e).utteranceId === 'u3');
    const { page } = await openOverlay('?demo=1&clean=1&fontSize=22', {}, { width: 520, height: 220 });
    await page.clock.runFor(u2 + 10);
    await settle(page);
    const body = page.locator('.ov-body');
    const gap = () => body.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight);
    expect(await gap()).toBeLessThan(1);
    // The reader scrolls up (the scroll event is sent at once: the page's frames do not wait for it).
    await body.evaluate((el) => {
      el.scrollTo(0, 0);
      el.dispatchEvent(new Event('scroll'));
    });
    await page.clock.runFor(u3 - u2);
    await settle(page);
    const button = page.getByRole('button', { name: '↓ 1 new lines' });
    await button.waitFor();
    expect(await gap()).toBeGreaterThan(40);
    await button.click();
    await button.waitFor({ state: 'detached' });
    expect(await gap()).toBeLessThan(1);
  });
});

describe('overlay in simulated shell mode', () => {
  it('sends its regions at start and when the controls change, and nothing while they stay', async () => {
    const { page, log } = await openOverlay('?w=prompter', { shell: { label: 'prompter', answers: shellAnswers } }, { width: 420, height: 320 });
    await page.locator('.ov-header').waitFor();
    await page.clock.runFor(300);
    await expect.poll(() => calls(page, 'overlay_set_regions').then((c) => c.length)).toBe(1);
    const [first] = await calls(page, 'overlay_set_regions');
    const rects = (first.args as { rects: Array<{ x: number; y: number; w: number; h: number }> }).rects;
    const header = await page.locator('.ov-header').boundingBox();
    expect(rects[0]).toEqual({ x: Math.round(header!.x), y: Math.round(header!.y), w: Math.round(header!.width), h: Math.round(header!.height) });
    expect(rects).toHaveLength(9); // the header and the eight edges
    expect(rects.every((r) => Number.isInteger(r.x) && Number.isInteger(r.w) && r.w >= 1 && r.h >= 1)).toBe(true);

    await page.clock.runFor(5000);
    expect(await calls(page, 'overlay_set_regions')).toHaveLength(1);

    await dispatchEvent(page, 'suggestion', { id: 's1', utteranceId: 'u1', chunkTarget: 'About 180k.', chunkNative: '', done: true });
    await page.getByRole('button', { name: 'Shorter' }).waitFor();
    await page.clock.runFor(300);
    await expect.poll(() => calls(page, 'overlay_set_regions').then((c) => c.length)).toBe(2);
    const second = (await calls(page, 'overlay_set_regions'))[1].args as { rects: unknown[] };
    const bar = await page.locator('.ov-actions').boundingBox();
    expect(second.rects[1]).toEqual({ x: Math.round(bar!.x), y: Math.round(bar!.y), w: Math.round(bar!.width), h: Math.round(bar!.height) });
    await page.clock.runFor(5000);
    expect(await calls(page, 'overlay_set_regions')).toHaveLength(2);
    expect(log.errors).toEqual([]);
  });

  it('saves its bounds once, 500 ms after the window stops moving', async () => {
    const { page } = await openOverlay('', { shell: { label: 'overlay', answers: shellAnswers } });
    await page.locator('.ov-header').waitFor();
    for (let i = 0; i < 6; i++) {
      await moveWindow(page, 100 + i * 10, 80);
      await page.clock.runFor(100);
    }
    await page.clock.runFor(399);
    expect(await calls(page, 'save_overlay_bounds')).toHaveLength(0);
    await page.clock.runFor(2);
    expect(await calls(page, 'save_overlay_bounds')).toEqual([{ cmd: 'save_overlay_bounds', args: {} }]);
  });

  it('a render crash gives the rectangles back before it reports, and the window goes empty', async () => {
    const { page } = await openOverlay('', { shell: { label: 'overlay', answers: shellAnswers } });
    await page.clock.runFor(300);
    await expect.poll(() => calls(page, 'overlay_set_regions').then((c) => c.length)).toBe(1);
    // A payload whose field throws when read makes the page's render fail.
    await page.evaluate(() =>
      (window as unknown as { __ORVEK__: { _dispatch(e: string, p: unknown): void } }).__ORVEK__._dispatch(
        'transcript',
        Object.defineProperty({ utteranceId: 'u1' }, 'isFinal', {
          get() {
            throw new TypeError('unreadable');
          },
        }),
      ),
    );
    await page.locator('.ov-root').waitFor({ state: 'detached' });
    const tail = (await shellCalls(page)).slice(-2);
    expect(tail).toEqual([
      { cmd: 'overlay_set_regions', args: { rects: [] } },
      { cmd: 'report_error', args: { kind: 'render_error', name: 'TypeError', location: 'overlay' } },
    ]);
    await page.clock.runFor(3000);
    expect(await calls(page, 'overlay_set_regions')).toHaveLength(2);
  });

  it('redraws only for what shows: a pulse and a cursor stepped by timers, no backdrop blur, an unanimated scrollbar, still under reduced motion', async () => {
    const { page, log } = await openOverlay('?w=both', { shell: { label: 'overlay', answers: shellAnswers } });
    await page.locator('.ov-header').first().waitFor();
    await dispatchEvent(page, 'state', { state: 'listening' });
    await dispatchEvent(page, 'suggestion', { id: 's1', utteranceId: 'u1', chunkTarget: 'About', chunkNative: '', done: false });
    await page.locator('.ov-cursor').waitFor();
    const look = () =>
      page.evaluate(() => ({
        pulse: getComputedStyle(document.querySelector('.ov-dot.pulse')!).opacity,
        cursor: getComputedStyle(document.querySelector('.ov-cursor')!).opacity,
        blur: [...document.querySelectorAll('.ov-glass')].map((el) => getComputedStyle(el).backdropFilter),
        scrollbar: getComputedStyle(document.querySelector('.ov-scroll')!).scrollbarWidth,
        running: document.getAnimations().length,
      }));
    // One pulse period in sixths: every opacity of the pulse and both of the cursor come round.
    const period = async () => {
      const seen = [];
      for (let i = 0; i < 6; i += 1) {
        await page.clock.runFor(1600 / 6);
        seen.push(await look());
      }
      return seen;
    };
    const looks = await period();
    expect(new Set(looks.map((l) => l.pulse))).toEqual(new Set(['0.35', '0.625', '0.9']));
    expect(new Set(looks.map((l) => l.cursor))).toEqual(new Set(['0', '1']));
    expect(looks[0]).toMatchObject({ blur: ['none', 'none'], scrollbar: 'auto', running: 0 });
    await page.emulateMedia({ reducedMotion: 'reduce' });
    const still = await period();
    expect(new Set(still.map((l) => `${l.pulse} ${l.cursor}`))).toEqual(new Set(['1 1']));
    expect(log.errors).toEqual([]);
  });

  // Two meetings in one run of the window; the service numbers each meeting's utterances from "u1" again.
  const firstMeeting: Array<[string, unknown]> = [
    ['state', { state: 'connecting' }],
    ['state', { state: 'listening' }],
    ['transcript', { utteranceId: 'u1', channel: 'speaker', text: 'What does the budget look like for the second phase?', isFinal: true, speaker: 'Speaker 1' }],
    ['translation', { utteranceId: 'u1', text: 'Каков бюджет второго этапа?', isFinal: true }],
    ['transcript', { utteranceId: 'u2', channel: 'mic', text: 'We kept it at the level agreed in March.', isFinal: true, speaker: '' }],
    ['translation', { utteranceId: 'u2', text: 'Оставили на уровне марта.', isFinal: true }],
    ['suggestion', { id: 's1', utteranceId: 'u1', chunkTarget: 'Mention the March figures once more.', chunkNative: '', done: true }],
    ['error', { code: 'stt_stalled', message: '', retryable: true }],
  ];
  const firstWords = ['budget', 'March', 'бюджет'];

  for (const [theme, locale] of [['dark', 'en'], ['light', 'ru'], ['light', 'en'], ['dark', 'ru']] as const) {
    it(`a new meeting starts on an empty page: no line, suggestion or strip of the last one (${theme}, ${locale})`, async () => {
      await env.context.addInitScript((l) => localStorage.setItem('orvek.locale', l), locale);
      const { page, log } = await openOverlay(`?w=both&theme=${theme}`, { shell: { label: 'overlay', answers: shellAnswers } });
      await paintBackdrop(page, theme);
      for (const [name, payload] of firstMeeting) await dispatchEvent(page, name, payload);
      await page.locator('[data-utterance="u2"]').waitFor();
      await page.locator('.ov-suggestion').waitFor();
      await page.locator('[data-status="error"]').first().waitFor();
      await shot(page, `overlay-meeting-1-${theme}-${locale}.png`);

      await dispatchEvent(page, 'state', { state: 'stopped' });
      await dispatchEvent(page, 'state', { state: 'connecting' });
      await settle(page);
      const body = () => page.locator('.ov-root').innerText();
      expect(await page.locator('[data-utterance]').count()).toBe(0);
      expect(await page.locator('.ov-suggestion').count()).toBe(0);
      expect(await page.locator('[role="status"]').count()).toBe(0);
      for (const word of firstWords) expect(await body()).not.toContain(word);
      await shot(page, `overlay-meeting-2-start-${theme}-${locale}.png`);

      await dispatchEvent(page, 'state', { state: 'listening' });
      await dispatchEvent(page, 'transcript', { utteranceId: 'u1', channel: 'speaker', text: 'Shall we start with the timeline?', isFinal: true, speaker: 'Speaker 1' });
      await dispatchEvent(page, 'translation', { utteranceId: 'u1', text: 'Начнём со сроков?', isFinal: true });
      await page.locator('[data-utterance="u1"] .ov-tr:not(.ov-tr-wait)').waitFor();
      expect(await page.locator('[data-utterance]').allInnerTexts()).toEqual([
        expect.stringContaining('Shall we start with the timeline?'),
      ]);
      for (const word of firstWords) expect(await body()).not.toContain(word);
      await shot(page, `overlay-meeting-2-${theme}-${locale}.png`);
      expect(log.errors).toEqual([]);
    });
  }

  it('a reader scrolled up in one meeting starts the next at its end, with no new-lines button', async () => {
    const { page } = await openOverlay('?fontSize=22', { shell: { label: 'overlay', answers: shellAnswers } }, { width: 520, height: 220 });
    await dispatchEvent(page, 'state', { state: 'listening' });
    const line = (id: string, text: string) =>
      dispatchEvent(page, 'transcript', { utteranceId: id, channel: 'speaker', text, isFinal: true, speaker: '' });
    for (let i = 1; i <= 6; i++) await line(`u${i}`, `Line ${i} of the first meeting, long enough to fill the window.`);
    await settle(page);
    const body = page.locator('.ov-body');
    await body.evaluate((el) => {
      el.scrollTo(0, 0);
      el.dispatchEvent(new Event('scroll'));
    });
    await line('u7', 'One more line of the first meeting.');
    await page.getByRole('button', { name: '↓ 1 new lines' }).waitFor();
    await dispatchEvent(page, 'state', { state: 'stopped' });
    await dispatchEvent(page, 'state', { state: 'connecting' });
    await page.getByText('Waiting for speech…').waitFor();
    expect(await page.locator('.ov-newlines').count()).toBe(0);
    for (let i = 1; i <= 6; i++) await line(`u${i}`, `Line ${i} of the second meeting, long enough to fill the window.`);
    await settle(page);
    expect(await page.locator('.ov-newlines').count()).toBe(0);
    expect(await body.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight)).toBeLessThan(1);
  });

  it('the embedded demo stays inside the page', async () => {
    for (const [label, query] of [
      ['overlay', '?w=both&demo=1&embed=1'],
      ['main', '?w=both&demo=1'],
    ]) {
      const { page, log } = await openOverlay(query, { shell: { label, answers: shellAnswers } });
      await page.clock.runFor(12000);
      await settle(page);
      await page.locator('[data-utterance="u1"]').waitFor();
      await page.getByRole('switch', { name: 'Translation' }).click();
      await expect.poll(() => page.getByRole('switch', { name: 'Translation' }).getAttribute('aria-checked')).toBe('false');
      await moveWindow(page, 300, 300);
      await page.clock.runFor(timelineEnd(demo(true)) + 10 - 12000);
      await settle(page);
      await page.locator('.ov-dot[data-engine="stopped"]').first().waitFor();
      const cmds = new Set((await shellCalls(page)).map((c) => c.cmd));
      for (const cmd of ['event.emit_to', 'set_feature', 'save_overlay_bounds', 'overlay_set_regions']) {
        expect(cmds.has(cmd), `${label}: ${cmd}`).toBe(false);
      }
      expect(log.errors).toEqual([]);
    }
  });
});
