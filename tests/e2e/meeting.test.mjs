// A whole meeting through the real application: signed in by e-mail code, started from the home screen, a
// recorded two-voice conversation played into the speakers and the microphone; the service receives both
// channels' segments, its lines reach the overlay and the prompter and the history database, and stopping ends
// the meeting at the service, tells of the summary and shows it in History, where a word of the text finds it.
// A second meeting in the same run then starts on empty windows and shows only its own lines.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  By, button, conversation, historyRows, inWindow, pageText, screenshot, segmentsOf, startListening, startMeeting, until,
} from './meeting.mjs';

let m;
let clickedAt;
let listeningAt;
// The overlay rows of the first meeting (their utterance ids).
let firstRows = [];

/** The overlay's transcript rows: the utterance id and text of each. */
const overlayRows = (app) =>
  inWindow(app, 'overlay', `return [...document.querySelectorAll('[data-utterance]')].map((e) => ({ id: e.dataset.utterance, text: e.innerText }))`);

before(async () => {
  m = await startMeeting();
});

after(async () => {
  if (m) await m.stop();
});

test('a meeting started from the home screen reaches listening', async () => {
  const { app } = m;
  await screenshot(app, 'main', 'meeting-1-home');
  ({ clickedAt, listeningAt } = await startListening(m));
});

test('the service receives a segment for every phrase of each side, in turn', async () => {
  const { pulse, fake, talk } = m;
  await Promise.all([pulse.play(talk.other, 'speakers'), pulse.play(talk.me, 'mic_feed')]);
  const stats = await until('a segment for every phrase', async () => {
    const s = await fake.stats();
    return segmentsOf(s, 1).length >= 2 && segmentsOf(s, 2).length >= 2 ? s : null;
  }, 30000);
  console.log(JSON.stringify({ segments: stats.segments, played: talk.played }));
  for (const ch of [1, 2]) {
    const got = segmentsOf(stats, ch);
    const want = talk.played.filter((p) => p.ch === ch);
    assert.equal(got.length, want.length, `channel ${ch}: ${JSON.stringify(got)}`);
    // Each segment spans its phrase: as long as the phrase, give or take what the voice detector adds around it.
    got.forEach((s, i) => {
      const len = want[i].endMs - want[i].startMs;
      assert.ok(s.end - s.start >= len - 300 && s.end - s.start <= len + 1500, `channel ${ch} segment ${i}: ${s.end - s.start} ms for ${len} ms`);
    });
    assert.ok(stats.audio.some((f) => f[1] === ch), `audio frames of channel ${ch}`);
  }
  // The two sides took turns: ordered by start, the segments alternate as the phrases did.
  const order = [...segmentsOf(stats, 1), ...segmentsOf(stats, 2)].sort((a, b) => a.start - b.start).map((s) => s.ch);
  assert.deepEqual(order, talk.played.map((p) => p.ch));
});

test("the service's transcripts and translations reach the overlay, its suggestion the prompter", async () => {
  const { app } = m;
  const lines = [...conversation[1], ...conversation[2]];
  await until('every line and translation in the overlay', async () => {
    const text = await pageText(app, 'overlay');
    return lines.every((l) => text.includes(l.text) && text.includes(l.translation));
  });
  let prompter = '';
  await until('the suggestion in the prompter', async () => {
    prompter = await pageText(app, 'prompter');
    return prompter.includes(conversation[1][1].suggestion);
  }).catch((e) => assert.fail(`${e.message}; the prompter says: ${prompter}`));
  firstRows = await overlayRows(app);
  await screenshot(app, 'overlay', 'meeting-2-overlay');
  await screenshot(app, 'prompter', 'meeting-2-prompter');
  await screenshot(app, 'main', 'meeting-2-main');
});

test("the history database holds the meeting's lines", async () => {
  const rows = await until('the lines in the history database', async () => {
    const r = historyRows(m.app, 'SELECT channel, original, translation FROM utterances ORDER BY ord');
    return r.length >= 4 ? r : null;
  });
  const want = [1, 2].flatMap((ch) => conversation[ch].map((l) => ({ channel: ch === 1 ? 'speaker' : 'mic', original: l.text, translation: l.translation })));
  for (const w of want) assert.ok(rows.some((r) => r.original === w.original && r.translation === w.translation && r.channel === w.channel), `${JSON.stringify(w)} in ${JSON.stringify(rows)}`);
});

test('stopping ends the meeting at the service with its duration, and the summary is ready in History', async () => {
  const { app, fake } = m;
  await app.driver.switchTo().window(app.windows.main);
  await (await until('the stop button', () => button(app, /Stop$/))).click();
  const stoppedAt = Date.now();
  const end = await until('the meeting end at the service', async () => (await fake.stats()).meeting_ends[0], 20000);
  // The meeting lasts from its start, somewhere between the click and listening, to the stop.
  const longest = (stoppedAt - clickedAt) / 1000 + 2;
  const shortest = (stoppedAt - listeningAt) / 1000 - 2;
  const took = end.body.duration_sec;
  assert.ok(took >= shortest && took <= longest, `duration ${took} s for a meeting of ${shortest}…${longest} s`);
  await until('the toast', async () => (await pageText(app, 'main')).includes('Summary is ready in History.'), 20000);
  await screenshot(app, 'main', 'meeting-3-stopped');
});

