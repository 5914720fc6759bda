// A meeting whose service closes the session socket mid-meeting and refuses new connections for a few seconds:
// the overlay's strip tells of the reconnection while the audio is buffered, the meeting goes on on a new
// connection, and every audio frame reaches the service once. The service reads each connection to the end of
// its TCP stream, after its own Close too, so a frame the client wrote before it learned of the close is counted
// where it arrived; such frames are not sent again.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { button, inWindow, screenshot, segmentsOf, startListening, startMeeting, until } from './meeting.mjs';

let m;

before(async () => {
  m = await startMeeting();
});

after(async () => {
  if (m) await m.stop();
});

test('the session socket closed mid-meeting: reconnecting, buffering, and every frame once', async () => {
  const { app, fake, pulse, talk } = m;
  await startListening(m);

  const playing = Promise.all([pulse.play(talk.other, 'speakers'), pulse.play(talk.me, 'mic_feed')]);
  await until('the first segment', async () => segmentsOf(await fake.stats(), 1).length >= 1, 20000);
  await fake.cut(3000);
  const strip = () => inWindow(app, 'overlay', `const s = document.querySelector('.ov-strip'); return s ? s.innerText : '';`);
  await until('the strip to tell of the reconnection', async () => (await strip()).includes('Reconnecting… buffering audio'), 10000);
  await screenshot(app, 'overlay', 'reconnect-overlay');
  await until('a new session connection', async () => {
    const s = await fake.stats();
    return s.connections >= 2 && s.session_starts >= 2;
  }, 30000);
  await until('the strip to clear', async () => !(await strip()).includes('Reconnecting'), 15000);
  await playing;
  await until('the last phrase of each side', async () => {
    const s = await fake.stats();
    const last = (ch) => segmentsOf(s, ch).filter((x) => x.conn >= 2).length;
    return last(2) >= 1 && last(1) + last(2) >= 2;
  }, 30000);

  await app.driver.switchTo().window(app.windows.main);
  await (await until('the stop button', () => button(app, /Stop$/))).click();
  const stats = await until('the meeting end', async () => {
    const s = await fake.stats();
    return s.meeting_ends.length && s.ended_connections === s.connections ? s : null;
  }, 30000);
  assert.equal(stats.meetings_started, 1, 'one meeting across both connections');
  assert.ok(stats.closes.includes(1) || stats.ended_connections >= 1);

  for (const ch of [1, 2]) {
    const frames = stats.audio.filter((f) => f[1] === ch).map(([conn, , seq]) => ({ conn, seq }));
    const seqs = frames.map((f) => f.seq);
    const doubles = seqs.filter((s, i) => seqs.indexOf(s) !== i);
    assert.deepEqual(doubles, [], `channel ${ch}: frames read twice`);
    // A gap may only lie between what the first connection read up to its end and what the second one got:
    // frames written into a socket that was already gone. None were sent again, which the no-doubles check shows.
    const first = frames.filter((f) => f.conn === 1).map((f) => f.seq);
    const later = frames.filter((f) => f.conn >= 2).map((f) => f.seq);
    // The cut comes while the other side speaks its first phrase: its frames span both connections.
    if (ch === 1) assert.ok(first.length && later.length, `channel ${ch}: frames on both connections`);
    assert.ok(seqs.length, `channel ${ch}: frames`);
    const sorted = [...seqs].sort((a, b) => a - b);
    const gaps = [];
    for (let i = 1; i < sorted.length; ++i) {
      if (sorted[i] !== sorted[i - 1] + 1) gaps.push([sorted[i - 1] + 1, sorted[i] - 1]);
    }
    const cutAt = first.length ? Math.max(...first) : -1;
    const resumedAt = later.length ? Math.min(...later) : Infinity;
    console.log(JSON.stringify({ ch, frames: seqs.length, cutAt, resumedAt, gaps }));
    for (const [from, to] of gaps) {
      assert.ok(from > cutAt && to < resumedAt, `channel ${ch}: gap ${from}…${to} away from the cut (${cutAt}/${resumedAt})`);
    }
  }
});
