// What the end-to-end tests share: a private PulseAudio daemon with speakers and a microphone fed by a second
// null sink, a recorded two-voice conversation, the e2e fake service, the real application signed in and on its
// home screen (through the gui tests' harness), and small helpers to wait, look and take screenshots.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createRequire } from 'node:module';
import { appProcess, button, runAsync, signInToHome, sleep, startFakeService, until } from '../gui/harness.mjs';
import { pageOnScreen, screen } from '../gui/screen.mjs';
import { startAppSession } from '../gui/session.mjs';

export { appProcess, button, sleep, until };

// selenium-webdriver as the gui tests have it installed.
export const { By } = createRequire(new URL('../gui/harness.mjs', import.meta.url))('selenium-webdriver');

// The conversation: the other side on the speakers (channel 1), the user on the microphone (channel 2), taking
// turns. Each line is what the fake service answers to that channel's segment, in order.
export const conversation = {
  1: [
    { text: 'Shall we start with the timeline for the first phase', translation: 'Начнём со сроков первого этапа',
      suggestion: 'The first milestone is ready next Friday' },
    { text: 'What does the budget look like for the second phase', translation: 'Каков бюджет второго этапа',
      suggestion: 'We kept the budget at the level agreed in March' },
  ],
  2: [
    { text: 'The first milestone is ready next Friday', translation: 'Первый этап готов в следующую пятницу' },
    { text: 'We kept the budget at the level agreed in March', translation: 'Бюджет остался на уровне марта' },
  ],
};

// The devices of the meeting: the sink "speakers" (the default, whose monitor the application records as the
// call's sound), the sink "mic_feed" and the source "mic" remapped from its monitor (the default source, the
// application's microphone).
export function meetingDevices(pactl) {
  pactl('load-module', 'module-null-sink', 'sink_name=speakers', 'rate=48000', 'channels=2', 'sink_properties=device.description=Speakers');
  pactl('load-module', 'module-null-sink', 'sink_name=mic_feed', 'rate=48000', 'channels=1', 'sink_properties=device.description=Mic_feed');
  pactl('load-module', 'module-remap-source', 'master=mic_feed.monitor', 'source_name=mic', 'source_properties=device.description=Microphone');
  pactl('set-default-sink', 'speakers');
  pactl('set-default-source', 'mic');
}

// Speaks the conversation with espeak-ng (a different voice per side) and lays it out with sox into two tracks of
// the same length, one per side, silent while the other side talks: `<dir>/other.wav` and `<dir>/me.wav`.
// `turns` repeats the conversation. Gives the tracks and each phrase's channel and place (ms).
export function makeConversation(dir, { turns = 1, gapS = 1.2 } = {}) {
  const sox = (...a) => execFileSync('sox', ['-R', ...a], { stdio: 'pipe' });
  const seconds = (f) => Number(execFileSync('soxi', ['-D', f]).toString());
  const phrases = [];
  for (let i = 0; i < conversation[1].length; ++i) {
    for (const ch of [1, 2]) phrases.push({ ch, text: conversation[ch][i].text });
  }
  const voice = { 1: 'en-us', 2: 'en-gb+f3' };
  phrases.forEach((p, i) => {
    const raw = join(dir, `p${i}.raw.wav`);
    p.file = join(dir, `p${i}.wav`);
    execFileSync('espeak-ng', ['-v', voice[p.ch], '-s', '160', '-w', raw, p.text]);
    sox(raw, '-r', '48000', '-c', '1', '-b', '16', p.file, 'silence', '1', '0.01', '0.5%', 'reverse', 'silence', '1', '0.01', '0.5%', 'reverse');
    p.seconds = seconds(p.file);
  });
  const silence = (name, s) => {
    const f = join(dir, name);
    sox('-n', '-r', '48000', '-c', '1', '-b', '16', f, 'trim', '0', s.toFixed(3));
    return f;
  };
  const gap = silence('gap.wav', gapS);
  const lead = silence('lead.wav', 0.5);
  const tracks = { 1: [lead], 2: [lead] };
  const played = [];
  let at = 500;
  for (let t = 0; t < turns; ++t) {
    for (const [i, p] of phrases.entries()) {
      const quiet = silence(`q${i}.wav`, p.seconds);
      tracks[p.ch].push(p.file, gap);
      tracks[3 - p.ch].push(quiet, gap);
      played.push({ ch: p.ch, text: p.text, startMs: at, endMs: at + p.seconds * 1000 });
      at += (p.seconds + gapS) * 1000;
    }
  }
  const other = join(dir, 'other.wav');
  const me = join(dir, 'me.wav');
  sox(...tracks[1], other);
  sox(...tracks[2], me);
  return { other, me, played, lengthMs: at };
}

