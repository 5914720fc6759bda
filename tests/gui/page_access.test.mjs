// What a page can reach through the shell, tried as a hostile page would: a message nested beyond reason.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { runAsync, startApp } from './harness.mjs';

let app;

before(async () => {
  app = await startApp();
});

after(async () => {
  if (app) await app.stop();
});

async function inWindow(label, body, ...args) {
  await app.driver.switchTo().window(app.windows[label]);
  return runAsync(app.driver, body, ...args);
}

test('a message nested far too deep is refused, and the application goes on', async () => {
  const r = await inWindow(
    'main',
    `let deep = [];
     for (let i = 0; i < 5000; i += 1) deep = [deep];
     return await window.__ORVEK__.invoke('no_such_command', { deep });`,
  );
  assert.deepEqual(r, { ok: false, e: 'invalid command message: JSON nested deeper than 64 levels' });
  const settings = await inWindow('main', "return await window.__ORVEK__.invoke('get_settings')");
  assert.equal(settings.ok, true, JSON.stringify(settings));
});
