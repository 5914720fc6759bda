// What a page can reach through the shell, tried as a hostile page would: frames inside a window's page, a
// message nested beyond reason, and the file the save dialog granted (a reload while the dialog is open, a link
// put in the file's place before the write).
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, lstatSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { runInWindow, sleep, startApp, until } from './harness.mjs';

let app;

before(async () => {
  app = await startApp();
});

after(async () => {
  if (app) await app.stop();
});

const inWindow = (label, body, ...args) => runInWindow(app, label, body, ...args);

function xdotool(...args) {
  return execFileSync('xdotool', args.map(String), { env: app.env, stdio: 'pipe' }).toString().trim();
}

/** Answers the open save dialog with `path`. */
async function answerSaveDialog(path) {
  const dialog = await until('the save dialog', async () => xdotool('search', '--onlyvisible', '--name', '^Save$').split('\n')[0]);
  await sleep(300);
  xdotool('windowfocus', '--sync', dialog);
  xdotool('key', '--window', dialog, 'ctrl+a');
  xdotool('type', '--window', dialog, '--delay', '5', path);
  xdotool('key', '--window', dialog, 'Return');
  await until('the dialog to close', async () => {
    try {
      xdotool('search', '--onlyvisible', '--name', '^Save$');
      return false;
    } catch {
      return true;  // xdotool finds no such window
    }
  });
}

async function reloadMain() {
  await inWindow('main', 'location.reload(); return true');
  await app.driver.wait(async () => (await inWindow('main', 'return document.readyState')).v === 'complete', 10000);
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

test('frames inside a page are not answered; the page itself is', async () => {
  const r = await inWindow(
    'main',
    `const post = (w) => w.webkit.messageHandlers.orvek.postMessage(JSON.stringify({ cmd: 'get_settings', args: {} }));
     const frame = async (setup) => {
       const f = document.createElement('iframe');
       setup(f);
       document.body.appendChild(f);
       for (let i = 0; i < 100 && !(f.contentWindow && f.contentWindow.webkit); i += 1) {
         await new Promise((resolve) => setTimeout(resolve, 20));
       }
       try {
         return JSON.parse(await post(f.contentWindow));
       } finally {
         f.remove();
       }
     };
     const blank = await frame(() => {});
     const srcdoc = await frame((f) => { f.srcdoc = '<p>hi</p>'; });
     const own = await window.__ORVEK__.invoke('get_settings');
     return [blank, srcdoc, 'features' in own];`,
  );
  assert.equal(r.ok, true, JSON.stringify(r));
  const [blank, srcdoc, own] = r.v;
  for (const answer of [blank, srcdoc]) {
    assert.equal(answer.ok, false, JSON.stringify(answer));
    assert.equal(answer.error, 'only the page itself may call the shell');
  }
  assert.equal(own, true);
});

test('a save dialog answered after a reload grants the new page nothing', async () => {
  const target = join(app.home, 'after-reload.txt');
  await inWindow('main', "window.__ORVEK__.dialog.save({ defaultPath: 'x.txt' }); return true");
  await until('the save dialog', async () => xdotool('search', '--onlyvisible', '--name', '^Save$'));
  await reloadMain();
  await answerSaveDialog(target);
  await sleep(300);
  const r = await inWindow('main', 'return await window.__ORVEK__.fs.writeTextFile(args[0], "written")', target);
  assert.deepEqual(r, { ok: false, e: `forbidden path: ${target}` });
  assert.equal(existsSync(target), false);
});

test('a link put in place of the saved file is replaced, not followed', async () => {
  const target = join(app.home, 'export.txt');
  const victim = join(app.home, 'victim.txt');
  writeFileSync(victim, 'precious');
  const saved = inWindow('main', "return await window.__ORVEK__.dialog.save({ defaultPath: 'export.txt' })");
  await answerSaveDialog(target);
  assert.deepEqual(await saved, { ok: true, v: target });
  rmSync(target, { force: true });
  symlinkSync(victim, target);
  const r = await inWindow('main', 'return await window.__ORVEK__.fs.writeTextFile(args[0], "exported")', target);
  assert.deepEqual(r, { ok: true, v: null });
  assert.equal(readFileSync(victim, 'utf8'), 'precious');
  assert.equal(lstatSync(target).isSymbolicLink(), false);
  assert.equal(readFileSync(target, 'utf8'), 'exported');
});