// The fake service of this folder, scripted with the conversation; `stats()` gives what it has seen so far and
// `cut(ms)` closes the session socket and refuses connections for that long.
export async function startFake(dir) {
  const script = join(dir, 'script.json');
  writeFileSync(script, JSON.stringify(conversation));
  const service = await startFakeService(process.env.ORVEK_E2E_SERVICE, [script]);
  return {
    ...service,
    stats: async () => JSON.parse(await service.send('stats')),
    cut: (ms) => service.command(`cut ${ms}`),
  };
}

/** Segments the service has read, per channel: [{conn, ch, start, end}]. */
export function segmentsOf(stats, ch) {
  return stats.segments.filter((s) => s[1] === ch).map(([conn, c, start, end]) => ({ conn, ch: c, start, end }));
}

// Everything a meeting test needs, started in order and stopped in reverse by `stop()`.
export async function startMeeting({ turns = 1 } = {}) {
  const work = mkdtempSync(join(tmpdir(), 'orvek-e2e-'));
  const removeWork = async () => rmSync(work, { recursive: true, force: true });
  const parts = { work, stop: removeWork };
  try {
    parts.talk = makeConversation(work, { turns });
    const session = await startAppSession({ devices: meetingDevices, startService: () => startFake(work) });
    Object.assign(parts, session, {
      stop: async () => {
        await session.stop();
        await removeWork();
      },
    });
    await signIn(parts.app);
  } catch (e) {
    await parts.stop();
    throw e;
  }
  return parts;
}

/** Runs `body` in the window `label` and gives back its value (fails on a rejection). */
export async function inWindow(app, label, body, ...args) {
  await app.driver.switchTo().window(app.windows[label]);
  const r = await runAsync(app.driver, body, ...args);
  assert.equal(r.ok, true, `${label}: ${JSON.stringify(r)}`);
  return r.v;
}

// Signs in by e-mail code through the application's commands, marks onboarding and consent done, and waits for
// the home screen.
async function signIn(app) {
  const { driver, windows } = app;
  await driver.switchTo().window(windows.main);
  await until('the main page', () => driver.executeScript('return document.readyState === "complete" && !!window.__ORVEK__'));
  await signInToHome(app, 20000);
}

export async function statusLine(app) {
  await app.driver.switchTo().window(app.windows.main);
  return app.driver.findElement(By.css('[data-testid="status-line"]')).getText();
}

/** The text of a window's document. */
export const pageText = (app, label) => inWindow(app, label, 'return document.body.innerText');

// Shows the window (overlays are hidden until asked for), lets two frames pass and saves its screenshot as
// `<name>.png` in the output folder. The transparent overlays are read from the screen (WebDriver's screenshot of
// an idle one does not come back); the main window through WebDriver, as the overlays may lie over it.
export async function screenshot(app, label, name) {
  const visible = await inWindow(app, label, 'return document.visibilityState');
  if (visible !== 'visible') {
    await inWindow(app, label, 'await window.__ORVEK__.window.show(); return true;');
    await until(`${label} to be shown`, async () => (await inWindow(app, label, 'return document.visibilityState')) === 'visible');
  }
  await inWindow(app, label, 'await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return true;');
  let png;
  if (label === 'main') {
    png = Buffer.from(await app.driver.takeScreenshot(), 'base64');
  } else {
    const page = await inWindow(app, label, pageOnScreen);
    png = screen(app, page.x, page.y, page.width, page.height).png();
  }
  if (process.env.ORVEK_E2E_OUT) writeFileSync(join(process.env.ORVEK_E2E_OUT, `${name}.png`), png);
}

/** Rows of the application's history database (read-only, beside the running application). */
export function historyRows(app, sql) {
  const db = join(app.home, 'data', 'app.orvek.desktop', 'history.db');
  const out = execFileSync('sqlite3', ['-readonly', '-json', db, sql]).toString().trim();
  return out ? JSON.parse(out) : [];
}

/** The last lines of the application's log files. */
export function appLog(app, lines = 40) {
  try {
    return execFileSync('sh', ['-c', `find "$1" -name '*.log' | xargs -r tail -n ${lines}`, 'sh', app.home]).toString();
  } catch (e) {
    return `(no log: ${e.message})`;
  }
}

/** Starts the meeting from the home screen and waits for listening; tells what it saw when that never came. */
export async function startListening(m, ms = 90000) {
  const { app, fake } = m;
  await app.driver.switchTo().window(app.windows.main);
  await (await until('the start button', () => button(app, 'Start session'))).click();
  const clickedAt = Date.now();
  let status = '';
  try {
    await until('listening', async () => (status = await statusLine(app)).startsWith('Listening.'), ms);
  } catch (e) {
    assert.fail(`${e.message}: the status line says "${status}"; the service saw ${JSON.stringify(await fake.stats().then((s) => ({ ...s, audio: s.audio.length })))}\n${appLog(app)}`);
  }
  return { clickedAt, listeningAt: Date.now() };
}
