// Overlay rectangles that no screen holds, in the real application under Xvfb (one 1280 × 800 screen, no panel:
// its work area is all of it), against a fake service: from settings.json, and from a page through set_settings
// and then the next start. In the meetings that follow both overlays lie on the screen and the web process the
// three windows share lives on.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { logFileText, runInWindow, signInByCode, until } from './harness.mjs';
import { screen } from './screen.mjs';
import { startAppSession } from './session.mjs';

// Around the screen, its centre on it: X would take the position modulo 2^16 (25536, 25536) and the size at its
// largest, 32767 × 32767, at which the web process does not last. Bounded: the whole screen.
const around = { x: -40000, y: -40000, width: 80400, height: 80400 };
// That place and size, on no monitor: the default spot.
const offScreen = { x: 25536, y: 25536, width: 32767, height: 32767 };
const screenSize = { width: 1280, height: 800 };
const expected = {
  overlay: { x: 0, y: 0, ...screenSize },
  prompter: { x: 1280 - 380 - 24, y: Math.trunc(0.18 * 800), width: 380, height: 320 },
};

let session;
let app;

const settingsFile = (home) => join(home, 'data', 'app.orvek.desktop', 'settings.json');
const storedOverlay = () => JSON.parse(readFileSync(settingsFile(app.home), 'utf8')).settings.overlay;

before(async () => {
  session = await startAppSession({
    appOptions: {
      // Attached: the driver follows the application through its restart.
      attached: true,
      onDisplay: (env) => {
        const dir = join(env.XDG_DATA_HOME, 'app.orvek.desktop');
        mkdirSync(dir, { recursive: true });
        writeFileSync(join(dir, 'settings.json'), JSON.stringify({ settings: { overlay: { bounds: around, prompterBounds: offScreen } } }));
      },
    },
  });
  ({ app } = session);
  await signInByCode(app.driver);
});

after(async () => {
  if (session) await session.stop();
});

async function inWindow(label, body, ...args) {
  const r = await runInWindow(app, label, body, ...args);
  assert.equal(r.ok, true, `${label}: ${JSON.stringify(r)}`);
  return r.v;
}

const invoke = (command, args = {}) => inWindow('main', 'return await window.__ORVEK__.invoke(args[0], args[1])', command, args);

// The log since the application's last start.
function logSinceStart() {
  const text = logFileText(app);
  return text.slice(text.lastIndexOf('crash reporting:'));
}

// A meeting: both overlays shown where expected, on the screen, while the service's lines reach the overlay page;
// no page went with its web process meanwhile. The screen is saved as `shot`.
async function meetingOnScreen(shot) {
  await invoke('start_session', { targetLang: 'ru' });
  for (const label of ['overlay', 'prompter']) {
    let seen;
    const rect = await until(`the ${label} shown in its place`, async () => {
      seen = await inWindow(
        label,
        `const at = await window.__ORVEK__.window.outerPosition();
         return [document.visibilityState, { x: at.x, y: at.y, width: Math.round(innerWidth * devicePixelRatio), height: Math.round(innerHeight * devicePixelRatio) }];`,
      );
      const [visibility, r] = seen;
      const placed = Object.entries(expected[label]).every(([key, value]) => r[key] === value);
      return visibility === 'visible' && placed ? r : null;
    }, 30000).catch((e) => {
      const ended = logSinceStart().split('\n').filter((l) => l.includes('web process ended'));
      throw new Error(`${e.message}; last seen ${JSON.stringify(seen)}; ${ended.length} pages went with their web process`);
    });
    assert.ok(rect.x >= 0 && rect.y >= 0 && rect.x + rect.width <= screenSize.width && rect.y + rect.height <= screenSize.height, label);
  }
  // Lines keep coming (one a second) for longer than the web process lasted at the unbounded size.
  await until('five lines from the service on the overlay', async () =>
    (await inWindow('overlay', "return document.querySelectorAll('.ov-speech .ov-row').length")) >= 5,
  30000);
  assert.doesNotMatch(logSinceStart(), /web process ended/);
  // One capture: the lines keep the overlay from settling.
  if (process.env.ORVEK_GUI_OUT) writeFileSync(join(process.env.ORVEK_GUI_OUT, shot), screen(app, 0, 0, screenSize.width, screenSize.height).png());
  await invoke('stop_session');
  await until('the overlays hidden', async () =>
    (await inWindow('overlay', 'return document.visibilityState')) === 'hidden' &&
    (await inWindow('prompter', 'return document.visibilityState')) === 'hidden');
}

test('rectangles from settings.json: the overlays are placed on the screen', async () => {
  await meetingOnScreen('overlay-bounds-from-file.png');
});

test('rectangles from set_settings: bounded as they are taken, and placed so at the next start', async () => {
  // Cleared first, so that the page's rectangles are new to the store.
  assert.equal(await invoke('reset_overlay_layout'), null);
  const next = await invoke('get_settings');
  next.overlay.bounds = around;
  next.overlay.prompterBounds = offScreen;
  assert.equal(await invoke('set_settings', { settings: next }), null);
  const taken = (await invoke('get_settings')).overlay;
  assert.deepEqual([taken.bounds, taken.prompterBounds ?? null], [expected.overlay, null]);
  assert.deepEqual(storedOverlay().bounds, expected.overlay);
  assert.equal(storedOverlay().prompterBounds, undefined);

  const starts = () => logFileText(app).split('\n').filter((l) => l.includes('crash reporting:')).length;
  const before = starts();
  await runInWindow(app, 'main', "window.__ORVEK__.invoke('restart_app'); return true").catch(() => {});
  await until('the second start', async () => starts() > before, 30000);
  await app.reconnect();
  await meetingOnScreen('overlay-bounds-from-page.png');
});
