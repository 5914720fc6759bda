// The application's start as the user sees it, under Xvfb without a window manager: what it writes to the
// terminal, and the main window's first frame on the screen, read with gui_x_shot from the moment the X server
// runs (the first capture that differs from the empty screen).
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { runInWindow, sleep, startApp } from './harness.mjs';
import { screen } from './screen.mjs';

// The pages' background (--bg of frontend/src/styles/app.css).
const pageBackground = [0x0c, 0x10, 0x17];
const width = 1280;
const height = 800;

let app;
let watch;

// Shares (percent) of a capture's pixels that differ from the empty screen and are the page's background, or
// light (the toolkit's grey, or a view's default white).
function shares(now, empty) {
  let changed = 0;
  let page = 0;
  let light = 0;
  for (let i = 0; i < now.rgb.length; i += 3) {
    if (now.rgb[i] === empty.rgb[i] && now.rgb[i + 1] === empty.rgb[i + 1] && now.rgb[i + 2] === empty.rgb[i + 2]) continue;
    changed += 1;
    const px = [now.rgb[i], now.rgb[i + 1], now.rgb[i + 2]];
    if (px.every((c, k) => Math.abs(c - pageBackground[k]) <= 4)) page += 1;
    if (px.every((c) => c >= 0xc0)) light += 1;
  }
  const share = (n) => (changed ? Math.round((100 * n) / changed) : 0);
  return { changed, page: share(page), light: share(light) };
}

// Captures the whole screen from before the application starts until `stop()`: the first capture that differs
// from the empty screen, the lightest of those after it, and the last.
function watchScreen(env) {
  const empty = screen({ env }, 0, 0, width, height);
  let watching = true;
  const seen = (async () => {
    let first = null;
    let lightest = null;
    let last = null;
    for (;;) {
      const stopping = !watching;
      const now = screen({ env }, 0, 0, width, height);
      if (first || !now.rgb.equals(empty.rgb)) {
        last = { now, ...shares(now, empty) };
        if (!first) first = last;
        if (!lightest || last.light > lightest.light) lightest = last;
      }
      if (stopping) break;
      await sleep(5);
    }
    return { first, lightest, last };
  })();
  return {
    stop: () => {
      watching = false;
      return seen;
    },
  };
}

let frames;

before(async () => {
  app = await startApp({ onDisplay: (env) => (watch = watchScreen(env)) });
  // Until the main page has drawn (and one capture more).
  await runInWindow(app, 'main', 'await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))');
  frames = await watch.stop();
});

after(async () => {
  await watch?.stop();
  if (app) await app.stop();
});

test('the start writes no CRITICAL line to the terminal', () => {
  const critical = app.output().split('\n').filter((l) => /\bCRITICAL\b/.test(l));
  assert.deepEqual(critical, []);
});

test("the main window's first frames are the page's background, not the toolkit's light grey", () => {
  const { first, lightest, last } = frames;
  assert.ok(first, 'the screen never changed');
  const out = process.env.ORVEK_GUI_OUT;
  if (out) {
    writeFileSync(join(out, 'start-first-frame.png'), first.now.png());
    writeFileSync(join(out, 'start-lightest-frame.png'), lightest.now.png());
    writeFileSync(join(out, 'start-drawn.png'), last.now.png());
  }
  assert.ok(first.changed > 100 * 100, `only ${first.changed} pixels changed`);
  assert.ok(first.page > 50, `${first.page}% of the first frame is the page background (${first.light}% light)`);
  assert.ok(lightest.light < 10, `a frame during the start is ${lightest.light}% light`);
});
