import { afterEach, describe, expect, it } from 'vitest';
import { loadInShell } from '../test/fakePageApi';
import { bannerAction, bannerText } from './bannerRules';
import { translate } from '../i18n';
import { applySessionEvent, sessionInitial, withPageSession, type SessionState } from './sessionStore';

afterEach(() => {
  delete window.__ORVEK__;
});

const ctx = { now: 1000, languages: { source: 'en', target: 'ru' } };
type Step = [string, unknown];
const run = (steps: Step[], from: SessionState = sessionInitial) =>
  steps.reduce((s, [name, payload], i) => applySessionEvent(s, name, payload, { ...ctx, now: ctx.now + i }), from);
const started = withPageSession(sessionInitial, { presetId: 'p1', presetName: 'Sales', sourceLang: '', targetLang: 'de' }, 500);
const tr = (utteranceId: string, text: string, isFinal = false, channel = 'speaker') => [
  'transcript',
  { utteranceId, channel, text, lang: 'en', isFinal, speaker: null },
] as Step;
const sug = (id: string, chunkTarget: string, done: boolean, chunkNative = '') =>
  ['suggestion', { id, utteranceId: 'u1', chunkTarget, chunkNative, done }] as Step;

describe('session store events', () => {
  it.each<[string, Step[], SessionState, (s: SessionState) => unknown, unknown]>([
    ['a meeting from the tray opens a page session with the settings languages', [['state', { state: 'listening' }]], sessionInitial,
      (s) => [s.engine, s.current?.sourceLang, s.current?.targetLang, s.current?.startedAt, s.current?.presetId], ['listening', 'en', 'ru', 1000, undefined]],
    ['connecting keeps the page session the start opened', [['state', { state: 'connecting' }], ['state', { state: 'listening' }]], started,
      (s) => [s.engine, s.current?.id, s.current?.presetName], ['listening', 'sess-500', 'Sales']],
    ['reconnecting and paused keep the session', [['state', { state: 'reconnecting' }], ['state', { state: 'paused' }]], started,
      (s) => [s.engine, s.current?.id], ['paused', 'sess-500']],
    ['stopped ends the page session and zeroes the levels', [['levels', { speaker: 0.5, mic: 0.2 }], ['state', { state: 'stopped' }]], started,
      (s) => [s.engine, s.current, s.levels], ['stopped', null, { speaker: 0, mic: 0 }]],
    ['error:audio_lost ends the page session', [['state', { state: 'error:audio_lost' }]], started,
      (s) => [s.engine, s.current], ['error:audio_lost', null]],
    ['lines after the stop are dropped, levels latency and quota are taken', [['state', { state: 'stopped' }], tr('u1', 'late'),
      ['latency', { totalMs: 900 }], ['quota', { minutesLeft: 3, warn: true, over: false }], ['levels', { speaker: 0.1, mic: 0 }]], started,
      (s) => [s.current, s.latency?.totalMs, s.quota?.minutesLeft, s.levels.speaker], [null, 900, 3, 0.1]],
    ['a fragment then its final replace the text in place', [tr('u1', 'Hel'), tr('u2', 'Me', false, 'mic'), tr('u1', 'Hello', true)], started,
      (s) => s.current?.utterances.map((u) => [u.id, u.original, u.final, u.channel, u.at]), [['u1', 'Hello', true, 'speaker', 1000], ['u2', 'Me', false, 'mic', 1001]]],
    ['a final with empty text removes the line; unknown ids change nothing', [tr('u1', 'x'), tr('u1', '', true), tr('u9', '', true)], started,
      (s) => s.current?.utterances.length, 0],
    ['a translation before its line is lost', [['translation', { utteranceId: 'u1', text: 'early', isFinal: true }], tr('u1', 'hi'),
      ['translation', { utteranceId: 'u1', text: 'привет', isFinal: false }]], started,
      (s) => [s.current?.utterances[0].translation, s.current?.utterances[0].translationFinal], ['привет', false]],
    ['suggestion chunks accumulate to one done answer', [sug('s1', 'Hel', false), sug('s1', 'lo', false), sug('s1', '', true, 'Привет')], started,
      (s) => s.current?.suggestions.map((x) => [x.id, x.target, x.native, x.done]), [['s1', 'Hello', 'Привет', true]]],
    ['a regeneration keeping its id starts afresh as the newest', [sug('s1', 'Long answer', true), sug('s2', 'Other', true), sug('s1', 'Short', false), sug('s1', '', true)], started,
      (s) => s.current?.suggestions.map((x) => [x.id, x.target, x.done]), [['s2', 'Other', true], ['s1', 'Short', true]]],
    ['overlay-only errors are dropped, others replace the last error', [['error', { code: 'call_silent', message: 'quiet', retryable: false }],
      ['error', { code: 'translate_failed', message: 'x', retryable: true }], ['error', { code: 'suggest_failed', message: 'x' }], ['error', { code: 'audio_restarted' }]], started,
      (s) => s.lastError, { code: 'call_silent', message: 'quiet', retryable: false }],
  ])('%s', (_name, steps, from, pick, expected) => {
    expect(pick(run(steps, from))).toEqual(expected);
  });

  it('caps the lines at 500 and the suggestions at 100, dropping the oldest', () => {
    const steps: Step[] = [];
    for (let i = 0; i <= 500; i++) steps.push(tr(`u${i}`, `line ${i}`, true));
    for (let i = 0; i <= 100; i++) steps.push(sug(`s${i}`, 'a', true));
    const s = run(steps, started);
    expect(s.current?.utterances.length).toBe(500);
    expect(s.current?.utterances[0].id).toBe('u1');
    expect(s.current?.suggestions.length).toBe(100);
    expect(s.current?.suggestions[0].id).toBe('s1');
  });

  it('a new page session clears the error and latency and remembers its start', () => {
    const s = run([['error', { code: 'stt_failed', message: '', retryable: true }], ['latency', { totalMs: 3000 }]], started);
    const again = withPageSession(s, { sourceLang: 'en', targetLang: 'ru' }, 2000);
    expect([again.lastError, again.latency, again.lastStart, again.current?.id]).toEqual([
      null, null, { sourceLang: 'en', targetLang: 'ru' }, 'sess-2000',
    ]);
  });
});

