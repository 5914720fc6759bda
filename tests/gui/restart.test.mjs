// A restart asked by a page re-executes the application in place: the log shows a second start.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { logFileText, runAsync, startApp } from './harness.mjs';

let app;

before(async () => {
  app = await startApp();
});

after(async () => {
  if (app) await app.stop();
});

function starts() {
  return logFileText(app).split('\n').filter((l) => l.includes('crash reporting:')).length;
}

test('restart_app starts the program anew', async () => {
  assert.equal(starts(), 1);
  await app.driver.switchTo().window(app.windows.main);
  // The page goes with the old process, so the call may never answer.
  await runAsync(app.driver, "window.__ORVEK__.invoke('restart_app'); return true").catch(() => {});
  const end = Date.now() + 30000;
  while (starts() < 2 && Date.now() < end) await new Promise((r) => setTimeout(r, 200));
  assert.equal(starts(), 2);
});
