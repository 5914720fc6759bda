// Drives the floor measurement of app_footprint: starts webkit_floor (argv[2]) with its mode (argv[3]) under a
// private Xvfb through xvfb-run (argv[4]), waits until its pages have settled, measures it and its WebKit
// processes for 15 s (processes.mjs) and prints the measure as one JSON object.
import { spawn } from 'node:child_process';
import { measure } from './processes.mjs';

const [floor, mode, xvfbRun] = process.argv.slice(2);
const proc = spawn(xvfbRun, ['-a', '-s', '-screen 0 1280x800x24 -nolisten tcp', floor, mode], {
  stdio: ['ignore', 'pipe', 'inherit'],
  detached: true,
});
const ended = new Promise((resolve) => proc.on('exit', resolve));
try {
  // The program prints its process id once its pages have settled.
  const pid = await new Promise((resolve, reject) => {
    let out = '';
    proc.stdout.on('data', (c) => {
      out += c;
      const m = /ready (\d+)\n/.exec(out);
      if (m) resolve(Number(m[1]));
    });
    ended.then(() => reject(new Error(`webkit_floor ended before it was ready: ${out}`)));
  });
  process.stdout.write(`${JSON.stringify(await measure(pid, { seconds: 15 }))}\n`);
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