describe('error banner', () => {
  const err = (code: string, retryable = false, message = '') => ({ code, message, retryable });
  it.each<[string, boolean, boolean, string, string]>([
    ['quota_exceeded', false, true, 'upgrade', translate('errors.codes.quota_exceeded')],
    ['byok_key_missing', false, false, 'byok', translate('errors.codes.byok_key_missing')],
    ['byok_key_required', false, false, 'byok', translate('errors.codes.byok_key_missing')],
    ['mic_silent', false, true, 'microphone', translate('errors.codes.mic_silent')],
    ['meeting_ended', false, true, 'none', 'This session has ended on the server. Start a new one.'],
    ['meeting_ended', false, false, 'retry', 'This session has ended on the server. Start a new one.'],
    ['session_unauthorized', false, false, 'retry', translate('errors.codes.session_unauthorized')],
    ['provider_error', true, false, 'retry', 'Something went wrong: provider down'],
    ['provider_error', true, true, 'none', 'Something went wrong: provider down'],
    ['provider_error', false, false, 'none', 'Something went wrong: provider down'],
  ])('%s retryable=%s active=%s → %s', (code, retryable, active, action, text) => {
    const e = err(code, retryable, code === 'provider_error' ? 'provider down' : '');
    expect(bannerAction(e, active)).toBe(action);
    expect(bannerText(translate, e)).toBe(text);
  });

  it('says meetings are not being saved, with the cause the core gave, and offers no new start', async () => {
    const e = err('history_unavailable', false, 'Meetings are not being saved: database or disk is full');
    expect(bannerAction(e, true)).toBe('none');
    expect(bannerAction(e, false)).toBe('none');
    expect(bannerText(translate, e)).toBe('Meetings are not being saved: database or disk is full');
    const i18n = await import('../i18n');
    i18n.setLocale('ru');
    try {
      expect(bannerText(i18n.translate, e)).toBe('Встречи не сохраняются: database or disk is full');
    } finally {
      i18n.setLocale('en');
    }
  });

  it('shows the code when the message is empty, and call_silent with the generic text', () => {
    expect(bannerText(translate, err('provider_error', true))).toBe('Something went wrong: provider_error');
    expect(bannerText(translate, err('call_silent', false, 'five minutes'))).toBe('Something went wrong: five minutes');
  });
});

