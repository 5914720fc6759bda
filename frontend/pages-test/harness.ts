// Browser tests of the built pages: Debian's chromium driven by playwright-core, the pages served by
// orvek_page_server (the embedded front end behind the same request answering as the shell's page scheme,
// so the real page policy applies). Pages run in simulated shell mode, with a recording fake of the shell's
// page API installed before any page script, or in browser mode (the in-page mock backend): those come from
// orvek_browser_page_server, which serves the browser-mode build the same way, since the embedded one has no mock.
import { spawn, type ChildProcessWithoutNullStreams } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, beforeEach } from 'vitest';

export const chromiumPath = process.env.ORVEK_CHROMIUM ?? '/usr/bin/chromium';

export interface PageServer {
  origin: string;
  stop(): Promise<void>;
}

/**
 * Starts a page server on a free loopback port: orvek_page_server (path in ORVEK_PAGE_SERVER) for the embedded
 * pages, or with `variable` ORVEK_BROWSER_PAGE_SERVER, orvek_browser_page_server for the browser-mode pages.
 */
export async function startPageServer(variable = 'ORVEK_PAGE_SERVER'): Promise<PageServer> {
  const exe = process.env[variable];
  if (!exe) throw new Error(`${variable} must name the page server program (ctest sets it)`);
  const child: ChildProcessWithoutNullStreams = spawn(exe, [], { stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d: Buffer) => (stderr += d.toString()));
  const port = await new Promise<number>((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.once('line', (line) => {
      const m = /^port (\d+)$/.exec(line);
      if (m) resolve(Number(m[1]));
      else reject(new Error(`orvek_page_server said: ${line}`));
    });
    child.once('exit', (code) => reject(new Error(`orvek_page_server ended (${code}): ${stderr}`)));
    child.once('error', reject);
  });
  return {
    origin: `http://127.0.0.1:${port}`,
    stop: () =>
      new Promise<void>((resolve) => {
        if (child.exitCode !== null) return resolve();
        const kill = setTimeout(() => child.kill('SIGKILL'), 5000);
        child.once('exit', () => {
          clearTimeout(kill);
          resolve();
        });
        child.stdin.end();
      }),
  };
}

export async function launchBrowser(): Promise<Browser> {
  return chromium.launch({
    executablePath: chromiumPath,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
    ],
  });
}

/** What a page reported while it ran. */
export interface PageLog {
  violations: Array<{ directive: string; blockedURI: string }>;
  errors: string[];
}

// Runs in every page before its scripts: records policy violations where the test can read them.
const recordViolations = () => {
  const w = window as unknown as { __violations: Array<{ directive: string; blockedURI: string }> };
  w.__violations = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    w.__violations.push({ directive: e.effectiveDirective, blockedURI: e.blockedURI });
  });
};

/**
 * The fake shell page API for simulated shell mode: records every call in `window.__shellCalls`, answers
 * from `window.__shellAnswers` (command name → value; {"$reject": text} refuses with the text; a missing name
 * is refused as the shell refuses unknown commands), and delivers `_dispatch` to the page's listeners. Tests
 * may change the answers while the page runs.
 */
