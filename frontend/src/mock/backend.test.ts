import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { settingsDefaults } from '../lib/defaults';
import { timelineEnd, buildDemoTimeline } from '../demo/timeline';
import { MockBackend, getMockBackend, mockKeys, mockSignInCode, resetMockBackend } from './backend';

let mocks: MockBackend[] = [];
function newMock(): MockBackend {
  const m = new MockBackend();
  mocks.push(m);
  return m;
}

/** Invokes a command and lets the mock's answer delay pass. */
async function call(m: MockBackend, cmd: string, args?: Record<string, unknown>): Promise<unknown> {
  const p = m.invoke(cmd, args);
  p.catch(() => undefined);
  await vi.advanceTimersByTimeAsync(cmd.startsWith('auth_') ? 500 : 60);
  return p;
}

function record(m: MockBackend, ...names: string[]) {
  const seen: Array<[string, unknown]> = [];
  for (const n of names) m.listen(n, (p) => seen.push([n, p]));
  return seen;
}

beforeEach(() => {
  localStorage.clear();
  vi.useFakeTimers();
  window.history.replaceState({}, '', '/');
});
afterEach(() => {
  for (const m of mocks) m.close();
  mocks = [];
  resetMockBackend();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('stored state', () => {
  it.each([
    ['absent', null],
    ['unreadable', '{not json'],
    ['of the wrong shape', '"text"'],
  ])('%s entries give the defaults', async (_name, text) => {
    if (text !== null) for (const key of Object.values(mockKeys)) localStorage.setItem(key, text);
    const m = newMock();
    expect(await call(m, 'get_me')).toBeNull();
    expect(await call(m, 'presets_list')).toEqual([]);
    expect(await call(m, 'permissions_status')).toEqual({ microphone: 'granted', systemAudio: 'denied' });
    expect(await call(m, 'get_settings')).toEqual(settingsDefaults);
  });

  it('settings, features and presets live under their keys and are shared by the pages', async () => {
    const a = newMock();
    const seen = record(a, 'features', 'overlay_settings');
    const features = await call(a, 'set_feature', { name: 'recording', on: false });
    expect(features).toEqual({ transcript: true, translation: true, prompter: true, prompterAuto: true, recording: false });
    const settings = { ...settingsDefaults, callDetection: 'off' };
    await call(a, 'set_settings', { settings });
    expect(seen).toEqual([
      ['features', features],
      ['overlay_settings', settingsDefaults.overlay],
    ]);
    const saved = (await call(a, 'presets_save', { preset: { id: '', name: 'Board' } })) as { id: string };
    expect(saved.id).toMatch(/^p-[0-9a-z]+$/);
    const b = newMock();
    expect(await call(b, 'get_settings')).toEqual(settings);
    expect(await call(b, 'presets_list')).toEqual([saved]);
    expect(JSON.parse(localStorage.getItem('orvek.mock.presets')!)).toEqual([saved]);
  });

  it('permissions turn granted after the settings page or the request', async () => {
    const m = newMock();
    await call(m, 'open_permission_settings', { kind: 'system_audio' });
    // 4000 ms after the answer; asking takes 60 ms of its own.
    await vi.advanceTimersByTimeAsync(3870);
    expect(await call(m, 'permissions_status')).toEqual({ microphone: 'granted', systemAudio: 'denied' });
    await vi.advanceTimersByTimeAsync(70);
    expect(await call(m, 'permissions_status')).toEqual({ microphone: 'granted', systemAudio: 'granted' });
  });
});

describe('sign-in', () => {
  it('accepts the requested or the fixed code and stores the account; another code is refused after 500 ms', async () => {
    const m = newMock();
    vi.spyOn(console, 'info').mockImplementation(() => undefined);
    await call(m, 'auth_request_code', { email: 'ann@example.com' });
    const refused = m.invoke('auth_verify', { email: 'ann@example.com', code: '000000' });
    refused.catch(() => undefined);
    await vi.advanceTimersByTimeAsync(499);
    let settled = false;
    refused.then(
      () => (settled = true),
      () => (settled = true),
    );
    await Promise.resolve();
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    await expect(refused).rejects.toBe('invalid_code');
    const me = (await call(m, 'auth_verify', { email: 'ann@example.com', code: mockSignInCode })) as Record<string, unknown>;
    expect(me).toMatchObject({ email: 'ann@example.com', plan: 'free', minutesUsed: 0, minutesLimit: 40 });
    expect(Date.parse(me.periodEnd as string) - Date.now()).toBe(30 * 24 * 3600 * 1000);
    expect(await call(m, 'get_me')).toEqual(me);
    await call(m, 'auth_logout');
    expect(localStorage.getItem('orvek.mock.me')).toBeNull();
    expect(await call(m, 'get_me')).toBeNull();
  });
});

describe('history', () => {
  it('lists newest first, pages by cursor, searches trimmed and in any case', async () => {
    const m = newMock();
    const all = (await call(m, 'history_list')) as Array<{ id: string; startedAt: string }>;
    expect(all.map((x) => x.id)).toEqual(['mock-1', 'mock-2', 'mock-3']);
    expect(all[0]).not.toHaveProperty('utterances');
    expect(all[0].startedAt).toMatch(/\+00:00$/);
    const after2 = (await call(m, 'history_list', { cursor: all[1].startedAt })) as Array<{ id: string }>;
    expect(after2.map((x) => x.id)).toEqual(['mock-3']);
    const lower = await call(m, 'history_search', { q: 'runway' });
    expect(await call(m, 'history_search', { q: '  RUNWAY ' })).toEqual(lower);
    expect(lower).toHaveLength(1);
    expect(await call(m, 'history_search', { q: '   ' })).toEqual([]);
  });

  it('exports as markdown and text; a missing meeting is "meeting not found"', async () => {
    const m = newMock();
    const md = (await call(m, 'history_export', { id: 'mock-1', format: 'md' })) as string;
    expect(md.split('\n').slice(0, 6)).toEqual([
      expect.stringMatching(/^# Meeting /),
      '',
      '- Duration: 18 min 5 s',
      '- Languages: en → ru',
      '- Preset: Investor call',
      '',
    ]);
    expect(md).toContain('**You [00:04]:** Twenty-two months at the planned burn.');
    expect(md).toContain('> Двадцать два месяца');
    expect(md).toMatch(/\n- About twenty-two months.* {2}\(Около/);
    const txt = (await call(m, 'history_export', { id: 'mock-2', format: 'txt', translation: false })) as string;
    expect(txt.split('\n')).toEqual([
      expect.stringMatching(/^Meeting .* \(28 min 40 s, auto -> ru\)$/),
      '',
      'TRANSCRIPT',
      '[00:00] You: Let me share my screen and show the dashboard.',
      '[00:04] Them: Does it integrate with our CRM?',
    ]);
    await expect(call(m, 'history_export', { id: 'gone', format: 'md' })).rejects.toBe('meeting not found');
  });
});

describe('other answers', () => {
  it('refuses commands it does not have, history_name_speaker included', async () => {
    const m = newMock();
    await expect(call(m, 'history_name_speaker', { meetingId: 'mock-1', speaker: 'S1', name: 'A' })).rejects.toBe(
      'unknown command history_name_speaker',
    );
    await expect(call(m, 'install_update')).rejects.toBe('no update available');
  });

  it('rate-limits the sixth problem report of a page', async () => {
    const m = newMock();
    for (let i = 1; i <= 5; i++) expect(await call(m, 'support_send', { report: 'x' })).toEqual({ id: `tkt_${i}`, rateLimited: false });
    expect(await call(m, 'support_send', { report: 'x' })).toEqual({ id: '', rateLimited: true });
  });

  it('keys: empty refused, list sorted by provider', async () => {
    const m = newMock();
    await expect(call(m, 'byok_set_key', { provider: 'x', key: '   ' })).rejects.toBe('the key is empty');
    await call(m, 'byok_set_key', { provider: 'openai', key: ' sk-abcdef ' });
    await call(m, 'byok_set_key', { provider: 'deepgram', key: 'dg-1234' });
    expect(((await call(m, 'byok_list')) as Array<{ provider: string; hint: string }>).map((k) => [k.provider, k.hint])).toEqual([
      ['deepgram', '1234'],
      ['openai', 'cdef'],
    ]);
  });

  it('documents: samples on first use, uploads turn ready after 6 s', async () => {
    const m = newMock();
    const first = (await call(m, 'files_list', { presetId: 'p1' })) as Array<{ id: string; status: string }>;
    expect(first.map((f) => [f.id, f.status])).toEqual([
      ['f-ready', 'ready'],
      ['f-processing', 'processing'],
      ['f-failed', 'failed'],
    ]);
    const up = (await call(m, 'files_upload', { presetId: 'p1', path: 'C:\\docs\\Plan.DOCX' })) as Record<string, unknown>;
    expect(up).toMatchObject({ filename: 'Plan.DOCX', status: 'processing' });
    expect(up.mime).toBe('application/vnd.openxmlformats-officedocument.wordprocessingml.document');
    await vi.advanceTimersByTimeAsync(6000);
    const later = (await call(m, 'files_list', { presetId: 'p1' })) as Array<{ status: string }>;
    expect(later.map((f) => f.status)).toEqual(['ready', 'ready', 'failed', 'ready']);
  });

  it('models: a downloaded model reports done at once; another downloads in 20 steps of 150 ms', async () => {
    const m = newMock();
    const seen = record(m, 'model_download');
    await call(m, 'models_download', { id: 'small-q5_1' });
    expect(seen).toEqual([['model_download', { id: 'small-q5_1', receivedBytes: 190085487, totalBytes: 190085487, done: true }]]);
    seen.length = 0;
    await call(m, 'models_download', { id: 'large-v3-turbo-q5_0' });
    await vi.advanceTimersByTimeAsync(3000);
    expect(seen).toHaveLength(20);
    expect(seen.at(-1)![1]).toEqual({ id: 'large-v3-turbo-q5_0', receivedBytes: 574041195, totalBytes: 574041195, done: true });
    await call(m, 'settings_noop').catch(() => undefined);
    expect(await call(m, 'stt_status')).toMatchObject({ mode: 'auto', effective: 'local', reason: 'auto_capable' });
  });
});

describe('the fake meeting', () => {
  it('plays the timeline to every listener, moves levels and the quota, and stops with a summary', async () => {
    const m = newMock();
    const seen = record(m, 'state', 'transcript', 'suggestion', 'quota', 'summary');
    const levels: Array<{ speaker: number; mic: number }> = [];
    m.listen('levels', (p) => levels.push(p as { speaker: number; mic: number }));
    await call(m, 'start_session', { targetLang: 'ru' });
    await vi.advanceTimersByTimeAsync(timelineEnd(buildDemoTimeline()));
    expect(m.state).toBe('listening');
    expect(seen.filter(([n]) => n === 'transcript').length).toBeGreaterThan(0);
    const suggestions = buildDemoTimeline().filter((e) => e.name === 'suggestion');
    expect(m.lastSuggestion?.id).toBe((suggestions.at(-1)!.payload as { id: string }).id);
    expect(m.lastSuggestion?.native).not.toBe('');
    expect(levels.some((l) => l.speaker >= 0.25)).toBe(true);
    await vi.advanceTimersByTimeAsync(60000);
    expect(seen.filter(([n]) => n === 'quota').at(-1)![1]).toEqual({ minutesLeft: 39, warn: false, over: false });
    seen.length = 0;
    await call(m, 'stop_session');
    expect(seen).toEqual([['state', { state: 'stopped' }]]);
    await vi.advanceTimersByTimeAsync(2500);
    expect(seen.at(-1)).toEqual(['summary', { meetingId: 'mock-1', summary: expect.stringMatching(/^Goal:.*\nAgreed:.*\nOpen:/) }]);
    const first = (await call(m, 'history_get', { id: 'mock-1' })) as { firstLine: string };
    expect(first.firstLine).toMatch(/^Goal:/);
    levels.length = 0;
    await vi.advanceTimersByTimeAsync(1000);
    expect(levels).toEqual([]);
  });

  it('stop while idle emits nothing and schedules no summary', async () => {
    const m = newMock();
    const seen = record(m, 'state', 'summary');
    await call(m, 'stop_session');
    await vi.advanceTimersByTimeAsync(5000);
    expect(seen).toEqual([]);
  });

  it('streams a manual suggestion by characters, then the native text and the latency', async () => {
    const m = newMock();
    const seen = record(m, 'suggestion', 'latency');
    await call(m, 'request_suggestion', { hint: 'pricing' });
    const target = 'Sure — on that point: pricing. Happy to walk you through the details right after this.';
    await vi.advanceTimersByTimeAsync(500 + 14 * target.length + 100);
    const chunks = seen.filter(([n]) => n === 'suggestion').map(([, p]) => p as { chunkTarget: string; done: boolean });
    expect(chunks[0]).toMatchObject({ chunkTarget: '', done: false });
    expect(chunks.map((c) => c.chunkTarget).join('')).toBe(target);
    expect(chunks.at(-1)).toMatchObject({ done: true, chunkNative: expect.stringContaining('pricing') });
    expect(seen.at(-1)).toEqual(['latency', { totalMs: 1100, suggestMs: 900 }]);
    const id = m.lastSuggestion!.id;
    await call(m, 'regenerate', { id, mode: 'longer' });
    await vi.advanceTimersByTimeAsync(5000);
    expect(m.lastSuggestion).toMatchObject({ id, target: expect.stringMatching(/^Sure — on that point: pricing\..* one-page summary/) });
  });
});

describe('page switches and the console handle', () => {
  it('"calldetect" emits call_detected 1500 ms after creation; the mock is window.__orvekMock', async () => {
    window.history.replaceState({}, '', '/?demo&calldetect');
    const m = getMockBackend();
    expect(window.__orvekMock).toBe(m);
    const seen = record(m, 'call_detected');
    await vi.advanceTimersByTimeAsync(1499);
    expect(seen).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(seen).toEqual([['call_detected', { app: 'Zoom', bundleId: 'us.zoom.xos' }]]);
    m.callDetected('Slack', 'com.slack');
    expect(seen.at(-1)).toEqual(['call_detected', { app: 'Slack', bundleId: 'com.slack' }]);
  });

  it('"offline" makes get_me answer offline even when signed in', async () => {
    localStorage.setItem('orvek.mock.me', JSON.stringify({ email: 'a@b.c' }));
    window.history.replaceState({}, '', '/?x=offline');
    expect(await call(newMock(), 'get_me')).toEqual({ offline: true });
  });
});

describe('relay between pages', () => {
  it('emits reach the other page once; local emits and relayed events go no further', async () => {
    vi.useRealTimers();
    const a = newMock();
    const b = newMock();
    const c = newMock();
    const atB = record(b, 'state');
    const atA = record(a, 'state');
    a.emit('state', { state: 'listening' });
    a.emitLocal('state', { state: 'paused' });
    await new Promise((r) => setTimeout(r, 50));
    expect(atA).toEqual([
      ['state', { state: 'listening' }],
      ['state', { state: 'paused' }],
    ]);
    expect(atB).toEqual([['state', { state: 'listening' }]]);
    expect(b.state).toBe('listening');
    expect(c.state).toBe('listening');
  });
});
