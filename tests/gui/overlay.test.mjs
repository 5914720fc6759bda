// The overlay window of the real application under Xvfb: the core's events reach its page, the rectangles it
// reports decide where it takes the mouse (everywhere else clicks go through to the window below), and its
// transparent window shows only what the page shows now.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { runInWindow, startApp, sleep, until as untilWithin } from './harness.mjs';
import { pageOnScreen, settledScreen } from './screen.mjs';

const until = (what, probe, ms = 5000) => untilWithin(what, probe, ms);

let app;

before(async () => {
  app = await startApp();
});

after(async () => {
  if (app) await app.stop();
});

async function inWindow(label, body, ...args) {
  const r = await runInWindow(app, label, body, ...args);
  assert.equal(r.ok, true, `${label}: ${JSON.stringify(r)}`);
  return r.v;
}

function xdotool(...args) {
  execFileSync('xdotool', args.map(String), { env: app.env });
}

test('an event from the core reaches the overlay page', async () => {
  const translationOn = () =>
    inWindow(
      'overlay',
      `const s = [...document.querySelectorAll('[role="switch"]')].find((e) => e.textContent === 'Translation');
       return s ? s.getAttribute('aria-checked') : null;`,
    );
  await until('the overlay page', async () => (await translationOn()) === 'true');
  // The main window changes a switch; the core announces it to every window with "features".
  await inWindow('main', "return await window.__ORVEK__.invoke('set_feature', { name: 'translation', on: false })");
  await until('the overlay switch to follow', async () => (await translationOn()) === 'false');
  await inWindow('main', "return await window.__ORVEK__.invoke('set_feature', { name: 'translation', on: true })");
  await until('the overlay switch to follow back', async () => (await translationOn()) === 'true');
});

test('the overlay takes clicks inside its rectangles and passes them through elsewhere', async () => {
  const record = `window.__clicks = []; document.addEventListener('mousedown', (e) => window.__clicks.push([e.clientX, e.clientY]), true); return true;`;
  const clicks = (label) => inWindow(label, 'return window.__clicks.splice(0)');
  await inWindow('main', record);
  await inWindow('overlay', record);

  // Put the overlay over the main window, show it, and let its page settle on its own rectangles.
  const main = await inWindow('main', 'return await window.__ORVEK__.window.outerPosition()');
  await inWindow('overlay', 'await window.__ORVEK__.window.setPosition(args[0], args[1]); await window.__ORVEK__.window.show(); return true;', main.x + 100, main.y + 100);
  const origin = await until('the overlay to be shown where it was put', async () => {
    const v = await inWindow('overlay', 'return [document.visibilityState, await window.__ORVEK__.window.outerPosition(), innerWidth, innerHeight]');
    return v[0] === 'visible' && v[1].x === main.x + 100 && v[1].y === main.y + 100 && v[2] > 300 && v[3] > 200 ? v[1] : null;
  });
  await sleep(600);

  // Our own rectangle in the middle of the transcript, away from every marked part of the page.
  const rect = { x: 120, y: 110, w: 100, h: 50 };
  await inWindow('overlay', "return await window.__ORVEK__.invoke('overlay_set_regions', { rects: [args[0]] })", rect);

  const inside = { x: origin.x + rect.x + 50, y: origin.y + rect.y + 25 };
  xdotool('mousemove', inside.x, inside.y);
  await until('a click inside to reach the overlay', async () => {
    xdotool('click', 1);
    await sleep(100);
    return (await clicks('overlay')).some(([x, y]) => x === rect.x + 50 && y === rect.y + 25);
  });
  if (process.env.ORVEK_GUI_OUT) {
    const page = await inWindow('overlay', pageOnScreen);
    const shot = await settledScreen(app, page.x, page.y, page.width, page.height);
    writeFileSync(join(process.env.ORVEK_GUI_OUT, 'overlay-window.png'), shot.png());
  }
  await clicks('main');

  // Outside the rectangle, still over the overlay window: the click lands in the main window below.
  const outside = { x: origin.x + rect.x + 50, y: origin.y + rect.y + 120 };
  xdotool('mousemove', outside.x, outside.y);
  await sleep(800); // the window keeps the mouse for a short while after the cursor left a rectangle
  await clicks('overlay');
  xdotool('click', 1);
  const below = await until('the click to reach the main window', async () => {
    const got = await clicks('main');
    return got.length ? got : null;
  });
  assert.deepEqual(below, [[outside.x - main.x, outside.y - main.y]]);
  assert.deepEqual(await clicks('overlay'), []);
});

