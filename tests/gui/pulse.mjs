// A PulseAudio daemon of a test's own, shared by the tests that drive the real application.
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(what, probe, ms = 15000) {
  const end = Date.now() + ms;
  for (;;) {
    const got = await probe().catch(() => null);
    if (got) return got;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

// A PulseAudio daemon of the test's own with a sink for the call's sound and a microphone that hums.
export async function startPulse() {
  const dir = mkdtempSync(join(tmpdir(), 'orvek-gui-pulse-'));
  const socket = join(dir, 'native');
  const env = { ...process.env, XDG_RUNTIME_DIR: dir, HOME: dir, DBUS_SESSION_BUS_ADDRESS: 'disabled:', PULSE_COOKIE: join(dir, 'cookie') };
  const proc = spawn(
    'pulseaudio',
    ['-n', '--daemonize=no', '--exit-idle-time=-1', '--system=false', '--use-pid-file=false', '--realtime=false',
      '--high-priority=false', '--disallow-exit=false', '--log-target=stderr',
      '-L', `module-native-protocol-unix socket=${socket} auth-anonymous=1`],
    { env, stdio: 'ignore' },
  );
  const server = `unix:${socket}`;
  const pactl = (...args) => execFileSync('pactl', [`--server=${server}`, ...args], { env, stdio: 'pipe' }).toString();
  await until('pulseaudio', async () => {
    pactl('info');
    return true;
  });
  pactl('load-module', 'module-null-sink', 'sink_name=speakers', 'rate=48000', 'channels=2', 'sink_properties=device.description=Speakers');
  pactl('set-default-sink', 'speakers');
  pactl('load-module', 'module-sine-source', 'source_name=mic', 'rate=48000', 'frequency=440');
  pactl('set-default-source', 'mic');
  return {
    env: { PULSE_SERVER: server, PULSE_COOKIE: join(dir, 'cookie') },
    stop: async () => {
      if (proc.exitCode === null && proc.signalCode === null) {
        const ended = new Promise((r) => proc.once('exit', r));
        proc.kill('SIGTERM');
        await ended;
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
