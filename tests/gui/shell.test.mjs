// The application in test mode under Xvfb: its three windows, the page API from every window, the grant and the
// page policy. (The window manager's close of the main window is in one_instance.test.mjs.)
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { logFileText, runInWindow, startApp, until } from './harness.mjs';

let app;

before(async () => {
  app = await startApp();
});

after(async () => {
  if (app) await app.stop();
});

const inWindow = (label, body, ...args) => runInWindow(app, label, body, ...args);

test('three windows: main shown, overlays hidden, the prompter page sees its query', async () => {
  const seen = {};
  for (const label of ['main', 'overlay', 'prompter']) {
    seen[label] = (
      await inWindow(label, 'return [location.pathname, location.search, document.visibilityState, document.title]')
    ).v;
  }
  assert.deepEqual(seen.main.slice(0, 3), ['/index.html', '', 'visible']);
  assert.deepEqual(seen.overlay.slice(0, 3), ['/overlay.html', '', 'hidden']);
  assert.deepEqual(seen.prompter.slice(0, 3), ['/overlay.html', '?w=prompter', 'hidden']);
});


test('get_settings answers from every window', async () => {
  for (const label of ['main', 'overlay', 'prompter']) {
    const r = await inWindow(label, "return await window.__ORVEK__.invoke('get_settings')");
    assert.equal(r.ok, true, `${label}: ${JSON.stringify(r)}`);
    assert.equal(typeof r.v, 'object');
    assert.ok('features' in r.v, `${label}: ${JSON.stringify(r.v)}`);
  }
});

test('a rejected command arrives as the plain text', async () => {
  const r = await inWindow('overlay', "return await window.__ORVEK__.invoke('no_such_command', {})");
  assert.deepEqual(r, { ok: false, e: 'Command no_such_command not found' });
});

test('shell operations outside the grant are refused; granted ones answer', async () => {
  for (const cmd of ['window.set_size', 'process.exit', 'store.get', 'updater.check', 'autostart.enable']) {
    const r = await inWindow('prompter', 'return await window.__ORVEK__.invoke(args[0], {})', cmd);
    assert.deepEqual(r, { ok: false, e: `Command ${cmd} not allowed by ACL` });
  }
  const scale = await inWindow('main', 'return await window.__ORVEK__.window.scaleFactor()');
  assert.deepEqual(scale, { ok: true, v: 1 });
  const size = await inWindow('main', 'return await window.__ORVEK__.window.innerSize()');
  assert.deepEqual(size, { ok: true, v: { width: 960, height: 640 } });
});

test('a window is handed the events it listens to, as listeners come and go and after a reload', async () => {
  const probe = `
    const api = window.__ORVEK__;
    const got = [];
    const arrived = async (n) => {
      for (let i = 0; i < 500 && got.length < n; i += 1) await new Promise((r) => setTimeout(r, 20));
      return got.slice();
    };
    const first = await api.listen('call_detected', (p) => got.push(p));
    await api.emitTo(api.label, 'call_detected', 1);
    const one = await arrived(1);
    await api.unlisten('call_detected', first);
    // Taken and given up within one task, then taken for good: the window keeps getting the event.
    const passing = api.listen('call_detected', () => got.push('never'));
    const kept = api.listen('call_detected', (p) => got.push(p));
    await api.unlisten('call_detected', await passing);
    await kept;
    await api.emitTo(api.label, 'call_detected', 2);
    return [one, await arrived(2)];`;
  const r = await inWindow('overlay', probe);
  assert.deepEqual(r, { ok: true, v: [[1], [1, 2]] });
  await inWindow('overlay', 'location.reload(); return true');
  await app.driver.wait(async () => (await inWindow('overlay', 'return document.readyState')).v === 'complete', 10000);
  assert.deepEqual(await inWindow('overlay', probe), { ok: true, v: [[1], [1, 2]] });
  // An event the core emits reaches a window that listens, switched from another window.
  await inWindow('main', "window.__featuresSeen = []; await window.__ORVEK__.listen('features', (p) => window.__featuresSeen.push(p)); return true");
  const was = await inWindow('prompter', "return (await window.__ORVEK__.invoke('get_settings')).features.translation");
  await inWindow('prompter', "return await window.__ORVEK__.invoke('set_feature', { name: 'translation', on: args[0] })", !was.v);
  const seen = await inWindow('main', `
    for (let i = 0; i < 500 && window.__featuresSeen.length === 0; i += 1) await new Promise((r) => setTimeout(r, 20));
    return window.__featuresSeen.map((f) => f.translation);`);
  assert.deepEqual(seen, { ok: true, v: [!was.v] });
  await inWindow('prompter', "return await window.__ORVEK__.invoke('set_feature', { name: 'translation', on: args[0] })", was.v);
});