test('the transcript panel shows no stale pixels after it scrolled', async () => {
  await inWindow('overlay', 'await window.__ORVEK__.window.show(); return true;');
  await until('the overlay to be shown', async () => (await inWindow('overlay', 'return document.visibilityState')) === 'visible');
  // Enough one-line rows to scroll several times the panel's height, as the core sends them.
  await inWindow(
    'overlay',
    `for (let i = 0; i < 40; i++) {
       window.__ORVEK__._dispatch('transcript', { utteranceId: 'u' + i, channel: i % 3 ? 'speaker' : 'mic', isFinal: true, text: 'Line ' + i });
     }
     return true;`,
  );
  const frames = 'await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));';
  await until('the transcript to fill its panel', () =>
    inWindow('overlay', `${frames} const b = document.querySelector('.ov-speech .ov-body'); return b.scrollHeight > 3 * b.clientHeight;`),
  );

  // Where the panel shows its own background only: the middle line of each gap between two rows shown whole, away
  // from the body's faded edges and from the scrollbar; and the colour the panel paints there.
  const probe = `${frames}
    const body = document.querySelector('.ov-speech .ov-body');
    const b = body.getBoundingClientRect();
    const top = b.top + 16, bottom = b.bottom - 18;
    const rows = [...body.querySelectorAll('.ov-row')].map((r) => r.getBoundingClientRect()).filter((r) => r.top >= top && r.bottom <= bottom);
    const gaps = [];
    for (let i = 1; i < rows.length; i++) {
      if (rows[i].top - rows[i - 1].bottom >= 6) gaps.push({ y: Math.round((rows[i - 1].bottom + rows[i].top) / 2), x0: Math.ceil(b.left + 4), x1: Math.floor(b.right - 12) });
    }
    return { gaps, panel: getComputedStyle(document.querySelector('.ov-speech')).backgroundColor, scale: devicePixelRatio, width: innerWidth, height: innerHeight, at: await window.__ORVEK__.window.outerPosition() };`;

  // Scrolls to a few places, by steps that are no multiple of a row's height, and back; every stop is checked once the
  // window's pixels have settled (two captures alike).
  const stops = [0, 37, 160, 91, 1e6, 250, 13];
  const bad = [];
  for (const [n, stop] of stops.entries()) {
    await inWindow('overlay', `document.querySelector('.ov-speech .ov-body').scrollTop = args[0]; return true;`, stop);
    const { gaps, panel, scale, width, height, at } = await inWindow('overlay', probe);
    assert.ok(gaps.length >= 3, `gaps between rows at stop ${stop}: ${JSON.stringify(gaps)}`);
    // The window's alpha goes nowhere without a compositing manager: the screen holds its premultiplied colour.
    const [r, g, b, a = 1] = panel.match(/[\d.]+/g).map(Number);
    const expected = [r, g, b].map((c) => Math.round(c * a));
    const size = [Math.round(width * scale), Math.round(height * scale)];
    const shot = await settledScreen(app, at.x, at.y, ...size);
    if (process.env.ORVEK_GUI_OUT) writeFileSync(join(process.env.ORVEK_GUI_OUT, `overlay-scrolled-${n}.png`), shot.png());
    for (const { y, x0, x1 } of gaps) {
      for (let x = x0; x <= x1; x++) {
        const got = shot.pixel(Math.round(x * scale), Math.round(y * scale));
        if (got.some((v, c) => Math.abs(v - expected[c]) > 6)) bad.push({ stop, x, y, got, expected });
      }
    }
  }
  assert.deepEqual(bad.slice(0, 5), [], `${bad.length} pixels between rows are not the panel's background`);
});
