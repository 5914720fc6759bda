// The scripted demo meeting: a list of core events with their times, played by the overlay's demo mode
// (to its own window) and by the browser-mode backend (as a fake meeting to every window).

export interface TimelineEntry {
  at: number;
  name: string;
  payload: unknown;
}

interface ScriptedUtterance {
  id: string;
  channel: 'speaker' | 'mic';
  text: string;
  translation: string;
  /** The suggested answer to a question: English target text and its Russian rendering. */
  suggestion?: { target: string; native: string };
}

const script: readonly ScriptedUtterance[] = [
  {
    id: 'u1',
    channel: 'speaker',
    text: "What is your monthly burn right now, and how does it change after the round?",
    translation: 'Какие у вас сейчас ежемесячные расходы и как они изменятся после раунда?',
    suggestion: {
      target:
        'About 180k a month today. After the round it grows to 260k, mostly for four engineering hires, which still leaves us 22 months of runway.',
      native:
        'Сейчас около 180 тыс. в месяц. После раунда — 260 тыс., в основном на четырёх инженеров; запаса хватит на 22 месяца.',
    },
  },
  {
    id: 'u2',
    channel: 'mic',
    text: 'Right now we spend about 180 thousand a month, and 260 after we close.',
    translation: 'Сейчас мы тратим около 180 тысяч в месяц, а после закрытия — 260.',
  },
  {
    id: 'u3',
    channel: 'speaker',
    text: 'Who else is in the round so far?',
    translation: 'Кто ещё участвует в раунде на данный момент?',
    suggestion: {
      target: 'Northwind Ventures has soft-committed 1.5M, and two angels from our seed round will follow on.',
      native: 'Northwind Ventures предварительно подтвердил 1,5 млн, и два бизнес-ангела из посевного раунда вложатся снова.',
    },
  },
  {
    id: 'u4',
    channel: 'speaker',
    text: "Great. Let's talk about your go-to-market plan for next year.",
    translation: 'Отлично. Давайте поговорим о вашем плане выхода на рынок на следующий год.',
  },
];

const providerTimeout = 'The primary provider timed out after 8 s; the answer came from the fall-back model.';

/** Builds the timeline from `start` ms; `failures` adds the reconnect, quota and error scenes. */
export function buildDemoTimeline(start = 0, failures = false): TimelineEntry[] {
  const entries: TimelineEntry[] = [];
  let t = start;
  const at = (time: number, name: string, payload: unknown) => entries.push({ at: time, name, payload });
  const after = (d: number, name: string, payload: unknown) => {
    t += d;
    at(t, name, payload);
  };

  after(0, 'state', { state: 'connecting' });
  after(600, 'state', { state: 'listening' });

  script.forEach((u, i) => {
    const words = u.text.split(' ');
    const w0 = t + 400;
    words.forEach((_, k) =>
      at(w0 + 110 * k, 'transcript', {
        utteranceId: u.id,
        channel: u.channel,
        text: words.slice(0, k + 1).join(' '),
        lang: 'en',
        isFinal: k === words.length - 1,
      }),
    );
    t = w0 + 110 * words.length;

    const chars = [...u.translation];
    const half = Math.ceil(chars.length / 2);
    after(350, 'translation', { utteranceId: u.id, text: chars.slice(0, half).join(''), isFinal: false });
    after(250, 'translation', { utteranceId: u.id, text: u.translation, isFinal: true });
    after(0, 'latency', { totalMs: 900 + 150 * i, sttMs: 380, translateMs: 520 + 150 * i });

    if (u.suggestion) {
      const id = `s${i + 1}`;
      after(200, 'suggestion', { id, utteranceId: u.id, chunkTarget: '', chunkNative: '', done: false });
      const target = [...u.suggestion.target];
      const c0 = t + 700;
      target.forEach((ch, j) =>
        at(c0 + 16 * j, 'suggestion', { id, utteranceId: u.id, chunkTarget: ch, chunkNative: '', done: false }),
      );
      t = c0 + 16 * target.length;
      after(150, 'suggestion', {
        id,
        utteranceId: u.id,
        chunkTarget: '',
        chunkNative: u.suggestion.native,
        done: true,
      });
      after(0, 'latency', { totalMs: 1400 + 100 * i, sttMs: 380, translateMs: 520, suggestMs: 900 });
    }
    t += 1200;

    if (failures && i === 1) {
      after(300, 'state', { state: 'reconnecting' });
      after(2200, 'state', { state: 'listening' });
    }
    if (failures && i === 2) {
      after(300, 'quota', { minutesLeft: 8, warn: true });
      after(1800, 'error', { code: 'provider_error', message: providerTimeout, retryable: true });
    }
  });

  if (failures) {
    after(2500, 'quota', { minutesLeft: 0, warn: true, over: true });
    after(100, 'error', { code: 'quota_exceeded', message: 'Minutes are over', retryable: false });
    after(100, 'state', { state: 'stopped' });
  }
  // A stable sort keeps entries of equal time in the order they were added.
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
