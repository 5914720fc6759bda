// The installed program: run_installed.sh installs this build tree into a temporary folder, names the installed
// program in ORVEK_BINARY (which the harness starts) and hides the build's deps folder from everything this test
// starts. The program runs a meeting on the Silero model with the ONNX Runtime library it installed beside
// itself, and never falls back to the energy detector.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, realpathSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { appLog, appProcess, startListening, startMeeting } from '../e2e/meeting.mjs';

const prefix = realpathSync(dirname(dirname(process.env.ORVEK_BINARY)));
const library = join(prefix, 'lib', 'orvek', 'libonnxruntime.so.1');
let m;

after(async () => {
  if (m) await m.stop();
});

test('the installed tree holds the program, the runtime library and its licence', () => {
  for (const f of ['bin/orvek', 'lib/orvek/libonnxruntime.so.1', 'lib/orvek/LICENSE.onnxruntime']) {
    assert.ok(existsSync(join(prefix, f)), f);
  }
  assert.match(readFileSync(join(prefix, 'lib/orvek/LICENSE.onnxruntime'), 'utf8'), /MIT License/);
  // What makes the rest worth anything: the build's copy of the library is out of reach.
  assert.equal(existsSync(join(process.env.ORVEK_DEPS_DIR, 'libonnxruntime.so.1')), false, 'the deps folder is hidden');
});

test('a meeting of the installed program runs on the Silero model with the installed library', async () => {
  m = await startMeeting();
  await startListening(m);
  const log = appLog(m.app, 400);
  assert.doesNotMatch(log, /silero unavailable/, log);
  const app = appProcess(m.app);
  assert.ok(app, 'the running program');
  const loaded = [...new Set(readFileSync(`/proc/${app.pid}/maps`, 'utf8').split('\n')
    .filter((l) => l.includes('libonnxruntime')).map((l) => l.slice(l.indexOf('/'))))];
  assert.deepEqual(loaded, [library]);
});