test('the history screen shows the summary and finds the meeting by a word of its text', async () => {
  const { app } = m;
  const { driver } = app;
  await driver.switchTo().window(app.windows.main);
  let labels = [];
  await until('the History entry', async () => {
    labels = await driver.executeScript(`return [...document.querySelectorAll('nav button')].map((b) => b.textContent.trim())`);
    return driver.executeScript(`const b = [...document.querySelectorAll('nav button')].find((e) => e.textContent.trim() === 'History'); if (b) b.click(); return !!b;`);
  }).catch((e) => assert.fail(`${e.message}; the navigation has ${JSON.stringify(labels)}`));
  await until('the meeting in the list', () => driver.executeScript(`const b = document.querySelector('ul[aria-label="History"] button'); if (b) b.click(); return !!b;`));
  const mainText = () => driver.executeScript(`return document.querySelector('main')?.innerText ?? document.body.innerText`);
  await until('the summary', async () => (await driver.findElement(By.css('[data-testid="summary"]')).getText()).includes('Summary of m1'))
    .catch(async (e) => assert.fail(`${e.message}; the screen says: ${await mainText()}`));

  // Typed as the page's own input event: WebDriver's real keys and clicks do not reach this part of the page
  // reliably under Xvfb.
  await driver.executeScript(`const i = document.querySelector('input[type="search"]');
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(i, 'milestone');
    i.dispatchEvent(new Event('input', { bubbles: true }));`);
  let aside = '';
  await until('a search hit', async () => {
    aside = await driver.executeScript(`return document.querySelector('aside')?.innerText ?? ''`);
    return driver.executeScript(`const b = [...document.querySelectorAll('ul[aria-label="Search text"] button')].find((e) => e.textContent.includes(arguments[0])); if (b) b.click(); return !!b;`, conversation[2][0].text);
  }).catch((e) => assert.fail(`${e.message}; the list says: ${aside}`));
  await until('the found meeting with its summary', async () => (await driver.findElement(By.css('[data-testid="summary"]')).getText()).includes('Summary of m1'));
  await screenshot(app, 'main', 'meeting-4-history');
});

test('a second meeting starts with none of the first one on screen and shows only its own lines', async () => {
  const { app, fake, pulse, talk } = m;
  const { driver } = app;
  assert.equal(firstRows.length, 4, JSON.stringify(firstRows));
  const openScreen = (name) =>
    until(`the ${name} entry`, async () => {
      await driver.switchTo().window(app.windows.main);
      return driver.executeScript(`const b = [...document.querySelectorAll('nav button')].find((e) => e.textContent.trim() === arguments[0]); if (b) b.click(); return !!b;`, name);
    });
  await openScreen('Session');
  await startListening(m);
  await until('the overlay listening', async () => (await inWindow(app, 'overlay', `return document.querySelector('.ov-dot')?.dataset.engine`)) === 'listening');
  // The start of the second meeting: no row, suggestion or strip of the first.
  assert.deepEqual(await overlayRows(app), []);
  assert.equal(await inWindow(app, 'overlay', `return document.querySelectorAll('[role="status"]').length`), 0);
  assert.equal(await inWindow(app, 'prompter', `return document.querySelectorAll('.ov-suggestion').length`), 0);
  await screenshot(app, 'overlay', 'meeting-5-second-overlay');
  await screenshot(app, 'prompter', 'meeting-5-second-prompter');
  await openScreen('Live');
  await until('the live screen', async () => (await driver.findElements(By.css('[data-testid="live-clock"]'))).length === 1);
  assert.equal((await driver.findElements(By.css('[data-testid="utterance"]'))).length, 0);
  assert.equal((await driver.findElements(By.css('[data-testid="suggestion"]'))).length, 0);
  await screenshot(app, 'main', 'meeting-5-second-live');

  // The conversation once more: the overlay holds this meeting's four lines and none of the first's.
  await Promise.all([pulse.play(talk.other, 'speakers'), pulse.play(talk.me, 'mic_feed')]);
  const lines = [...conversation[1], ...conversation[2]];
  let rows = [];
  await until("the second meeting's lines in the overlay", async () => {
    rows = await overlayRows(app);
    return lines.every((l) => rows.some((r) => r.text.includes(l.text) && r.text.includes(l.translation)));
  }, 30000).catch((e) => assert.fail(`${e.message}; the overlay has ${JSON.stringify(rows)}`));
  assert.equal(rows.length, 4, JSON.stringify(rows));
  const firstIds = new Set(firstRows.map((r) => r.id));
  assert.deepEqual(rows.filter((r) => firstIds.has(r.id)), []);
  await screenshot(app, 'overlay', 'meeting-6-second-overlay');

  await driver.switchTo().window(app.windows.main);
  await (await until('the stop button', () => button(app, 'Stop'))).click();
  await until('the second meeting end at the service', async () => (await fake.stats()).meeting_ends[1], 20000);
});