const installFakeShell = ({ label, answers }: { label: string; answers: Record<string, unknown> }) => {
  const calls: Array<{ cmd: string; args: unknown }> = [];
  const listeners = new Map<number, { event: string; handler: (p: unknown) => void }>();
  let nextId = 1;
  const record = (cmd: string, args?: unknown) => {
    calls.push({ cmd, args });
    return Promise.resolve();
  };
  // Move and resize notifications: the test fires them with `moveWindow` / `resizeWindow`.
  const moved = new Set<(p: { x: number; y: number }) => void>();
  const resized = new Set<(s: { width: number; height: number }) => void>();
  // Drops of files on the window: the test fires them with `dropFiles`.
  const dropped = new Set<(paths: string[]) => void>();
  const shellOp = (cmd: string, args: unknown) => {
    calls.push({ cmd, args });
    const answer = (Object.prototype.hasOwnProperty.call(answers, cmd) ? answers[cmd] : null) as { $reject?: unknown } | null;
    if (answer !== null && typeof answer === 'object' && '$reject' in answer) return Promise.reject(answer.$reject);
    return Promise.resolve(JSON.parse(JSON.stringify(answer ?? null)));
  };
  const watch = <T,>(set: Set<T>, cb: T) => {
    set.add(cb);
    return () => void set.delete(cb);
  };
  const api = {
    label,
    invoke(cmd: string, args?: Record<string, unknown>) {
      calls.push({ cmd, args });
      if (!Object.prototype.hasOwnProperty.call(answers, cmd)) return Promise.reject(`Command ${cmd} not found`);
      const answer = answers[cmd] as { $reject?: unknown } | null;
      if (answer !== null && typeof answer === 'object' && '$reject' in answer) return Promise.reject(answer.$reject);
      return Promise.resolve(JSON.parse(JSON.stringify(answer ?? null)));
    },
    listen(event: string, handler: (p: unknown) => void) {
      const id = nextId++;
      listeners.set(id, { event, handler });
      return Promise.resolve(id);
    },
    unlisten(_event: string, id: number) {
      listeners.delete(id);
      return Promise.resolve();
    },
    emitTo(target: string, event: string, payload: unknown) {
      calls.push({ cmd: 'event.emit_to', args: { label: target, event, payload } });
      if (target === label) api._dispatch(event, payload);
      return Promise.resolve();
    },
    window: {
      hide: () => record('window.hide'),
      show: () => record('window.show'),
      setAlwaysOnTop: (on: boolean) => record('window.set_always_on_top', { on }),
      setIgnoreCursorEvents: (ignore: boolean) => record('window.set_ignore_cursor_events', { ignore }),
      setPosition: (x: number, y: number) => record('window.set_position', { x, y }),
      startDragging: () => record('window.start_dragging'),
      startResizeDragging: (dir: string) => record('window.start_resize_dragging', { dir }),
      outerPosition: () => Promise.resolve({ x: 0, y: 0 }),
      innerSize: () => Promise.resolve({ width: window.innerWidth, height: window.innerHeight }),
      scaleFactor: () => Promise.resolve(1),
      onMoved: (cb: (p: { x: number; y: number }) => void) => watch(moved, cb),
      onResized: (cb: (s: { width: number; height: number }) => void) => watch(resized, cb),
    },
    // The shell's dialogs and file writer are recorded like commands ("dialog.open", "dialog.save",
    // "fs.write_text_file") and answered from the same table; a dialog without an answer is cancelled.
    dialog: {
      open: (o: unknown) => shellOp('dialog.open', o ?? {}),
      save: (o: unknown) => shellOp('dialog.save', o ?? {}),
    },
    fs: { writeTextFile: (path: string, contents: string) => shellOp('fs.write_text_file', { path, contents }).then(() => undefined) },
    onDragDrop: (cb: (paths: string[]) => void) => watch(dropped, cb),
    _dispatch(event: string, payload: unknown) {
      for (const l of [...listeners.values()]) if (l.event === event) l.handler(payload);
    },
  };
  Object.assign(window, {
    __ORVEK__: api,
    __shellCalls: calls,
    __shellAnswers: answers,
    __shellMoved: (p: { x: number; y: number }) => moved.forEach((cb) => cb(p)),
    __shellResized: (s: { width: number; height: number }) => resized.forEach((cb) => cb(s)),
    __shellDrop: (paths: string[]) => dropped.forEach((cb) => cb(paths)),
  });
};

export interface OpenOptions {
  /** Simulated shell mode with this window label; browser mode when absent. */
  shell?: { label: string; answers?: Record<string, unknown> };
  /** The page's viewport, set before it loads. */
  viewport?: { width: number; height: number };
}

export interface OpenedPage {
  page: Page;
  log: PageLog;
  violations(): Promise<PageLog['violations']>;
}

/** The account of the returning user the screens are shown to. */
export const returningUser = {
  email: 'ada.lovelace@example.org',
  plan: 'pro',
  minutesUsed: 128,
  minutesLimit: 600,
  periodEnd: null,
};
const onboarded = { step: 'done', completed: true, legalAccepted: true, soundOk: true };

/**
 * Local storage as a returning, signed-in user left it, before any page script runs: onboarding done and, in
 * browser mode, the account, the theme and `extra` (keys and values) unless a key is already set.
 */
export async function seedReturningUser(
  context: BrowserContext,
  theme: 'dark' | 'light',
  shellMode = false,
  extra: Record<string, unknown> = {},
): Promise<void> {
  await context.addInitScript(
    ({ onboarded, me, theme, shellMode, extra }) => {
      localStorage.setItem('orvek.onboarding', JSON.stringify(onboarded));
      if (shellMode) return;
      localStorage.setItem('orvek.mock.me', JSON.stringify(me));
      localStorage.setItem('orvek.mock.settings', JSON.stringify({ overlay: { theme } }));
      for (const [key, value] of Object.entries(extra)) {
        if (!localStorage.getItem(key)) localStorage.setItem(key, JSON.stringify(value));
      }
    },
    { onboarded, me: returningUser, theme, shellMode, extra },
  );
}

