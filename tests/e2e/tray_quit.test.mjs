// Quitting from the tray during a meeting: the tray's quit item, clicked through the indicator's menu as it is
// exported on the application's private session bus (com.canonical.dbusmenu), ends the meeting at the service and
// then the process, which leaves the meeting in history.db itself. A tray host shows the item meanwhile: the quit
// takes the item away without reporting the host gone.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startListening, startMeeting, until } from './meeting.mjs';
import { appBus, logFileText, startTrayHost, trayMenu } from '../gui/harness.mjs';

let m;

before(async () => {
  m = await startMeeting();
});

after(async () => {
  if (m) await m.stop();
});

const gone = (pid) => !existsSync(`/proc/${pid}`) || /^\d+ \(.*\) Z/.test(readFileSync(`/proc/${pid}/stat`, 'utf8'));

test('the tray quit item during a meeting ends the meeting at the service and the process', async () => {
  const { app, fake } = m;
  await startListening(m);
  const menu = await trayMenu(app);
  const host = await startTrayHost(appBus(app));
  let took;
  try {
    await until('the tray item registered', async () => host.items().length > 0);
    await until('the tray host seen', async () => logFileText(app).includes('tray host connected'));
    const clickedAt = Date.now();
    menu.click('Quit Orvek');
    await until('the process to end', async () => gone(menu.pid), 15000);
    took = Date.now() - clickedAt;
  } finally {
    await host.stop();
  }
  // (Before the host came, the start found none; that is in the log above this line.)
  const log = logFileText(app);
  assert.doesNotMatch(log.slice(log.lastIndexOf('tray host connected')), /no tray host/);
  const stats = await fake.stats();
  assert.equal(stats.meeting_ends.length, 1, 'the meeting ended at the service');
  assert.ok(stats.meeting_ends[0].body.duration_sec >= 0);
  console.log(JSON.stringify({ quitMs: took, end: stats.meeting_ends[0] }));

  // The history file alone, as a user copies it, holds the ended meeting; no WAL is left beside it.
  const db = join(app.home, 'data', 'app.orvek.desktop', 'history.db');
  const wal = `${db}-wal`;
  assert.ok(!existsSync(wal) || statSync(wal).size === 0, `${statSync(wal).size} bytes left in ${wal}`);
  const copy = mkdtempSync(join(tmpdir(), 'orvek-history-'));
  try {
    copyFileSync(db, join(copy, 'history.db'));
    const rows = execFileSync('sqlite3', ['-json', join(copy, 'history.db'), 'SELECT id, ended_at FROM meetings']).toString();
    const meetings = JSON.parse(rows.trim() || '[]');
    assert.equal(meetings.length, 1, rows);
    assert.ok(meetings[0].ended_at, rows);
  } finally {
    rmSync(copy, { recursive: true, force: true });
  }
});
