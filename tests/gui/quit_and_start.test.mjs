// Quit from the tray during a meeting whose end the service holds, and Orvek started again at once: the quit waits
// once (the stop's drain, then at most the 12 s meeting-end wait; the shell's exit after it does not wait again),
// and the new start, told that the old process is ending, waits for it to leave and then shows a window of its
// own, never ending with an error.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { By } from 'selenium-webdriver';
import { appBus, button, exitRecorder, launchAgain, logFileText, signInToHome, trayMenu, until } from './harness.mjs';
import { settledScreen } from './screen.mjs';
import { startAppSession } from './session.mjs';

const kMeetingEndWaitMs = 12000;

let recorder;
let session;
let again;

before(async () => {
  recorder = exitRecorder();
  session = await startAppSession({ binary: recorder.binary });
  await signInToHome(session.app);
});

after(async () => {
  if (again?.running()) {
    again.kill('SIGKILL');
    await again.exited;
  }
  if (session) await session.stop();
  recorder?.remove();
});

// The visible windows of process `pid` on the application's display.
function visibleWindows(app, pid) {
  try {
    return execFileSync('xdotool', ['search', '--onlyvisible', '--pid', String(pid)], { env: app.env, stdio: 'pipe' })
      .toString()
      .trim()
      .split('\n')
      .filter(Boolean);
  } catch {
    return []; // xdotool finds none
  }
}

test('quit with a held meeting end waits once, and a start right after it shows its own window', async () => {
  const { app, fake } = session;
  const statusLine = () => app.driver.findElement(By.css('[data-testid="status-line"]')).getText();
  await (await button(app, 'Start session')).click();
  await until('listening', async () => (await statusLine()).startsWith('Listening.'), 60000);
  await fake.command('hold_end m1 60000');
  const bus = appBus(app);
  const menu = await trayMenu(app);

  const clickedAt = Date.now();
  menu.click('Quit Orvek');
  again = launchAgain(app, bus);

  await until('the quitting process to end', async () => recorder.code() !== null, 40000);
  const quitMs = Date.now() - clickedAt;
  assert.equal(recorder.code(), 0);
  assert.equal(await fake.send('meeting_ends'), '1');
  // One wait: the stop's drain is short here (the service answers the Close at once), so the quit ends soon
  // after the 12 s, not after two of them.
  assert.ok(quitMs >= kMeetingEndWaitMs - 500, `the quit took ${quitMs} ms`);
  assert.ok(quitMs < kMeetingEndWaitMs + 6000, `the quit took ${quitMs} ms`);
  const waits = logFileText(app).split('\n').filter((l) => l.includes('waiting for meeting ends'));
  assert.equal(waits.length, 1, waits.join('\n'));

  const windows = await until('a window of the new start', async () => visibleWindows(app, again.pid).length > 0, 20000);
  assert.ok(windows);
  const shownMs = Date.now() - clickedAt;
  assert.ok(again.running(), `the new start ended: ${again.output()}`);
  assert.match(again.output(), /Orvek is still ending its previous run/);
  assert.doesNotMatch(again.output(), /could not start/);
  await until('the new start in the log', async () => logFileText(app).includes('started once the previous Orvek had ended'));
  console.log(JSON.stringify({ quitMs, shownMs }));
  if (process.env.ORVEK_GUI_OUT) {
    // Once the page has drawn more than its background.
    const shot = await until(
      'the new main window drawn',
      async () => {
        const s = await settledScreen(app, 0, 0, 1280, 800);
        const first = s.rgb.subarray(0, 3);
        for (let i = 0; i < s.rgb.length; i += 3) if (s.rgb.compare(first, 0, 3, i, i + 3) !== 0 && s.rgb[i] + s.rgb[i + 1] + s.rgb[i + 2] > 0) return s;
        return null;
      },
      20000,
    );
    writeFileSync(join(process.env.ORVEK_GUI_OUT, 'started-again-after-quit.png'), shot.png());
  }

  // The new Orvek runs on as any other: SIGTERM ends it with exit code 0.
  again.kill('SIGTERM');
  assert.deepEqual(await again.exited, { code: 0, signal: null });
});
