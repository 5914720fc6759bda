// Starts a private X server, WebKitWebDriver and the application in test mode (--e2e), and hands out a WebDriver
// session with the three windows mapped by label. Everything it starts is stopped by `stop()`.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdtempSync, readdirSync, readFileSync, readlinkSync, realpathSync, rmSync, mkdirSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { Builder, By } from 'selenium-webdriver';

export const appName = 'Orvek';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Polls `probe` until it gives something truthy; fails after `ms`, with the probe's last error if it threw. */
export async function until(what, probe, ms = 15000) {
  const end = Date.now() + ms;
  let error;
  for (;;) {
    const value = await probe().catch((e) => {
      error = e;
      return null;
    });
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${error ? ` (last error: ${error.message ?? error})` : ''}`);
    await sleep(100);
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
    srv.on('error', reject);
  });
}

// Xvfb picks its own display number and writes it to the given descriptor once it accepts connections.
function startXvfb() {
  return new Promise((resolve, reject) => {
    const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp', '-noreset'], {
      stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
    });
    let text = '';
    xvfb.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve({ proc: xvfb, display: `:${text.trim()}` });
    });
    xvfb.on('error', reject);
    xvfb.on('exit', (code) => reject(new Error(`Xvfb ended (${code})`)));
  });
}

async function waitForStatus(port, deadlineMs) {
  const end = Date.now() + deadlineMs;
  for (;;) {
    try {
      const r = await fetch(`http://127.0.0.1:${port}/status`);
      if (r.ok) return;
    } catch {
      // not listening yet
    }
    if (Date.now() > end) throw new Error('WebKitWebDriver did not answer');
    await new Promise((r) => setTimeout(r, 50));
  }
}

function stopProcess(proc) {
  return new Promise((resolve) => {
    if (!proc || proc.exitCode !== null || proc.signalCode !== null) return resolve();
    proc.once('exit', () => resolve());
    proc.kill('SIGTERM');
    setTimeout(() => proc.kill('SIGKILL'), 3000).unref();
  });
}

// openbox on the display of `env`, once it holds the screen (its check window named on the root window).
async function startOpenbox(env) {
  const proc = spawn('openbox', ['--sm-disable'], { env, stdio: 'ignore' });
  await until('openbox to run', async () => {
    try {
      return /window id #/.test(execFileSync('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], { env, stdio: 'pipe' }).toString());
    } catch {
      return false;
    }
  });
  return proc;
}

function stopGroup(proc) {
  return new Promise((resolve) => {
    if (proc.exitCode !== null || proc.signalCode !== null) return resolve();
    proc.once('exit', () => resolve());
    try {
      process.kill(-proc.pid, 'SIGTERM');
    } catch {
      resolve();
    }
    setTimeout(() => {
      try {
        process.kill(-proc.pid, 'SIGKILL');
      } catch {
        // already gone
      }
    }, 3000).unref();
  });
}

