// The main window of the real application under Xvfb, against a fake Orvek service and a private PulseAudio
// daemon: a meeting started from the home screen reaches listening and shows the service's lines on the live
// screen, and a session the service says is gone shows the error banner, whose "Start again" starts a new one.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { By } from 'selenium-webdriver';
import { button as buttonIn, signInByCode, until as untilWithin } from './harness.mjs';
import { startAppSession } from './session.mjs';

const until = (what, probe, ms = 30000) => untilWithin(what, probe, ms);

let app;
let fake;
let session;

before(async () => {
  session = await startAppSession();
  ({ app, fake } = session);
  const { driver } = app;
  // Signed in against the fake service, onboarding and consent behind: the page opens on the application.
  await signInByCode(driver);
  await driver.navigate().refresh();
  await until('the home screen', () => button('Start session'), 60000);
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

test('a session the service has ended shows the banner, and "Start again" starts a new meeting', async () => {
  await fake.command('refuse 410');
  await (await until('the start button', () => button('Start session'))).click();
  const banner = await until('the error banner', async () => {
    const found = await app.driver.findElements(By.css('[role="alert"]'));
    for (const b of found) if ((await b.getText()).includes('This session has ended on the server.')) return b;
    return null;
  }, 60000);
  await fake.command('accept');
  const again = await until('"Start again"', async () => {
    for (const b of await banner.findElements(By.css('button'))) if ((await b.getText()).trim() === 'Start again') return b;
    return null;
  });
  await again.click();
  await until('listening again', async () => (await statusLine()).startsWith('Listening.'), 60000);
  assert.equal((await app.driver.findElements(By.css('[role="alert"]'))).length, 0);
  await (await button(/· Stop$/)).click();
  await until('the meeting to end', async () => (await statusLine()).startsWith('Session ended'), 60000);
});
