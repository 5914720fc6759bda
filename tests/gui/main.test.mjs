// The main window of the real application under Xvfb, against a fake Orvek service and a private PulseAudio
// daemon: a meeting started from the home screen reaches listening and shows the service's lines on the live
// screen, and a session the service says is gone stops (no capture left, its meeting ended) and shows the error
// banner, whose "Start again" starts a new one with an overlay that keeps nothing of the ended one.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { By } from 'selenium-webdriver';
import { button as buttonIn, signInToHome, until as untilWithin } from './harness.mjs';
import { startAppSession } from './session.mjs';

const until = (what, probe, ms = 30000) => untilWithin(what, probe, ms);

let app;
let fake;
let session;

before(async () => {
  session = await startAppSession();
  ({ app, fake } = session);
  // Signed in against the fake service, onboarding and consent behind: the page opens on the application.
  await signInToHome(app);
});

after(async () => {
  if (session) await session.stop();
});

/** The first shown button whose text is exactly `text` (or matches it), or null. */
const button = (text) => buttonIn(app, text);

const statusLine = () => app.driver.findElement(By.css('[data-testid="status-line"]')).getText();

test('a meeting from the home screen reaches listening, shows a line from the service, and stops', async () => {
  await (await button('Start session')).click();
  await until('listening', async () => (await statusLine()).startsWith('Listening.'), 60000);
  await (await button('Open Live panel')).click();
  await until('a line from the service', async () => {
    const lines = await app.driver.findElements(By.css('[data-testid="utterance"]'));
    for (const l of lines) if ((await l.getText()).includes('Shall we start with the timeline?')) return true;
    return false;
  });
  await (await until('the stop button', () => button('Stop'))).click();
  await until('the meeting to end', async () => (await statusLine()).startsWith('Session ended'), 60000);
  assert.ok(await button('Start session'));
});

/** Runs `body` in the window with that label and comes back to the main window. */
async function inWindow(label, body) {
  await app.driver.switchTo().window(app.windows[label]);
  try {
    return await app.driver.executeScript(body);
  } finally {
    await app.driver.switchTo().window(app.windows.main);
  }
}

test('a session the service has ended shows the banner, and "Start again" starts a new meeting', async () => {
  const endsBefore = Number(await fake.send('meeting_ends'));
  // Refused at the very first upgrade: the session stops there, capture and overlays included, and its meeting
  // is ended at the service.
  await fake.command('refuse 410');
  await (await until('the start button', () => button('Start session'))).click();
  const banner = await until('the error banner', async () => {
    const found = await app.driver.findElements(By.css('[role="alert"]'));
    for (const b of found) if ((await b.getText()).includes('This session has ended on the server.')) return b;
    return null;
  }, 60000);
  await until('no recording stream', async () => session.pulse.pactl('list', 'source-outputs', 'short').trim() === '');
  await until('the meeting ended at the service', async () => Number(await fake.send('meeting_ends')) === endsBefore + 1);
  await until('the overlay hidden', async () => (await inWindow('overlay', 'return document.visibilityState')) === 'hidden');

  await fake.command('accept');
  const again = await until('"Start again"', async () => {
    for (const b of await banner.findElements(By.css('button'))) if ((await b.getText()).trim() === 'Start again') return b;
    return null;
  });
  await again.click();
  await until('listening again', async () => (await statusLine()).startsWith('Listening.'), 60000);
  assert.equal((await app.driver.findElements(By.css('[role="alert"]'))).length, 0);
  // The overlay of the new meeting keeps nothing of the ended one.
  await until('the overlay shown', async () => (await inWindow('overlay', 'return document.visibilityState')) === 'visible');
  await until('the overlay listening, without the ended strip', async () =>
    inWindow('overlay', 'return !!document.querySelector(\'[data-engine="listening"]\') && !document.querySelector(\'[role="status"]\')'),
  );
  await app.driver.switchTo().window(app.windows.overlay);
  await app.driver.executeAsyncScript('const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));');
  const screenshot = await app.driver.takeScreenshot();
  if (process.env.ORVEK_GUI_OUT) writeFileSync(join(process.env.ORVEK_GUI_OUT, 'overlay-after-start-again.png'), Buffer.from(screenshot, 'base64'));
  await app.driver.switchTo().window(app.windows.main);

  await (await button(/· Stop$/)).click();
  await until('the meeting to end', async () => (await statusLine()).startsWith('Session ended'), 60000);
});