describe('starting from the page', () => {
  async function shell(startAnswer: (args: Record<string, unknown>) => unknown) {
    const { api } = await loadInShell();
    api.answers.set('start_session', startAnswer);
    api.answers.set('get_settings', () => ({ languages: { source: '', target: 'de' } }));
    const store = await import('./sessionStore');
    const settings = await import('../lib/settings');
    await settings.loadSettings();
    store.startSessionEvents();
    return { api, store };
  }

  it('sends the start parameters and keeps the session the core reports', async () => {
    const { api, store } = await shell(() => {
      api.dispatch('state', { state: 'connecting' });
      api.dispatch('transcript', { utteranceId: 'u1', channel: 'mic', text: 'early', lang: 'en', isFinal: false });
      return null;
    });
    await store.startMeeting({ presetId: 'p1', presetName: 'Sales', sourceLang: '', targetLang: 'de' });
    expect(api.calls.filter((c) => c.cmd === 'start_session').map((c) => c.args)).toEqual([{ presetId: 'p1', targetLang: 'de' }]);
    const s = store.sessionStore.get();
    expect([s.engine, s.current?.presetName, s.current?.utterances.length]).toEqual(['connecting', 'Sales', 1]);
  });

  it('a refused start leaves no page session behind', async () => {
    const { store } = await shell(() => {
      throw 'already running';
    });
    await expect(store.startMeeting({ sourceLang: 'en', targetLang: 'ru' })).rejects.toBe('already running');
    expect([store.sessionStore.get().current, store.sessionStore.get().engine]).toEqual([null, 'idle']);
  });

  it('a refused start after the core reported a meeting keeps it', async () => {
    const { api, store } = await shell(() => {
      api.dispatch('state', { state: 'listening' });
      throw 'late refusal';
    });
    await expect(store.startMeeting({ sourceLang: 'en', targetLang: 'ru' })).rejects.toBe('late refusal');
    expect(store.sessionStore.get().current).not.toBeNull();
  });

  it('retry uses the last start, or the settings languages, and a refusal restores the error', async () => {
    const { api, store } = await shell(() => {
      throw 'busy: sound test in progress';
    });
    api.dispatch('error', { code: 'meeting_ended', message: '', retryable: false });
    await expect(store.retrySession()).rejects.toBe('busy: sound test in progress');
    expect(api.calls.filter((c) => c.cmd === 'start_session').map((c) => c.args)).toEqual([{ targetLang: 'de' }]);
    expect(store.sessionStore.get().lastError?.code).toBe('meeting_ended');
    expect(store.sessionStore.get().current).toBeNull();

    api.answers.set('start_session', () => null);
    store.beginPageSession({ presetId: 'p2', presetName: 'P', sourceLang: 'fr', targetLang: 'en' });
    store.endPageSession();
    await store.retrySession();
    expect(api.calls.filter((c) => c.cmd === 'start_session').at(-1)?.args).toEqual({ presetId: 'p2', targetLang: 'en', sourceLang: 'fr' });
    expect(store.sessionStore.get().lastError).toBeNull();
  });

  it('changes the languages of a running meeting: core, then settings, then the page session', async () => {
    const { api, store } = await shell(() => null);
    api.answers.set('set_session_languages', () => null);
    api.answers.set('set_settings', () => null);
    store.beginPageSession({ sourceLang: 'en', targetLang: 'ru' });
    await store.changeSessionLanguages('en', 'ru');
    const cmds = api.calls.filter((c) => ['set_session_languages', 'set_settings'].includes(c.cmd));
    expect(cmds[0].args).toEqual({ targetLang: 'en', sourceLang: 'ru' });
    expect((cmds[1].args?.settings as { languages: unknown }).languages).toMatchObject({ source: 'ru', target: 'en' });
    expect([store.sessionStore.get().current?.sourceLang, store.sessionStore.get().current?.targetLang]).toEqual(['ru', 'en']);
  });

  it('stop closes the page session even when the core refuses; pause and resume pass a refusal on', async () => {
    const { api, store } = await shell(() => null);
    store.beginPageSession({ sourceLang: 'en', targetLang: 'ru' });
    api.answers.set('stop_session', () => {
      throw 'not running';
    });
    await store.stopMeeting();
    expect(store.sessionStore.get().current).toBeNull();
    api.answers.set('pause_session', () => null);
    await store.pauseMeeting();
    api.answers.set('resume_session', () => {
      throw 'not paused';
    });
    await expect(store.resumeMeeting()).rejects.toBe('not paused');
    expect(api.calls.map((c) => c.cmd).filter((c) => c.endsWith('_session'))).toEqual([
      'stop_session',
      'pause_session',
      'resume_session',
    ]);
  });

  it('subscribes once, however often it is started', async () => {
    const { api, store } = await shell(() => null);
    store.startSessionEvents();
    expect(api.listenerCount('state')).toBe(1);
  });
});