// Runs `script` (an async function body with `done`) in the current window and gives back its result.
export function runAsync(driver, body, ...args) {
  return driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1]; const args = Array.from(arguments).slice(0, -1);` +
      `(async () => { ${body} })().then((v) => done({ ok: true, v }), (e) => done({ ok: false, e }));`,
    ...args,
  );
}

// Runs `body` as runAsync does, in the application's window `label` (main, overlay, prompter).
export async function runInWindow(app, label, body, ...args) {
  await app.driver.switchTo().window(app.windows[label]);
  return runAsync(app.driver, body, ...args);
}

/**
 * Starts a fake service program: its first line is its address; it takes commands on its standard input, one a
 * line, and ends when that closes. `next()` gives its next line; `command(text)` sends one and expects "ok".
 */
export async function startFakeService(exe, args = []) {
  if (!exe) throw new Error('no fake service program named (ORVEK_FAKE_SERVICE or ORVEK_E2E_SERVICE)');
  const proc = spawn(exe, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const queue = [];
  const waiting = [];
  createInterface({ input: proc.stdout }).on('line', (l) => (waiting.length ? waiting.shift()(l) : queue.push(l)));
  const next = () => new Promise((resolve) => (queue.length ? resolve(queue.shift()) : waiting.push(resolve)));
  const url = await next();
  const send = (text) => {
    const answer = next();
    proc.stdin.write(`${text}\n`);
    return answer;
  };
  return {
    url,
    send,
    command: async (text) => assert.equal(await send(text), 'ok'),
    stop: async () => {
      if (proc.exitCode !== null) return;
      const ended = new Promise((r) => proc.once('exit', r));
      proc.stdin.end();
      await ended;
    },
  };
}

/** The first shown button of the current window whose text is `text` (or matches it), or null. */
export async function button(app, text) {
  for (const b of await app.driver.findElements(By.css('button'))) {
    const label = (await b.getText()).trim();
    if ((text instanceof RegExp ? text.test(label) : label === text) && (await b.isDisplayed())) return b;
  }
  return null;
}

/** Signs in by e-mail code through the application's commands and marks onboarding and consent done. */
export async function signInByCode(driver) {
  for (const [what, body] of [
    ['code', "return await window.__ORVEK__.invoke('auth_request_code', { email: 'you@example.com' })"],
    ['verify', "return await window.__ORVEK__.invoke('auth_verify', { email: 'you@example.com', code: '123456' })"],
    ['record', `localStorage.setItem('orvek.onboarding', JSON.stringify({ step: 'done', completed: true, legalAccepted: true, soundOk: true })); return true;`],
  ]) {
    const r = await runAsync(driver, body);
    assert.equal(r.ok, true, `${what}: ${JSON.stringify(r)}`);
  }
}

/** `signInByCode` on the main window, then the page opened anew on the home screen (within `ms`). */
export async function signInToHome(app, ms = 60000) {
  await signInByCode(app.driver);
  await app.driver.navigate().refresh();
  await until('the home screen', () => button(app, 'Start session'), ms);
}

/** What the application has written to its log files so far ('' before the first). */
export function logFileText(app) {
  const dir = join(app.home, 'state', 'app.orvek.desktop', 'logs');
  if (!existsSync(dir)) return '';
  return readdirSync(dir)
    .sort()
    .map((f) => readFileSync(join(dir, f), 'utf8'))
    .join('');
}

/** The running application's process: the one of this binary in the test's home folder that its own program
 *  did not start (WebKit's helpers and the program's own children run beside it). The kernel names a process's
 *  executable by its resolved path: ORVEK_BINARY is resolved too, as it may be reached through a symbolic link. */
export function appProcess(app) {
  let binary = process.env.ORVEK_BINARY;
  try {
    binary = realpathSync(binary);
  } catch {
    // not there: nothing matches
  }
  const exe = (pid) => {
    try {
      return readlinkSync(`/proc/${pid}/exe`);
    } catch {
      return null;
    }
  };
  for (const pid of readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      if (exe(pid) !== binary) continue;
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      const ppid = stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1];
      if (exe(ppid) === binary) continue;
      const env = readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0');
      if (env.includes(`HOME=${app.home}`)) return { pid: Number(pid), env };
    } catch {
      // gone or not ours
    }
  }
  return null;
}

/** The session bus the running application is on (each test's own). */
export function appBus(app) {
  const entry = appProcess(app)?.env.find((e) => e.startsWith('DBUS_SESSION_BUS_ADDRESS='));
  return entry ? entry.slice('DBUS_SESSION_BUS_ADDRESS='.length) : null;
}

/** The minimal tray host (ORVEK_TRAY_WATCHER) on the session bus `bus`; `items()` gives the registrations it has
 *  seen so far. */
export async function startTrayHost(bus) {
  const proc = spawn(process.env.ORVEK_TRAY_WATCHER, [], {
    env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const lines = [];
  createInterface({ input: proc.stdout }).on('line', (l) => lines.push(l));
  await until('the tray host', async () => lines.includes('ready'));
  return {
    items: () => lines.filter((l) => l.startsWith('item ')),
    stop: async () => {
      if (proc.exitCode !== null) return;
      const ended = new Promise((r) => proc.once('exit', r));
      proc.stdin.end();
      await ended;
    },
  };
}

// gdbus on the application's own session bus.
function gdbusCall(bus, dest, path, method, ...args) {
  const argv = ['call', '--session', '--dest', dest, '--object-path', path, '--method', method, '--', ...args];
  return execFileSync('gdbus', argv, { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus }, stdio: 'pipe' }).toString();
}

// The application's unique name on the bus: the connection whose process it is. Connections that have gone
// since the list was made (among them the one that asked for it) are passed over.
function uniqueName(bus, pid) {
  const names =
    gdbusCall(bus, 'org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus.ListNames').match(/':[\d.]+'/g) ?? [];
  for (const quoted of names) {
    const name = quoted.slice(1, -1);
    let owner;
    try {
      owner = gdbusCall(bus, 'org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus.GetConnectionUnixProcessID', name);
    } catch {
      continue;
    }
    if (Number(owner.match(/uint32 (\d+)/)?.[1]) === pid) return name;
  }
  return null;
}

// The object path that carries com.canonical.dbusmenu among the application's exported objects.
function menuPath(bus, name) {
  const env = { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus };
  const text = execFileSync('gdbus', ['introspect', '--session', '--dest', name, '--object-path', '/', '--recurse'], { env, stdio: 'pipe' });
  let node = null;
  for (const line of text.toString().split('\n')) {
    const n = line.match(/^\s*node (\S+) \{/);
    if (n) node = n[1];
    if (/interface com\.canonical\.dbusmenu \{/.test(line) && node) return node;
  }
  return null;
}

/**
 * The tray's menu as the application exports it on its session bus (com.canonical.dbusmenu; no tray host is
 * needed for that). `click(label)` clicks the item of that label, as a tray host does; `layout()` gives the menu.
 */
export async function trayMenu(app) {
  const proc = await until('the application process', async () => appProcess(app));
  const bus = proc.env.find((e) => e.startsWith('DBUS_SESSION_BUS_ADDRESS='))?.slice('DBUS_SESSION_BUS_ADDRESS='.length);
  assert.ok(bus, 'the application has a session bus');
  const name = await until('the application on its bus', async () => uniqueName(bus, proc.pid));
  const path = await until('the exported tray menu', async () => menuPath(bus, name));
  const layout = () => gdbusCall(bus, name, path, 'com.canonical.dbusmenu.GetLayout', '0', '-1', '[]');
  return {
    pid: proc.pid,
    layout,
    click: (label) => {
      const menu = layout();
      const item = menu.match(new RegExp(`\\((\\d+), \\{[^}]*'label': <'${label}'>`));
      assert.ok(item, `the item "${label}" in the menu: ${menu}`);
      gdbusCall(bus, name, path, 'com.canonical.dbusmenu.Event', item[1], "'clicked'", '<int32 0>', '0');
    },
  };
}

/**
 * `orvek` started again by the same user, beside the running one: same folders, display and session bus (`bus`),
 * without WebDriver. `output()` gives what it printed so far, `exited` its `{ code, signal }` once it has ended.
 */
export function launchAgain(app, bus) {
  const proc = spawn(process.env.ORVEK_BINARY, [], {
    env: { ...app.env, DBUS_SESSION_BUS_ADDRESS: bus },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  proc.stdout.on('data', (c) => (out += c));
  proc.stderr.on('data', (c) => (out += c));
  const exited = new Promise((resolve, reject) => {
    proc.on('error', reject);
    proc.on('exit', (code, signal) => resolve({ code, signal }));
  });
  return { pid: proc.pid, output: () => out, exited, running: () => proc.exitCode === null && proc.signalCode === null, kill: (s) => proc.kill(s) };
}

/**
 * A program that runs the application and then writes its exit code to a file, for `startApp({ binary })`:
 * `code()` gives the code once the application has ended, else null.
 */
export function exitRecorder(binary = process.env.ORVEK_BINARY) {
  const dir = mkdtempSync(join(tmpdir(), 'orvek-exit-'));
  const file = join(dir, 'code');
  const script = join(dir, 'orvek');
  // The code is written beside the file and then renamed, so it is never read half written.
  writeFileSync(script, `#!/bin/sh\n"${binary}" "$@"\necho $? > "${file}.new"\nmv "${file}.new" "${file}"\n`);
  chmodSync(script, 0o755);
  return {
    binary: script,
    code: () => (existsSync(file) ? Number(readFileSync(file, 'utf8').trim()) : null),
    remove: () => rmSync(dir, { recursive: true, force: true }),
  };
}

