// Drives the floor measurement of app_footprint: starts webkit_floor (argv[2]) with its mode (argv[3]) under a
// private Xvfb through xvfb-run (argv[4]), waits until its main page has settled and measures it and its WebKit
// processes for 15 s with the main window alone (as the application is idle), then has it show the other two
// windows and, once they have settled, measures 15 s more with all three (as in a meeting), through
// processes.mjs. Prints one JSON object: {main: <measure>, all: <measure>}.
import { spawn } from 'node:child_process';
import { measure } from './processes.mjs';

const [floor, mode, xvfbRun] = process.argv.slice(2);
const proc = spawn(xvfbRun, ['-a', '-s', '-screen 0 1280x800x24 -nolisten tcp', floor, mode], {
  stdio: ['pipe', 'pipe', 'inherit'],
  detached: true,
});
const ended = new Promise((resolve) => proc.on('exit', resolve));
let out = '';
proc.stdout.on('data', (c) => (out += c));
// Resolves with the match of `pattern` in what the program printed, or fails when it ends first.
const printed = (pattern) =>
  new Promise((resolve, reject) => {
    const look = () => {
      const m = pattern.exec(out);
      if (m) {
        proc.stdout.off('data', look);
        resolve(m);
      }
    };
    proc.stdout.on('data', look);
    look();
    ended.then(() => reject(new Error(`webkit_floor ended (${pattern} not printed): ${out}`)));
  });
try {
  const pid = Number((await printed(/ready (\d+)\n/))[1]);
  // A web process that ends makes the program exit, which fails the measure (its root ends).
  const main = await measure(pid, { seconds: 15 });
  proc.stdin.write('show\n');
  await printed(/shown\n/);
  const all = await measure(pid, { seconds: 15 });
  process.stdout.write(`${JSON.stringify({ main, all })}\n`);
} catch (e) {
  process.stderr.write(`${e.stack}\n`);
  process.exitCode = 1;
} finally {
  // xvfb-run, its X server and the program are one process group.
  try {
    process.kill(-proc.pid, 'SIGTERM');
  } catch {
    // already gone
  }
  await ended;
}
