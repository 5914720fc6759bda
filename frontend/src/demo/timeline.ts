// The scripted demo meeting: a list of core events with their times, played by the overlay's demo mode
// (to its own window) and by the browser-mode backend (as a fake meeting to every window).
//
// `buildDemoTimeline` here is a short stand-in conversation; the overlay page's full scripted conversation
// replaces it in this module, and every player picks it up from here.

export interface TimelineEntry {
  at: number;
  name: string;
  payload: unknown;
}

/** Builds the timeline from `start` ms; `failures` adds the reconnect, quota and error scenes. */
export function buildDemoTimeline(start = 0, failures = false): TimelineEntry[] {
  const entries: TimelineEntry[] = [];
  let t = start;
  const after = (d: number, name: string, payload: unknown) => {
    t += d;
    entries.push({ at: t, name, payload });
  };
  after(0, 'state', { state: 'connecting' });
  after(600, 'state', { state: 'listening' });
  const words = 'What is your monthly burn right now?'.split(' ');
  const w0 = t + 400;
  words.forEach((_, k) =>
    entries.push({
      at: w0 + 110 * k,
      name: 'transcript',
      payload: {
        utteranceId: 'u1',
        channel: 'speaker',
        text: words.slice(0, k + 1).join(' '),
        lang: 'en',
        isFinal: k === words.length - 1,
        speaker: '',
      },
    }),
  );
  t = w0 + 110 * words.length;
  after(350, 'translation', { utteranceId: 'u1', text: 'Какие у вас сейчас', isFinal: false });
  after(250, 'translation', { utteranceId: 'u1', text: 'Какие у вас сейчас ежемесячные расходы?', isFinal: true });
  after(0, 'latency', { totalMs: 900, sttMs: 380, translateMs: 520 });
  after(200, 'suggestion', { id: 's1', utteranceId: 'u1', chunkTarget: '', chunkNative: '', done: false });
  const target = 'About 180k a month today; it grows to 260k after the round, mostly hiring.';
  const c0 = t + 700;
  [...target].forEach((ch, j) =>
    entries.push({
      at: c0 + 16 * j,
      name: 'suggestion',
      payload: { id: 's1', utteranceId: 'u1', chunkTarget: ch, chunkNative: '', done: false },
    }),
  );
  t = c0 + 16 * target.length;
  after(150, 'suggestion', {
    id: 's1',
    utteranceId: 'u1',
    chunkTarget: '',
    chunkNative: 'Сейчас около 180 тыс. в месяц; после раунда — 260 тыс., в основном на найм.',
    done: true,
  });
  after(0, 'latency', { totalMs: 1400, sttMs: 380, translateMs: 520, suggestMs: 900 });
  t += 1200;
  if (failures) {
    after(2500, 'quota', { minutesLeft: 0, warn: true, over: true });
    after(100, 'error', { code: 'quota_exceeded', message: 'Minutes are over', retryable: false });
    after(100, 'state', { state: 'stopped' });
  }
  return entries.sort((a, b) => a.at - b.at);
}

/** The time of the last entry; 0 for an empty list. */
export function timelineEnd(entries: readonly TimelineEntry[]): number {
  return entries.reduce((end, e) => Math.max(end, e.at), 0);
}

/** Starts one timer per entry; the returned function cancels those not yet delivered. */
export function playTimeline(
  entries: readonly TimelineEntry[],
  deliver: (name: string, payload: unknown) => void,
): () => void {
  const timers = entries.map((e) => setTimeout(() => deliver(e.name, e.payload), e.at));
  return () => timers.forEach(clearTimeout);
}
