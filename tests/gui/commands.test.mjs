// The application's commands answer a page of the real application under Xvfb: one round trip per group of
// commands (history, presets and their documents, meeting start with permissions and devices, sign-in and the
// account, own provider keys), against the fake service and a private PulseAudio daemon.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { runAsync } from './harness.mjs';
import { startAppSession } from './session.mjs';

let app;
let session;

before(async () => {
  session = await startAppSession();
  ({ app } = session);
});

after(async () => {
  if (session) await session.stop();
});

const invoke = (cmd, args = {}) =>
  runAsync(app.driver, 'return await window.__ORVEK__.invoke(args[0], args[1])', cmd, args);

test('sign-in, the account and a problem report', async () => {
  assert.deepEqual(await invoke('get_me'), { ok: true, v: null });
  assert.deepEqual(await invoke('auth_providers'), { ok: true, v: { google: false, apple: false } });
  assert.deepEqual(await invoke('auth_request_code', { email: ' ann@example.org ' }), { ok: true, v: null });
  // The fake service's account is the e-mail that signed in.
  const me = { email: 'ann@example.org', plan: 'pro', minutesUsed: 12, minutesLimit: 600, periodEnd: null };
  assert.deepEqual(await invoke('auth_verify', { email: 'ann@example.org', code: ' 123456 ' }), { ok: true, v: me });
  assert.deepEqual(await invoke('get_me'), { ok: true, v: me });
  const sent = await invoke('support_send', { report: 'The overlay stayed empty.' });
  assert.equal(sent.ok, true, JSON.stringify(sent));
  assert.equal(sent.v.rateLimited, false);
  assert.ok(sent.v.id, JSON.stringify(sent.v));
});

test('history', async () => {
  assert.deepEqual(await invoke('history_list', { limit: 20 }), { ok: true, v: [] });
  assert.deepEqual(await invoke('history_get', { id: 'nope' }), { ok: true, v: null });
  assert.deepEqual(await invoke('history_search', { q: 'price' }), { ok: true, v: [] });
  assert.deepEqual(await invoke('history_export', { id: 'nope', format: 'txt' }), { ok: false, e: 'meeting not found' });
  const bad = await invoke('history_list', { limit: 2.5 });
  assert.equal(bad.ok, false);
  assert.match(bad.e, /^invalid args `limit` for command `history_list`: /);
});

test('presets and their documents', async () => {
  assert.deepEqual(await invoke('presets_list'), { ok: true, v: [] });
  const files = await invoke('files_list', { presetId: 'p1' });
  assert.equal(files.ok, false);
  assert.match(files.e, /^GET \/presets\/p1\/files: http 404: /);
});

test('meeting start, permissions and devices', async () => {
  assert.deepEqual(await invoke('permissions_status'), { ok: true, v: { microphone: 'granted', systemAudio: 'granted' } });
  const devices = await invoke('list_audio_devices');
  assert.equal(devices.ok, true, JSON.stringify(devices));
  // Key order is the core's (checked by the C++ tests); WebDriver hands objects back without it.
  assert.deepEqual(Object.keys(devices.v).sort(), ['inputs', 'outputs']);
  const input = devices.v.inputs.find((d) => d.default);
  assert.ok(input, JSON.stringify(devices.v));
  assert.deepEqual(Object.keys(input).sort(), ['default', 'id', 'isDefault', 'name']);
  assert.equal(input.isDefault, true);
  assert.ok(devices.v.outputs.some((d) => d.isDefault), JSON.stringify(devices.v));
  assert.deepEqual(await invoke('start_session', { sourceLang: 'en' }), {
    ok: false,
    e: 'invalid args `targetLang` for command `start_session`: command start_session missing required key targetLang',
  });
});

test('own provider keys', async () => {
  assert.deepEqual(await invoke('byok_list'), { ok: true, v: [] });
  assert.deepEqual(await invoke('byok_set_key', { provider: 'OpenAI', key: 'sk' }), { ok: false, e: 'unknown provider OpenAI' });
  assert.deepEqual(await invoke('byok_set_key', { provider: 'openai', key: '   ' }), { ok: false, e: 'the key is empty' });
  assert.deepEqual(await invoke('byok_delete_key', { provider: 'groq' }), { ok: true, v: null });
});
