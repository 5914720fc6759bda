import { describe, expect, it } from 'vitest';
import {
  initialOverlayState,
  overlayReducer,
  upsertUtterance,
  type OverlayAction,
  type OverlayState,
  type Utterance,
} from './state';

type Ev = [name: string, payload: unknown];
const ev = ([name, payload]: Ev): OverlayAction => ({ type: 'event', name, payload });
const run = (events: Ev[], from: OverlayState = initialOverlayState) => events.map(ev).reduce(overlayReducer, from);

const tr = (id: string, text: string, isFinal = false, extra: object = {}): Ev => [
  'transcript',
  { utteranceId: id, channel: 'speaker', text, lang: 'en', isFinal, ...extra },
];
const sg = (id: string, chunkTarget: string, done = false, chunkNative = ''): Ev => [
  'suggestion',
  { id, utteranceId: 'u1', chunkTarget, chunkNative, done },
];

describe('transcript and translation events', () => {
  const cases: Array<[string, Ev[], Array<Partial<Utterance>>]> = [
    ['a partial then its final merge in place', [tr('u1', 'Hel'), tr('u2', 'x'), tr('u1', 'Hello', true)], [
      { id: 'u1', original: 'Hello', final: true },
      { id: 'u2', original: 'x', final: false },
    ]],
    ['the mic channel and the speaker label are kept', [tr('u1', 'hi', false, { channel: 'mic', speaker: 'B' })], [
      { id: 'u1', channel: 'mic', speaker: 'B' },
    ]],
    ['a final empty text removes a held utterance', [tr('u1', 'a'), tr('u2', 'b'), tr('u1', '', true)], [{ id: 'u2' }]],
    ['a final empty text for an unknown id changes nothing', [tr('u1', 'a'), tr('u9', '', true)], [{ id: 'u1' }]],
    ['a partial empty text is kept as an utterance', [tr('u1', '')], [{ id: 'u1', original: '' }]],
    ['a translation lands on its utterance', [tr('u1', 'a', true), ['translation', { utteranceId: 'u1', text: 'а' }]], [
      { id: 'u1', translation: 'а' },
    ]],
    ['a translation for an unknown utterance does nothing', [tr('u1', 'a'), ['translation', { utteranceId: 'u2', text: 'б' }]], [
      { id: 'u1', original: 'a' },
    ]],
    ['a later transcript keeps the translation', [tr('u1', 'a'), ['translation', { utteranceId: 'u1', text: 'а' }], tr('u1', 'ab')], [
      { id: 'u1', original: 'ab', translation: 'а' },
    ]],
    ['payloads without an id or not objects are ignored', [['transcript', { text: 'x' }], ['transcript', null], ['state', 'x']], []],
  ];
  it.each(cases)('%s', (_name, events, expected) => {
    const got = run(events).utterances;
    expect(got).toHaveLength(expected.length);
    expected.forEach((e, i) => expect(got[i]).toMatchObject(e));
  });

  it('holds the last 50: the 51st drops the oldest, and a translation for the dropped one does nothing', () => {
    const events: Ev[] = Array.from({ length: 51 }, (_, i) => tr(`u${i}`, `line ${i}`, true));
    const s = run([...events, ['translation', { utteranceId: 'u0', text: 'gone' }]]);
    expect(s.utterances).toHaveLength(50);
    expect(s.utterances[0].id).toBe('u1');
    expect(s.utterances.at(-1)!.id).toBe('u50');
    expect(s.utterances.some((u) => u.translation)).toBe(false);
    // An update of a held utterance keeps the list's length and order.
    const list = upsertUtterance(s.utterances, { ...s.utterances[3], original: 'changed' });
    expect(list.map((u) => u.id)).toEqual(s.utterances.map((u) => u.id));
    expect(list[3].original).toBe('changed');
  });
});

describe('suggestion events', () => {
  const cases: Array<[string, Ev[], { id: string; target: string; native: string; done: boolean } | null]> = [
    ['chunks add up under one id', [sg('s1', ''), sg('s1', 'Hel'), sg('s1', 'lo'), sg('s1', '', true, 'Привет')], {
      id: 's1', target: 'Hello', native: 'Привет', done: true,
    }],
    ['a new id replaces the shown suggestion at once', [sg('s1', 'Old'), sg('s2', 'New')], {
      id: 's2', target: 'New', native: '', done: false,
    }],
    // A regeneration that keeps its id starts afresh once the earlier answer was done.
    ['the same id streaming again after done starts afresh', [sg('s1', 'Hel'), sg('s1', 'lo'), sg('s1', '', true), sg('s1', 'Hi'), sg('s1', '', true)], {
      id: 's1', target: 'Hi', native: '', done: true,
    }],
    ['a done event alone after done adds to the answer', [sg('s1', 'Hi', true), sg('s1', '!', true)], {
      id: 's1', target: 'Hi!', native: '', done: true,
    }],
    ['a suggestion without an id is ignored', [['suggestion', { chunkTarget: 'x', done: false }]], null],
  ];
  it.each(cases)('%s', (_name, events, expected) => {
    const s = run(events).suggestion;
    if (expected === null) expect(s).toBeNull();
    else expect(s).toMatchObject(expected);
  });

  it('a pinned copy keeps its text while the shown suggestion moves on; only the pinned one survives a new id', () => {
    let s = run([sg('s1', 'First')]);
    s = overlayReducer(s, { type: 'pin' });
    s = run([sg('s1', ' more'), sg('s2', 'Second')], s);
    expect(s.pinned).toMatchObject({ id: 's1', target: 'First' });
    expect(s.suggestion).toMatchObject({ id: 's2', target: 'Second' });
    s = overlayReducer(s, { type: 'unpin' });
    expect(s.pinned).toBeNull();
    expect(overlayReducer(initialOverlayState, { type: 'pin' }).pinned).toBeNull();
  });
});