// `keyring`: the session bus also gets a gnome-keyring, unlocked, so that a sign-in can store its tokens.
// `attached`: the application is started beside the driver (with WebKit's inspector server on a free port) and
// the driver attaches to it, so that `reconnect()` can open a new session to the same process after a page
// crash has ended the first one.
// `onDisplay(env)`: called once the X server runs, before the application is started on it, with the
// environment it is started in (DISPLAY among it).
// `windowManager`: openbox runs on the X server (a re-parenting window manager, which places the windows it
// takes), from before the application starts.
// The application's standard error reaches the driver's, which `app.output()` gives.
export async function startApp({
  binary = process.env.ORVEK_BINARY,
  env = {},
  keyring = false,
  attached = false,
  onDisplay,
  windowManager = false,
} = {}) {
  if (!binary) throw new Error('ORVEK_BINARY names the application');
  const home = mkdtempSync(join(tmpdir(), 'orvek-gui-'));
  for (const d of ['data', 'config', 'state', 'cache', 'runtime']) mkdirSync(join(home, d), { mode: 0o700 });
  const xvfb = await startXvfb();
  const port = await freePort();
  const driverEnv = {
    ...process.env,
    DISPLAY: xvfb.display,
    HOME: home,
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_STATE_HOME: join(home, 'state'),
    XDG_CACHE_HOME: join(home, 'cache'),
    XDG_RUNTIME_DIR: join(home, 'runtime'),
    GDK_BACKEND: 'x11',
    NO_AT_BRIDGE: '1',
    GTK_A11Y: 'none',
    ...env,
  };
  let wm = null;
  if (windowManager) {
    wm = await startOpenbox(driverEnv).catch(async (e) => {
      await stopProcess(xvfb.proc);
      rmSync(home, { recursive: true, force: true });
      throw e;
    });
  }
  if (onDisplay) await onDisplay(driverEnv);
  // The driver, and the application it starts, get a session bus of their own that ends with them; the group
  // lets `stop` end them all together.
  const parts = [];
  if (keyring) parts.push('printf "pw\\n" | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &');
  const driverArgs = [`--port=${port}`];
  if (attached) {
    const inspector = `127.0.0.1:${await freePort()}`;
    driverEnv.ORVEK_ATTACHED_BINARY = binary;
    driverEnv.ORVEK_ATTACHED_INSPECTOR = inspector;
    parts.push('WEBKIT_INSPECTOR_SERVER="$ORVEK_ATTACHED_INSPECTOR" "$ORVEK_ATTACHED_BINARY" --e2e &');
    driverArgs.push(`--target=${inspector}`);
  }
  const driverCommand = parts.length ? ['sh', '-c', `${parts.join(' ')} exec WebKitWebDriver "$@"`, 'sh'] : ['WebKitWebDriver'];
  const wd = spawn('dbus-run-session', ['--', ...driverCommand, ...driverArgs], {
    env: driverEnv,
    stdio: ['ignore', 'ignore', 'pipe'],
    detached: true,
  });
  let driverLog = '';
  wd.stderr.on('data', (c) => {
    driverLog += c;
  });
  let driver;
  const stop = async () => {
    if (driver) await driver.quit().catch(() => {});
    await stopGroup(wd);
    await stopProcess(wm);
    await stopProcess(xvfb.proc);
    rmSync(home, { recursive: true, force: true });
  };
  // A session, once every window's page has the page API, with the handles mapped by the page each shows.
  const connect = async () => {
    const capabilities = attached
      ? { browserName: appName }
      : { browserName: appName, 'webkitgtk:browserOptions': { binary, args: ['--e2e'] } };
    const end = Date.now() + 15000;
    // An attached driver is refused until the application's inspector server listens.
    driver = await until(
      'a session',
      () => new Builder().usingServer(`http://127.0.0.1:${port}`).withCapabilities(capabilities).build(),
      attached ? 15000 : 0,
    );
    const windows = {};
    while (Object.keys(windows).length < 3) {
      if (Date.now() > end) throw new Error(`windows not ready: ${JSON.stringify(windows)}\n${driverLog}`);
      for (const handle of await driver.getAllWindowHandles()) {
        await driver.switchTo().window(handle);
        const label = await driver.executeScript('return window.__ORVEK__ ? window.__ORVEK__.label : null');
        if (label) windows[label] = handle;
      }
      if (Object.keys(windows).length < 3) await new Promise((r) => setTimeout(r, 100));
    }
    return windows;
  };
  try {
    await waitForStatus(port, 10000);
    const app = {
      driver: null,
      windows: await connect(),
      display: xvfb.display,
      home,
      env: driverEnv,
      stop,
      output: () => driverLog,
    };
    app.driver = driver;
    app.reconnect = async () => {
      await driver.quit().catch(() => {});
      app.windows = await connect();
      app.driver = driver;
    };
    return app;
  } catch (e) {
    await stop();
    e.message += `\nWebKitWebDriver said:\n${driverLog}`;
    throw e;
  }
}
