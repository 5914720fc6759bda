// The three windows' pages live in one web process; when it crashes, every window's page is loaded again, in one
// new process, and answers as before.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { logFileText, runInWindow, startApp, until } from './harness.mjs';
import { appProcess } from '../e2e/meeting.mjs';

const labels = ['main', 'overlay', 'prompter'];
let app;
let pid;

before(async () => {
  // Attached: a crash of a page ends the driver's session, and the test goes on in a new one.
  app = await startApp({ attached: true });
  pid = appProcess(app)?.pid;
});

after(async () => {
  if (app) await app.stop();
});

const inWindow = (label, body) => runInWindow(app, label, body);

// The application's own web processes (its children of that name).
function webProcesses() {
  const out = [];
  for (const d of readdirSync('/proc').filter((e) => /^\d+$/.test(e))) {
    try {
      const stat = readFileSync(`/proc/${d}/stat`, 'utf8');
      const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === pid && name.startsWith('WebKitWebProc')) out.push(Number(d));
    } catch {
      // ended
    }
  }
  return out;
}

test('the three windows share one web process', () => {
  assert.ok(pid, 'the application process');
  assert.equal(webProcesses().length, 1);
});

test('a crash of the web process loads every page again and each answers', async () => {
  for (const label of labels) assert.equal((await inWindow(label, 'window.__beforeCrash = true; return true')).ok, true);
  const [crashed] = webProcesses();
  process.kill(crashed, 'SIGKILL');
  await until('the crash in the log', async () => logFileText(app).split('\n').filter((l) => l.includes('web process ended')).length === 3);
  for (const label of labels) {
    assert.match(logFileText(app), new RegExp(`web process ended window=${label} reason=crashed`));
  }
  await app.reconnect();
  for (const label of labels) {
    const r = await inWindow(label, "return [window.__beforeCrash ?? false, 'features' in await window.__ORVEK__.invoke('get_settings')]");
    assert.deepEqual(r, { ok: true, v: [false, true] }, label);
  }
  const now = webProcesses();
  assert.equal(now.length, 1);
  assert.notEqual(now[0], crashed);
  await app.driver.switchTo().window(app.windows.main);
  const png = await app.driver.takeScreenshot();
  if (process.env.ORVEK_GUI_OUT) writeFileSync(join(process.env.ORVEK_GUI_OUT, 'main-after-crash.png'), Buffer.from(png, 'base64'));
});
