// Without a tray host, the window manager's close of the main window during a meeting ends the application
// through its exit path: the service sees the meeting end, and the process ends with exit code 0.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { By } from 'selenium-webdriver';
import { button, exitRecorder, signInToHome, until } from './harness.mjs';
import { startAppSession } from './session.mjs';

let recorder;
let session;

before(async () => {
  recorder = exitRecorder();
  session = await startAppSession({ binary: recorder.binary });
  await signInToHome(session.app);
});

after(async () => {
  if (session) await session.stop();
  recorder?.remove();
});

test("the main window's close during a meeting ends the meeting at the service and the process", async () => {
  const { app, fake } = session;
  const statusLine = () => app.driver.findElement(By.css('[data-testid="status-line"]')).getText();
  await (await button(app, 'Start session')).click();
  await until('listening', async () => (await statusLine()).startsWith('Listening.'), 60000);
  assert.equal(await fake.send('meeting_ends'), '0');

  execFileSync(process.env.ORVEK_WM_CLOSE, ['Orvek'], { env: app.env });
  await until('the application to end', async () => recorder.code() !== null, 30000);
  assert.equal(recorder.code(), 0);
  assert.equal(await fake.send('meeting_ends'), '1');
});
