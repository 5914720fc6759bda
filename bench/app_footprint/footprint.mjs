// Drives the footprint measurement of app_footprint: the real application (ORVEK_BINARY) signed in against the
// end-to-end fake service, first idle on its home screen, then in a meeting of a conversation played at real
// time for about a minute. Samples /proc for the application's process and, apart, for WebKit's helper
// processes (its children), and prints one JSON object:
//   {idle: {orvek: {rssMb, cpuPct}, helpers: {<name>: {rssMb, cpuPct, count}}}, meeting: {...same, seconds}}
// where cpuPct is CPU time per second of wall time in percent of one core and rssMb the mean resident size (of
// all helpers of one name together).
import { execFileSync } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import { appLog, appProcess, segmentsOf, sleep, startListening, startMeeting, until } from '../../tests/e2e/meeting.mjs';

const ticksPerSecond = Number(execFileSync('getconf', ['CLK_TCK']).toString());
const pageKb = Number(execFileSync('getconf', ['PAGESIZE']).toString()) / 1024;

function sample(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
    const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    // After the name: state(0) ppid(1) … utime(11) stime(12) … rss(21) in pages.
    return { pid: Number(pid), name, ppid: Number(f[1]), cpu: (Number(f[11]) + Number(f[12])) / ticksPerSecond, rssKb: Number(f[21]) * pageKb };
  } catch {
    return null;
  }
}

const processes = () => readdirSync('/proc').filter((d) => /^\d+$/.test(d)).map(sample).filter(Boolean);

// The application and its helpers, each with CPU seconds so far and resident size now.
function snapshot(pid) {
  const all = processes();
  return { orvek: all.find((p) => p.pid === pid), helpers: all.filter((p) => p.ppid === pid) };
}

// Samples every second for `seconds` (or until `done` resolves), and sums up.
async function measure(pid, { seconds, done }) {
  const first = snapshot(pid);
  const start = Date.now();
  const rss = { orvek: [], helpers: {} };
  let finished = false;
  done?.then(() => (finished = true));
  let last = first;
  while (!finished && (!seconds || Date.now() - start < seconds * 1000)) {
    await sleep(1000);
    last = snapshot(pid);
    if (!last.orvek) throw new Error(`the application (${pid}) has ended`);
    rss.orvek.push(last.orvek.rssKb);
    const sums = {};
    for (const h of last.helpers) sums[h.name] = (sums[h.name] ?? 0) + h.rssKb;
    for (const [name, kb] of Object.entries(sums)) (rss.helpers[name] ??= []).push(kb);
  }
  const wall = (Date.now() - start) / 1000;
  const mean = (xs) => xs.reduce((a, b) => a + b, 0) / Math.max(xs.length, 1) / 1024;
  const helpers = {};
  for (const h of last.helpers) {
    const before = first.helpers.find((p) => p.pid === h.pid)?.cpu ?? 0;
    const entry = (helpers[h.name] ??= { count: 0, cpuPct: 0, rssMb: 0, peakRssMb: 0 });
    entry.count += 1;
    entry.cpuPct += ((h.cpu - before) / wall) * 100;
    entry.rssMb = mean(rss.helpers[h.name] ?? []); // all helpers of that name together
    entry.peakRssMb = Math.max(...(rss.helpers[h.name] ?? [0])) / 1024;
  }
  return {
    seconds: wall,
    orvek: {
      cpuPct: ((last.orvek.cpu - first.orvek.cpu) / wall) * 100,
      rssMb: mean(rss.orvek),
      peakRssMb: Math.max(...rss.orvek) / 1024,
    },
    helpers,
  };
}

const m = await startMeeting({ turns: 4 });
try {
  const proc = appProcess(m.app);
  if (!proc) throw new Error('the application process was not found');
  // Idle: signed in, on the home screen, after the pages have settled.
  await sleep(5000);
  const idle = await measure(proc.pid, { seconds: 15 });
  await startListening(m);
  const playing = Promise.all([m.pulse.play(m.talk.other, 'speakers'), m.pulse.play(m.talk.me, 'mic_feed')]);
  const meeting = await measure(proc.pid, { done: playing });
  await until('the last segments', async () => segmentsOf(await m.fake.stats(), 2).length >= 8, 30000);
  const stats = await m.fake.stats();
  meeting.segments = stats.segments.length;
  meeting.audioFrames = stats.audio.length;
  process.stdout.write(`${JSON.stringify({ idle, meeting })}\n`);
} catch (e) {
  process.stderr.write(`${e.stack}\n${appLog(m.app)}\n`);
  process.exitCode = 1;
} finally {
  await m.stop();
}
