// Drives the footprint measurement of app_footprint: the real application (ORVEK_BINARY) signed in against the
// end-to-end fake service, first idle on its home screen (main window shown, overlays hidden), then in a meeting
// of a conversation played at real time for about a minute. Measures the application's process and every WebKit
// process under it (processes.mjs) and prints one JSON object:
//   {idle: <measure> + {settledAfterSeconds}, meeting: <measure> + {segments, audioFrames}}
import { measure, sleep } from './processes.mjs';
import { appLog, appProcess, segmentsOf, startListening, startMeeting, until } from '../../tests/e2e/meeting.mjs';

// Seconds on the home screen before the idle measure starts.
const idleSettleSeconds = 40;

const m = await startMeeting({ turns: 4 });
try {
  const proc = appProcess(m.app);
  if (!proc) throw new Error('the application process was not found');
  // Idle: signed in, on the home screen, once the start-up work is done (the pages loaded and settled, the first
  // update check 15 s after the main page opened, the web process's memory scan and full garbage collection some
  // 30 s after its pages loaded): a settled window, as an application left running spends it.
  await sleep(idleSettleSeconds * 1000);
  const idle = await measure(proc.pid, { seconds: 15 });
  idle.settledAfterSeconds = idleSettleSeconds;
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