test('a page sends events to its own window only, and only the sixteen, as every other emit', async () => {
  // The overlay listens for one of the sixteen and for the core's own "state"; the main page tries to send it
  // both, which would show there as the core's.
  await inWindow('overlay', `window.__got = [];
    for (const name of ['call_detected', 'state']) await window.__ORVEK__.listen(name, (p) => window.__got.push([name, p]));
    return true`);
  const emitAll = `const out = [];
    for (const [target, name] of args[0]) {
      try {
        await window.__ORVEK__.emitTo(target, name, { app: 'x', bundleId: 'y' });
        out.push('sent');
      } catch (e) {
        out.push(String(e));
      }
    }
    return out;`;
  const refused = 'a page sends events to its own window only';
  const fromMain = await inWindow('main', emitAll, [['overlay', 'state'], ['overlay', 'call_detected'], ['prompter', 'state']]);
  assert.deepEqual(fromMain, { ok: true, v: [refused, refused, refused] });
  // To itself: a name outside the sixteen and one of the shell's own window events are refused.
  const toSelf = await inWindow('overlay', emitAll, [['overlay', 'gui_forged'], ['overlay', 'window.moved'], ['overlay', 'call_detected']]);
  assert.deepEqual(toSelf, { ok: true, v: ['unknown event gui_forged', 'unknown event window.moved', 'sent'] });
  // Events reach a window in the order they were sent: once its own has come, none from main is on its way.
  const got = await inWindow('overlay', `
    for (let i = 0; i < 500 && window.__got.length === 0; i += 1) await new Promise((r) => setTimeout(r, 20));
    return window.__got;`);
  assert.deepEqual(got, { ok: true, v: [['call_detected', { app: 'x', bundleId: 'y' }]] });
});

test('a huge refused event name is quoted cut, with its control characters escaped, in the answer and the log', async () => {
  const r = await inWindow('main', `
    try {
      await window.__ORVEK__.emitTo('main', 'a\\u0000\\u202e\\u001b[2J' + 'y'.repeat(10 * 1024 * 1024), null);
      return 'sent';
    } catch (e) {
      return String(e);
    }`);
  const quoted = 'a\\u{0000}\\u{202E}\\u{001B}[2J' + 'y'.repeat(193);
  assert.deepEqual(r, { ok: true, v: `unknown event ${quoted}` });
  const line = await until('the refusal in the log', async () => logFileText(app).split('\n').find((l) => l.includes('unknown event event=a') && l.includes('yyyyyyyy')));
  assert.ok(line.length < 1000, `a log line of ${line.length} characters`);
  assert.ok(line.includes(quoted), line);
  assert.doesNotMatch(line, /[\u0000\u001b\u202e]/);
});

test('a position far outside the screen puts the window at the edge of what X takes, not cut to 16 bits', async () => {
  const place = 'await window.__ORVEK__.window.setPosition(args[0], args[1]); return await window.__ORVEK__.window.outerPosition()';
  const was = (await inWindow('main', 'return await window.__ORVEK__.window.outerPosition()')).v;
  try {
    for (const [x, y, expected] of [
      [1e300, -1e300, { x: 32767, y: -32768 }],
      [2 ** 31, 65535, { x: 32767, y: 32767 }],
    ]) {
      await inWindow('main', place, x, y);
      const at = await until('the window moved', async () => {
        const p = (await inWindow('main', 'return await window.__ORVEK__.window.outerPosition()')).v;
        return p.x === expected.x && p.y === expected.y ? p : null;
      }, 5000).catch(async () => (await inWindow('main', 'return await window.__ORVEK__.window.outerPosition()')).v);
      assert.deepEqual(at, expected, `setPosition(${x}, ${y})`);
    }
  } finally {
    await inWindow('main', place, was.x, was.y);
  }
});

test('a fetch to another origin is blocked by the page policy', async () => {
  const r = await inWindow(
    'main',
    `const violation = new Promise((resolve) =>
       document.addEventListener('securitypolicyviolation', (e) => resolve(e.violatedDirective), { once: true }));
     let fetched = 'fetched';
     try { await fetch('https://example.com/'); } catch (e) { fetched = 'blocked'; }
     return [fetched, await violation];`,
  );
  assert.equal(r.ok, true, JSON.stringify(r));
  assert.equal(r.v[0], 'blocked');
  assert.match(r.v[1], /^(connect-src|default-src)/);
});

test('the main page as it looks (screenshot)', async () => {
  await app.driver.switchTo().window(app.windows.main);
  await app.driver.executeAsyncScript(
    'const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));',
  );
  const png = await app.driver.takeScreenshot();
  const out = process.env.ORVEK_GUI_OUT;
  if (out) writeFileSync(join(out, 'main-window.png'), Buffer.from(png, 'base64'));
  assert.ok(png.length > 1000);
});
