// A PulseAudio daemon of a test's own, shared by the tests that drive the real application.
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { until } from './harness.mjs';

// The default devices: a sink "speakers" for the call's sound and a microphone "mic" that hums.
function humming(pactl) {
  pactl('load-module', 'module-null-sink', 'sink_name=speakers', 'rate=48000', 'channels=2', 'sink_properties=device.description=Speakers');
  pactl('set-default-sink', 'speakers');
  pactl('load-module', 'module-sine-source', 'source_name=mic', 'rate=48000', 'frequency=440');
  pactl('set-default-source', 'mic');
}

// A PulseAudio daemon of the test's own; `devices(pactl)` loads its sinks and sources.
export async function startPulse({ devices = humming } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'orvek-pulse-'));
  const socket = join(dir, 'native');
  // The daemon makes the cookie PULSE_COOKIE names (a client that finds none makes one under XDG_CONFIG_HOME,
  // the user's) and keeps any state in its own folder.
  const env = {
    ...process.env,
    XDG_RUNTIME_DIR: dir,
    XDG_CONFIG_HOME: dir,
    HOME: dir,
    DBUS_SESSION_BUS_ADDRESS: 'disabled:',
    PULSE_COOKIE: join(dir, 'cookie'),
  };
  const proc = spawn(
    'pulseaudio',
    ['-n', '--daemonize=no', '--exit-idle-time=-1', '--system=false', '--use-pid-file=false', '--realtime=false',
      '--high-priority=false', '--disallow-exit=false', '--log-target=stderr',
      '-L', `module-native-protocol-unix socket=${socket} auth-anonymous=1 auth-cookie=${join(dir, 'cookie')}`],
    { env, stdio: 'ignore' },
  );
  const server = `unix:${socket}`;
  const pactl = (...args) => execFileSync('pactl', [`--server=${server}`, ...args], { env, stdio: 'pipe' }).toString();
  await until('pulseaudio', async () => {
    pactl('info');
    return true;
  });
  devices(pactl);
  return {
    env: { PULSE_SERVER: server, PULSE_COOKIE: join(dir, 'cookie') },
    pactl,
    /** Plays a file into a sink; resolves when it has been played. */
    play: (file, sink) =>
      new Promise((resolve, reject) => {
        const p = spawn('paplay', [`--server=${server}`, `--device=${sink}`, file], { env, stdio: 'ignore' });
        p.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`paplay ${file}: ${code}`))));
      }),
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
