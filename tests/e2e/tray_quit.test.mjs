// Quitting from the tray during a meeting: the tray's quit item, clicked through the indicator's menu as it is
// exported on the application's private session bus (com.canonical.dbusmenu; no tray host is needed for that),
// ends the meeting at the service and then the process, which leaves the meeting in history.db itself.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { appProcess, startListening, startMeeting, until } from './meeting.mjs';

let m;

before(async () => {
  m = await startMeeting();
});

after(async () => {
  if (m) await m.stop();
});

// gdbus on the application's own session bus.
function gdbus(bus, ...args) {
  return execFileSync('gdbus', args, { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus }, stdio: 'pipe' }).toString();
}

const call = (bus, dest, path, method, ...args) =>
  gdbus(bus, 'call', '--session', '--dest', dest, '--object-path', path, '--method', method, '--', ...args);

// The application's unique name on the bus: the connection whose process it is. Connections that have gone
// since the list was made (among them the one that asked for it) are passed over.
function uniqueName(bus, pid) {
  const names = call(bus, 'org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus.ListNames').match(/':[\d.]+'/g) ?? [];
  for (const quoted of names) {
    const name = quoted.slice(1, -1);
    let owner;
    try {
      owner = call(bus, 'org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus.GetConnectionUnixProcessID', name);
    } catch {
      continue;
    }
    if (Number(owner.match(/uint32 (\d+)/)?.[1]) === pid) return name;
  }
  return null;
}

// The object path that carries com.canonical.dbusmenu among the application's exported objects.
function menuPath(bus, name) {
  let node = null;
  for (const line of gdbus(bus, 'introspect', '--session', '--dest', name, '--object-path', '/', '--recurse').split('\n')) {
    const n = line.match(/^\s*node (\S+) \{/);
    if (n) node = n[1];
    if (/interface com\.canonical\.dbusmenu \{/.test(line) && node) return node;
  }
  return null;
}

const gone = (pid) => !existsSync(`/proc/${pid}`) || /^\d+ \(.*\) Z/.test(readFileSync(`/proc/${pid}/stat`, 'utf8'));

test('the tray quit item during a meeting ends the meeting at the service and the process', async () => {
  const { app, fake } = m;
  await startListening(m);
  const proc = appProcess(app);
  assert.ok(proc, 'the application process');
  const bus = proc.env.find((e) => e.startsWith('DBUS_SESSION_BUS_ADDRESS='))?.slice('DBUS_SESSION_BUS_ADDRESS='.length);
  assert.ok(bus, 'the application has a session bus');

  const name = await until('the application on its bus', async () => uniqueName(bus, proc.pid));
  const path = await until('the exported tray menu', async () => menuPath(bus, name));
  const layout = call(bus, name, path, 'com.canonical.dbusmenu.GetLayout', '0', '-1', '[]');
  const quit = layout.match(/\((\d+), \{[^}]*'label': <'Quit Orvek'>/);
  assert.ok(quit, `the quit item in the menu: ${layout}`);

  const clickedAt = Date.now();
  call(bus, name, path, 'com.canonical.dbusmenu.Event', quit[1], "'clicked'", '<int32 0>', '0');
  await until('the process to end', async () => gone(proc.pid), 15000);
  const took = Date.now() - clickedAt;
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
