// Measures a process and all its descendants (WebKit's helper processes) from /proc while they run.
//
// For each process: the proportional set size (PSS: each shared page split between the processes that map it, so
// the libraries every WebKit process maps count once over the lot), its private memory (pages no other process
// maps), its resident size (RSS: shared pages counted in full), all as means of one sample a second in MB, and its
// CPU time per second of wall time in percent of one core. The totals add the processes up; only the PSS and
// CPU totals are honest sums, the RSS total counts shared libraries once per process.
//
// PSS and private memory depend on the rest of the machine: a library page that no other process maps counts in
// full to the one process that maps it (and as private). With other WebKit programs running (a colleague's tests,
// another WebKitGTK application) WebKit's libraries are shared with them and the figures come out lower; the
// measure says how many such processes there were (`otherWebKitProcesses`).
import { execFileSync } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';

const ticksPerSecond = Number(execFileSync('getconf', ['CLK_TCK']).toString());

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function stat(pid) {
  const text = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const name = text.slice(text.indexOf('(') + 1, text.lastIndexOf(')'));
  const f = text.slice(text.lastIndexOf(')') + 2).split(' ');
  // After the name: state(0) ppid(1) … utime(11) stime(12).
  return { pid: Number(pid), name, ppid: Number(f[1]), cpu: (Number(f[11]) + Number(f[12])) / ticksPerSecond };
}

// kB figures of /proc/PID/smaps_rollup.
function memory(pid) {
  const kb = {};
  for (const line of readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').split('\n')) {
    const m = /^(\w+):\s+(\d+) kB/.exec(line);
    if (m) kb[m[1]] = Number(m[2]);
  }
  return { pss: kb.Pss ?? 0, priv: (kb.Private_Clean ?? 0) + (kb.Private_Dirty ?? 0), rss: kb.Rss ?? 0 };
}

// The root and its descendants now, each with its CPU seconds so far and its memory; processes that end while
// they are read are left out.
export function snapshot(root) {
  const all = [];
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      all.push(stat(d));
    } catch {
      // ended
    }
  }
  const tree = new Set([root]);
  for (let grew = true; grew; ) {
    grew = false;
    for (const p of all) {
      if (!tree.has(p.pid) && tree.has(p.ppid)) {
        tree.add(p.pid);
        grew = true;
      }
    }
  }
  const out = [];
  for (const p of all) {
    if (!tree.has(p.pid)) continue;
    try {
      out.push({ ...p, ...memory(p.pid) });
    } catch {
      // ended
    }
  }
  return out;
}

const round = (x) => Math.round(x * 100) / 100;

// Processes outside `tree` that map WebKitGTK's library.
function otherWebKitProcesses(tree) {
  let n = 0;
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d) || tree.has(Number(d))) continue;
    try {
      if (readFileSync(`/proc/${d}/maps`, 'utf8').includes('libwebkit2gtk')) n += 1;
    } catch {
      // ended, or not ours to read
    }
  }
  return n;
}

// The WebKit web processes in a snapshot, by process id.
const webProcesses = (list) => list.filter((p) => p.name.startsWith('WebKitWebProc')).map((p) => p.pid);

// Samples the tree of `root` every second for `seconds` (or until `done` resolves) and sums up:
//   { seconds, processes: [{ name, pid, pssMb, privateMb, rssMb, cpuPct }], total: { pssMb, privateMb, rssMb,
//     cpuPct, count }, otherWebKitProcesses }
// The root comes first, then its descendants in the order they started. Fails when the root ends, and when it has
// no web process at the start or one of those ends during the measure: a page crashed, and a measure without its
// web process is no measure of the program.
export async function measure(root, { seconds, done } = {}) {
  const initial = snapshot(root);
  const first = new Map(initial.map((p) => [p.pid, p]));
  if (!first.has(root)) throw new Error(`process ${root} is not running`);
  const web = webProcesses(initial);
  if (web.length === 0) throw new Error(`process ${root} has no WebKit web process: it crashed or never started`);
  const start = Date.now();
  const sums = new Map();
  let finished = false;
  done?.then(() => (finished = true));
  let last = [];
  while (!finished && (!seconds || Date.now() - start < seconds * 1000)) {
    await sleep(1000);
    last = snapshot(root);
    if (!last.some((p) => p.pid === root)) throw new Error(`process ${root} has ended`);
    const now = webProcesses(last);
    const gone = web.filter((pid) => !now.includes(pid));
    if (gone.length > 0) throw new Error(`the web process ${gone.join(', ')} of process ${root} ended during the measure`);
    for (const p of last) {
      const s = sums.get(p.pid) ?? { n: 0, pss: 0, priv: 0, rss: 0 };
      s.n += 1;
      s.pss += p.pss;
      s.priv += p.priv;
      s.rss += p.rss;
      sums.set(p.pid, s);
    }
  }
  const wall = (Date.now() - start) / 1000;
  const processes = last
    .map((p) => {
      const s = sums.get(p.pid);
      const mb = (kb) => round(kb / s.n / 1024);
      return {
        name: p.name,
        pid: p.pid,
        pssMb: mb(s.pss),
        privateMb: mb(s.priv),
        rssMb: mb(s.rss),
        cpuPct: round(((p.cpu - (first.get(p.pid)?.cpu ?? 0)) / wall) * 100),
      };
    })
    .sort((a, b) => (a.pid === root ? -1 : b.pid === root ? 1 : a.pid - b.pid));
  const total = { count: processes.length };
  for (const key of ['pssMb', 'privateMb', 'rssMb', 'cpuPct']) total[key] = round(processes.reduce((a, p) => a + p[key], 0));
  return { seconds: round(wall), processes, total, otherWebKitProcesses: otherWebKitProcesses(new Set(processes.map((p) => p.pid))) };
}
