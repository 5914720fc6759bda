// One application per session bus, and the main window's close with and without a tray host: a second start
// hands over to the running application and exits 0 (its hidden main window is shown again); with a tray host the
// window manager's close only hides the main window, and the tray's "Open Orvek" shows it again; once the host has
// gone, the close ends the application with exit code 0. A hidden main window comes back where it was.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { appBus, appProcess, exitRecorder, launchAgain, logFileText, runInWindow, startApp, startTrayHost, trayMenu, until } from './harness.mjs';

let app;
let recorder;
let bus;
let pid;

before(async () => {
  recorder = exitRecorder();
  // Under a window manager, which places a window it takes anew.
  app = await startApp({ binary: recorder.binary, windowManager: true });
  pid = (await until('the application process', async () => appProcess(app))).pid;
  bus = appBus(app);
  assert.ok(bus, 'the application has a session bus');
});

after(async () => {
  if (app) await app.stop();
  recorder?.remove();
});

const inWindow = (label, body, ...args) => runInWindow(app, label, body, ...args);

const mainVisibility = async () => (await inWindow('main', 'return document.visibilityState')).v;

const gone = (p) => !existsSync(`/proc/${p}`) || /^\d+ \(.*\) Z/.test(readFileSync(`/proc/${p}/stat`, 'utf8'));

// Program starts in the log (each start logs its crash reporting line once).
function starts() {
  return logFileText(app).split('\n').filter((l) => l.includes('crash reporting:')).length;
}

// `orvek` started again by the same user, until it ends.
async function startAgain() {
  const again = launchAgain(app, bus);
  const guard = setTimeout(() => again.kill('SIGKILL'), 30000);
  const { code, signal } = await again.exited;
  clearTimeout(guard);
  return { code, signal, out: again.output() };
}

const closeMain = () => execFileSync(process.env.ORVEK_WM_CLOSE, ['Orvek'], { env: app.env });

const mainPosition = async () => (await inWindow('main', 'return await window.__ORVEK__.window.outerPosition()')).v;

// Moves the main window away from where it was made, so that coming back there would show.
async function moveMain(x, y) {
  await inWindow('main', 'await window.__ORVEK__.window.setPosition(args[0], args[1]); return true', x, y);
  await until('the main window moved', async () => {
    const at = await mainPosition();
    return at.x === x && at.y === y;
  });
  return { x, y };
}

test('a second start hands over to the running one: it exits 0 and the hidden main window is shown', async () => {
  const placed = await moveMain(150, 70);
  await inWindow('main', 'await window.__ORVEK__.window.hide(); return true');
  await until('the main window hidden', async () => (await mainVisibility()) === 'hidden');

  const second = await startAgain();
  assert.deepEqual([second.code, second.signal], [0, null], second.out);
  assert.match(second.out, /Orvek is already running/);
  await until('the main window shown', async () => (await mainVisibility()) === 'visible', 10000);
  assert.deepEqual(await mainPosition(), placed);
  // The second start ended before it opened anything: no second start in the log.
  assert.equal(starts(), 1);
  assert.equal(gone(pid), false);

  await inWindow('main', 'await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return true');
  const png = await app.driver.takeScreenshot();
  if (process.env.ORVEK_GUI_OUT) writeFileSync(join(process.env.ORVEK_GUI_OUT, 'main-after-second-start.png'), Buffer.from(png, 'base64'));
});

test("with a tray host the window manager's close only hides the main window; without one it ends the application", async () => {
  const host = await startTrayHost(bus);
  try {
    await until('the tray item registered', async () => host.items().length > 0);
    const placed = await moveMain(210, 130);
    closeMain();
    await until('the main window hidden', async () => (await mainVisibility()) === 'hidden');
    const r = await inWindow('overlay', "return await window.__ORVEK__.invoke('get_settings')");
    assert.equal(r.ok, true);
    assert.equal(gone(pid), false);
    assert.equal(recorder.code(), null);
    // The tray brings it back where it was.
    (await trayMenu(app)).click('Open Orvek');
    await until('the main window shown', async () => (await mainVisibility()) === 'visible', 10000);
    assert.deepEqual(await mainPosition(), placed);
    closeMain();
    await until('the main window hidden again', async () => (await mainVisibility()) === 'hidden');
  } finally {
    await host.stop();
  }

  // The host has gone: a second start brings the window back, and the close now ends the application.
  const second = await startAgain();
  assert.equal(second.code, 0, second.out);
  await until('the main window shown', async () => (await mainVisibility()) === 'visible', 10000);
  closeMain();
  await until('the application to end', async () => recorder.code() !== null, 20000);
  assert.equal(recorder.code(), 0);
  assert.ok(gone(pid));
});
