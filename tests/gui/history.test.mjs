// The history screen of the real application under Xvfb: a meeting already in the history database is
// listed, found by a word of what was said, exported through the native save dialog (driven here with
// xdotool) to the path typed into it, and deleted from the database.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { By } from 'selenium-webdriver';
import { signInByCode, sleep, until } from './harness.mjs';
import { startAppSession } from './session.mjs';

let app;
let session;

/** The history database the application opened under its data folder. */
function findDatabase(dir) {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (name === 'history.db') return path;
    if (statSync(path).isDirectory()) {
      const found = findDatabase(path);
      if (found) return found;
    }
  }
  return null;
}

function sql(db, text) {
  return execFileSync('sqlite3', ['-cmd', '.timeout 5000', db, text], { stdio: 'pipe' }).toString().trim();
}

function xdotool(...args) {
  return execFileSync('xdotool', args.map(String), { env: app.env, stdio: 'pipe' }).toString().trim();
}

/** The first shown element of the selector whose text is exactly `text` (or matches it), or null. */
async function shown(selector, text) {
  for (const e of await app.driver.findElements(By.css(selector))) {
    // The text as written: WebKit's rendered text of a truncated line can come back empty.
    const label = String(await e.getAttribute('textContent')).trim();
    if ((text instanceof RegExp ? text.test(label) : label === text) && (await e.isDisplayed())) return e;
  }
  return null;
}

before(async () => {
  session = await startAppSession();
  ({ app } = session);
  const { driver } = app;
  await signInByCode(driver);
});

after(async () => {
  if (session) await session.stop();
});

test('a stored meeting is listed, found by a word, exported through the save dialog and deleted', async () => {
  const { driver, home } = app;
  const db = await until('the history database', async () => findDatabase(join(home, 'data')));
  // A meeting recorded by an earlier run, as the store keeps it.
  sql(
    db,
    `INSERT INTO meetings (id, started_at, ended_at, duration_sec, source_lang, target_lang, preset_name, summary)
       VALUES ('m-earlier', '2025-03-14T09:05:41+00:00', '2025-03-14T09:23:46+00:00', 1085, 'en', 'ru', 'Board review',
               'Outcome: the budget is approved');
     INSERT INTO utterances (meeting_id, utterance_id, speaker, ord, channel, t_start_ms, t_end_ms, original, translation)
       VALUES ('m-earlier', 'u1', 'S1', 1, 'speaker', 0, 4000, 'Can we close the budget today?', 'Можем закрыть бюджет сегодня?'),
              ('m-earlier', 'u2', '', 2, 'mic', 4500, 9000, 'Yes, the numbers are final.', 'Да, цифры окончательные.');`,
  );
  await driver.navigate().refresh();
  await (await until('the navigation', () => shown('nav button', 'History'), 20000)).click();
  await until('the stored meeting in the list', () => shown('aside button', /Board review/));

  const search = await driver.findElement(By.css('input[type="search"]'));
  await search.sendKeys('budg');
  await (await until('the hit', () => shown('aside button', /Can we close the budget today\?/))).click();
  await until('the meeting view', () => shown('h2', /^Session · /));
  await until('its summary', () => shown('p', 'Outcome: the budget is approved'));

  // The export asks the native save dialog; a path typed into it is where the file goes.
  const target = join(home, 'exported-board-review.md');
  await (await shown('button', 'Export .md')).click();
  const dialog = await until('the save dialog', async () => xdotool('search', '--onlyvisible', '--name', '^Save$').split('\n')[0]);
  await sleep(300);
  xdotool('windowfocus', '--sync', dialog);
  xdotool('key', '--window', dialog, 'ctrl+a');
  xdotool('type', '--window', dialog, '--delay', '5', target);
  xdotool('key', '--window', dialog, 'Return');
  await until('the export toast', () => shown('[role="status"], div', 'Exported exported-board-review.md'), 20000);
  const text = await until('the exported file', async () => existsSync(target) && readFileSync(target, 'utf8'));
  assert.match(text, /Can we close the budget today\?/);
  assert.match(text, /Можем закрыть бюджет сегодня\?/);
  const screenshot = await driver.takeScreenshot();
  if (process.env.ORVEK_GUI_OUT) writeFileSync(join(process.env.ORVEK_GUI_OUT, 'history-window.png'), Buffer.from(screenshot, 'base64'));

  await (await shown('button', 'Delete')).click();
  const confirm = await until('the confirmation', async () => driver.switchTo().alert());
  assert.equal(await confirm.getText(), 'Delete this meeting from local history?');
  await confirm.accept();
  await until('the deletion toast', () => shown('div', 'Meeting deleted'));
  assert.equal(sql(db, "SELECT count(*) FROM meetings WHERE id = 'm-earlier'"), '0');
  assert.equal(sql(db, "SELECT count(*) FROM utterances WHERE meeting_id = 'm-earlier'"), '0');
});