/** A context whose requests to the web-font hosts are aborted (they cannot be reached here). */
export async function newContext(browser: Browser): Promise<BrowserContext> {
  const context = await browser.newContext();
  // Waits are guards against a hang, not timing checks; a loaded machine can be slow to render.
  context.setDefaultTimeout(60000);
  await context.route(/^https:\/\/fonts\.(googleapis|gstatic)\.com\//, (route) => route.abort());
  return context;
}

export async function openPage(context: BrowserContext, url: string, options: OpenOptions = {}): Promise<OpenedPage> {
  const page = await context.newPage();
  if (options.viewport) await page.setViewportSize(options.viewport);
  const log: PageLog = { violations: [], errors: [] };
  page.on('pageerror', (e) => log.errors.push(e.message));
  await page.addInitScript(recordViolations);
  if (options.shell) {
    await page.addInitScript(installFakeShell, { label: options.shell.label, answers: options.shell.answers ?? {} });
  }
  await page.goto(url, { waitUntil: 'load' });
  return {
    page,
    log,
    violations: () => page.evaluate(() => (window as unknown as { __violations: PageLog['violations'] }).__violations),
  };
}

/** The calls a page in simulated shell mode has made so far. */
export function shellCalls(page: Page): Promise<Array<{ cmd: string; args: unknown }>> {
  return page.evaluate(() => (window as unknown as { __shellCalls: Array<{ cmd: string; args: unknown }> }).__shellCalls);
}

/** Sets the answer of one command of a page in simulated shell mode. */
export function setShellAnswer(page: Page, cmd: string, answer: unknown): Promise<void> {
  return page.evaluate(
    ([c, a]) => {
      (window as unknown as { __shellAnswers: Record<string, unknown> }).__shellAnswers[c as string] = a;
    },
    [cmd, answer] as const,
  );
}

/** Fires the fake shell's move notification of a page's window (physical pixels). */
export function moveWindow(page: Page, x: number, y: number): Promise<void> {
  return page.evaluate(
    ([px, py]) => (window as unknown as { __shellMoved(p: { x: number; y: number }): void }).__shellMoved({ x: px, y: py }),
    [x, y] as const,
  );
}

/** Drops files with these paths on a page's window in simulated shell mode, as the shell reports a drop. */
export function dropFiles(page: Page, paths: string[]): Promise<void> {
  return page.evaluate((p) => (window as unknown as { __shellDrop(p: string[]): void }).__shellDrop(p), paths);
}

/** Delivers a core event to a page in simulated shell mode, as the shell does. */
export function dispatchEvent(page: Page, event: string, payload: unknown): Promise<void> {
  return page.evaluate(
    ([e, p]) => (window as unknown as { __ORVEK__: { _dispatch(e: string, p: unknown): void } }).__ORVEK__._dispatch(e as string, p),
    [event, payload] as const,
  );
}

/**
 * Where tests save their screenshots for people to look at: ORVEK_PAGES_OUT (ctest sets it to a folder in
 * the build tree), else a folder under the system's temporary folder. Made when first asked for.
 */
export function screenshotDir(): string {
  const dir = process.env.ORVEK_PAGES_OUT || join(tmpdir(), 'orvek-pages-out');
  mkdirSync(dir, { recursive: true });
  return dir;
}

/**
 * What every page-test file shares: the two page servers and one browser for the file, a fresh context per test.
 * `server` serves the pages the program embeds; `browserServer` the browser-mode build, with the mock backend.
 */
export interface PageTestEnvironment {
  readonly server: PageServer;
  readonly browserServer: PageServer;
  readonly browser: Browser;
  readonly context: BrowserContext;
}

/** Registers the file's hooks and gives the server, browser and current context to the tests. */
export function usePageTestEnvironment(): PageTestEnvironment {
  let server: PageServer | undefined;
  let browserServer: PageServer | undefined;
  let browser: Browser | undefined;
  let context: BrowserContext | undefined;
  beforeAll(async () => {
    server = await startPageServer();
    browserServer = await startPageServer('ORVEK_BROWSER_PAGE_SERVER');
    browser = await launchBrowser();
  });
  afterAll(async () => {
    await browser?.close();
    await server?.stop();
    await browserServer?.stop();
  });
  beforeEach(async () => {
    context = await newContext(browser!);
  });
  afterEach(async () => {
    await context?.close();
  });
  return {
    get server() { return server!; },
    get browserServer() { return browserServer!; },
    get browser() { return browser!; },
    get context() { return context!; },
  };
}