describe('a new session', () => {
  // The service numbers each meeting's utterances afresh: the second meeting's "u1" is not the first one's.
  const first: Ev[] = [
    ['state', { state: 'connecting' }],
    ['state', { state: 'listening' }],
    tr('u1', 'How much is the budget?', true),
    ['translation', { utteranceId: 'u1', text: 'Каков бюджет?' }],
    tr('u2', 'About two hundred.', true, { channel: 'mic' }),
    sg('s1', 'Say it is 180k.', true),
    ['error', { code: 'stt_stalled', message: '' }],
  ];

  it('is a new page: no line, suggestion, pinned answer or strip of the last meeting is left', () => {
    let s = run(first);
    s = overlayReducer(s, { type: 'pin' });
    s = run([['state', { state: 'stopped' }], ['state', { state: 'connecting' }]], s);
    expect(s).toEqual({ ...initialOverlayState, engine: 'connecting' });
    s = run([['state', { state: 'listening' }], tr('u1', 'Shall we start?')], s);
    expect(s.utterances).toEqual([{ id: 'u1', channel: 'speaker', original: 'Shall we start?', final: false, speaker: '' }]);
  });

  it('lines that arrive after the stop do not reach the next meeting either', () => {
    const s = run([...first, ['state', { state: 'stopped' }], tr('u3', 'late', true), ['state', { state: 'connecting' }]]);
    expect(s.utterances).toEqual([]);
  });
});

describe('the status strip', () => {
  const st = (state: string): Ev => ['state', { state }];
  const cases: Array<[string, Ev[], OverlayState['strip'], string?]> = [
    ['reconnecting sets the strip', [st('listening'), st('reconnecting')], { kind: 'reconnecting' }, 'reconnecting'],
    ['listening after reconnecting clears it', [st('reconnecting'), st('listening')], null, 'listening'],
    ['listening after reconnecting leaves a quota strip', [['quota', { minutesLeft: 5, warn: true }], st('listening')], {
      kind: 'quota_low', minutesLeft: 5,
    }],
    ['a newer status replaces the reconnecting strip', [st('reconnecting'), ['quota', { minutesLeft: 8, warn: true }], st('listening')], {
      kind: 'quota_low', minutesLeft: 8,
    }],
    ['warn without minutes shows 0', [['quota', { warn: true }]], { kind: 'quota_low', minutesLeft: 0 }],
    ['over wins over warn', [['quota', { minutesLeft: 3, warn: true, over: true }]], { kind: 'quota_over', minutesLeft: 0 }],
    ['a quiet quota clears quota_low', [['quota', { minutesLeft: 8, warn: true }], ['quota', { minutesLeft: 30 }]], null],
    ['a quiet quota leaves quota_over', [['quota', { over: true }], ['quota', { minutesLeft: 30 }]], { kind: 'quota_over', minutesLeft: 0 }],
    ['quota_exceeded is quota_over', [['error', { code: 'quota_exceeded', message: 'Minutes are over' }]], {
      kind: 'quota_over', minutesLeft: 0,
    }],
    ['another error code keeps its code and message', [['error', { code: 'provider_error', message: 'slow' }]], {
      kind: 'error', code: 'provider_error', message: 'slow',
    }],
    ['an error replaces a quota strip', [['quota', { over: true }], ['error', { code: 'audio_lost', message: '' }]], {
      kind: 'error', code: 'audio_lost', message: '',
    }],
    ['an error state does not clear an error strip', [['error', { code: 'mic_silent' }], st('error:mic')], {
      kind: 'error', code: 'mic_silent', message: '',
    }, 'error:mic'],
    ['a new session clears the strip that told of the last one ending', [
      ['error', { code: 'meeting_ended', message: '' }], st('error:meeting_ended'), st('stopped'), st('connecting'),
    ], null, 'connecting'],
    ['so does it for a microphone lost and a silent call', [
      ['error', { code: 'audio_lost', message: '' }], st('stopped'), ['error', { code: 'call_silent', message: '' }], st('connecting'),
    ], null],
    ['a new session keeps a quota strip', [['quota', { over: true }], st('stopped'), st('connecting')], {
      kind: 'quota_over', minutesLeft: 0,
    }],
  ];
  it.each(cases)('%s', (_name, events, strip, engine) => {
    const s = run(events);
    expect(s.strip).toEqual(strip);
    if (engine) expect(s.engine).toBe(engine);
  });

  it.each(['stt_stalled', 'mic_silent', 'audio_restarted', 'provider_error', 'history_unavailable'])(
    'a new session starts without the %s strip of the ended one',
    (code) => {
      const s = run([st('listening'), ['error', { code, message: 'x' }], st('stopped'), st('connecting')]);
      expect([s.strip, s.engine]).toEqual([null, 'connecting']);
    },
  );

  it('close clears any strip; the self-clearing timer clears only the status it was set for', () => {
    const restarted = run([['error', { code: 'audio_restarted', message: '' }]]);
    const status = restarted.strip!;
    expect(overlayReducer(restarted, { type: 'expireStrip', status }).strip).toBeNull();
    const replaced = run([['quota', { warn: true, minutesLeft: 2 }]], restarted);
    expect(overlayReducer(replaced, { type: 'expireStrip', status }).strip).toEqual({ kind: 'quota_low', minutesLeft: 2 });
    expect(overlayReducer(replaced, { type: 'clearStrip' }).strip).toBeNull();
  });

  it('reset returns to the initial record', () => {
    expect(overlayReducer(run([tr('u1', 'a'), sg('s1', 'b'), ['state', { state: 'listening' }]]), { type: 'reset' })).toEqual(
      initialOverlayState,
    );
  });
});
