// Browser-mode backend: in a plain browser every command and event of a page goes here. It answers the
// commands the pages use with sample data, keeps a little state in memory and in local storage, plays the
// demo timeline as a fake meeting, and relays its events to the other pages of the origin. It never
// contacts the network.
import { buildDemoTimeline, playTimeline } from '../demo/timeline';
import type { BrowserBackend } from '../lib/bridge';
import { defaultFeatures, settingsDefaults } from '../lib/defaults';
import type {
  Features,
  Me,
  MeetingDetail,
  ModelInfo,
  PermissionState,
  PermissionsStatus,
  Preset,
  PresetFile,
  ProviderKey,
  Settings,
} from '../lib/coreTypes';
import {
  audioDevices,
  diagnosticsText,
  mockSummary,
  sampleFiles,
  sampleMeetings,
  sampleModels,
  soundTestSentence,
  suggestionTexts,
} from './samples';

export type EventHandler = (payload: unknown) => void;

export const mockKeys = {
  me: 'orvek.mock.me',
  presets: 'orvek.mock.presets',
  perms: 'orvek.mock.perms',
  settings: 'orvek.mock.settings',
} as const;

/** The sign-in code the mock always accepts (the page shows it in browser mode). */
export const mockSignInCode = '246810';

export const mockChannelName = 'orvek-mock-events';

// The mock grants or denies; it never answers "unknown".
type Perm = Exclude<PermissionState, 'unknown'>;
type Perms = PermissionsStatus;

const mimeByExtension: Record<string, string> = {
  pdf: 'application/pdf',
  docx: 'application/vnd.openxmlformats-officedocument.wordprocessingml.document',
  csv: 'text/csv',
};

function readJson<T>(key: string, fallback: T, accept: (v: unknown) => boolean): T {
  try {
    const text = localStorage.getItem(key);
    if (text == null) return fallback;
    const value: unknown = JSON.parse(text);
    return accept(value) ? (value as T) : fallback;
  } catch {
    return fallback;
  }
}

function writeJson(key: string, value: unknown): void {
  try {
    localStorage.setItem(key, JSON.stringify(value));
  } catch {
    // storage unavailable: the value is not kept
  }
}

const isObject = (v: unknown) => v !== null && typeof v === 'object' && !Array.isArray(v);
const clone = <T>(v: T): T => structuredClone(v);
const base36Now = () => Date.now().toString(36);
const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

function twoDigits(n: number): string {
  return String(n).padStart(2, '0');
}

export class MockBackend {
  private readonly listeners = new Map<string, Set<EventHandler>>();
  private bc: BroadcastChannel | undefined;
  state = 'idle';
  lastSuggestion: { id: string; target: string; native: string } | undefined;
  pendingCode: string | undefined;
  interactive = false;
  minutesLeft = 40;
  meetings: MeetingDetail[];
  files = new Map<string, PresetFile[]>();
  byok: ProviderKey[] = [];
  models: ModelInfo[] = sampleModels();
  reportsSent = 0;
  private cancelSession: (() => void) | undefined;
  private levelsTimer: ReturnType<typeof setInterval> | undefined;
  private quotaTimer: ReturnType<typeof setInterval> | undefined;
  private summaryTimer: ReturnType<typeof setTimeout> | undefined;
  private readonly timers = new Set<ReturnType<typeof setTimeout>>();
  private readonly query: string;

  constructor() {
    const now = Date.now();
    this.meetings = sampleMeetings(now);
    this.query = typeof location === 'undefined' ? '' : location.search;
    if (typeof BroadcastChannel === 'function') {
      this.bc = new BroadcastChannel(mockChannelName);
      this.bc.onmessage = (e: MessageEvent) => {
        const data = e.data as { name?: unknown; payload?: unknown } | null;
        if (data && typeof data.name === 'string') this.dispatch(data.name, data.payload, false);
      };
    }
    if (this.query.includes('calldetect')) this.later(1500, () => this.callDetected());
  }

  /** Stops every timer and closes the relay (a closed page does the same). */
  close(): void {
    this.stopMeetingTimers();
    if (this.summaryTimer) clearTimeout(this.summaryTimer);
    for (const t of this.timers) clearTimeout(t);
    this.timers.clear();
    this.bc?.close();
    this.bc = undefined;
  }

  private later(ms: number, fn: () => void): ReturnType<typeof setTimeout> {
    const t = setTimeout(() => {
      this.timers.delete(t);
      fn();
    }, ms);
    this.timers.add(t);
    return t;
  }

  // Events ------------------------------------------------------------------------------------------------

  listen(event: string, handler: EventHandler): () => void {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    set.add(handler);
    return () => {
      set.delete(handler);
    };
  }

  emit(name: string, payload: unknown): void {
    this.dispatch(name, payload, true);
  }

  emitLocal(name: string, payload: unknown): void {
    this.dispatch(name, payload, false);
  }

  dispatch(name: string, payload: unknown, relay: boolean): void {
    if (name === 'state' && isObject(payload) && typeof (payload as { state?: unknown }).state === 'string') {
      this.state = (payload as { state: string }).state;
    }
    if (name === 'suggestion' && isObject(payload)) {
      const p = payload as { id?: string; chunkTarget?: string; chunkNative?: string };
      if (typeof p.id === 'string') {
        if (!this.lastSuggestion || this.lastSuggestion.id !== p.id) {
          this.lastSuggestion = { id: p.id, target: '', native: '' };
        }
        this.lastSuggestion.target += p.chunkTarget ?? '';
        this.lastSuggestion.native += p.chunkNative ?? '';
      }
    }
    for (const fn of [...(this.listeners.get(name) ?? [])]) fn(payload);
    if (relay) this.bc?.postMessage({ name, payload });
  }

  callDetected(app = 'Zoom', bundleId = 'us.zoom.xos'): void {
    this.emit('call_detected', { app, bundleId });
  }

  // Stored state ------------------------------------------------------------------------------------------

  private storedSettings(): Settings {
    return readJson<Settings>(mockKeys.settings, clone(settingsDefaults), isObject);
  }

  private storedPerms(): Perms {
    const perms = readJson<Partial<Perms>>(mockKeys.perms, {}, isObject);
    return {
      microphone: perms.microphone === 'denied' || perms.microphone === 'granted' ? perms.microphone : 'granted',
      systemAudio: perms.systemAudio === 'granted' || perms.systemAudio === 'denied' ? perms.systemAudio : 'denied',
    };
  }

  private setPerm(kind: keyof Perms, value: Perm): void {
    writeJson(mockKeys.perms, { ...this.storedPerms(), [kind]: value });
  }

  private storedPresets(): Preset[] {
    return readJson<Preset[]>(mockKeys.presets, [], Array.isArray);
  }

  private storedMe(): Me | null {
    return readJson<Me | null>(mockKeys.me, null, isObject);
  }

  private signIn(email: string): Me {
    const me: Me = {
      email,
      plan: 'free',
      minutesUsed: 0,
      minutesLimit: 40,
      periodEnd: new Date(Date.now() + 30 * 24 * 3600 * 1000).toISOString(),
    };
    writeJson(mockKeys.me, me);
    return me;
  }

  // Commands ----------------------------------------------------------------------------------------------

  async invoke(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
    await sleep(cmd.startsWith('auth_') ? 500 : 60);
    return this.answer(cmd, args ?? {});
  }

  private answer(cmd: string, a: Record<string, unknown>): unknown {
    switch (cmd) {
      case 'engine_state':
        return this.state;
      case 'start_session':
        this.startMeeting();
        return null;
      case 'stop_session':
        this.stopMeeting();
        return null;
      case 'pause_session':
        this.emit('state', { state: 'paused' });
        return null;
      case 'resume_session':
        this.emit('state', { state: 'listening' });
        return null;
      case 'request_suggestion': {
        const hint = typeof a.hint === 'string' ? a.hint : '';
        const text = hint ? suggestionTexts.manual(hint) : suggestionTexts.offer;
        this.streamSuggestion('m' + Date.now(), text.target, text.native);
        return null;
      }
      case 'regenerate': {
        const id = String(a.id ?? '');
        let text = suggestionTexts.alt;
        if (a.mode === 'shorter') text = suggestionTexts.shorter;
        else if (a.mode === 'longer') {
          const last = this.lastSuggestion?.id === id ? this.lastSuggestion : { target: '', native: '' };
          text = {
            target: last.target + suggestionTexts.longerTail.target,
            native: last.native + suggestionTexts.longerTail.native,
          };
        }
        this.streamSuggestion(id, text.target, text.native);
        return null;
      }
      case 'track_upgrade_clicked':
      case 'report_error':
        console.info('[mock] ' + cmd, a);
        return null;
      case 'open_external':
        window.open(String(a.url ?? ''), '_blank', 'noopener,noreferrer');
        return null;
      case 'set_feature': {
        const settings = this.storedSettings();
        const features: Features = {
          ...defaultFeatures,
          ...(isObject(settings.features) ? settings.features : {}),
          [String(a.name)]: a.on,
        };
        writeJson(mockKeys.settings, { ...settings, features });
        this.emit('features', features);
        return features;
      }
      case 'reset_overlay_layout':
      case 'overlay_set_regions':
      case 'set_stealth':
      case 'set_overlay_opacity':
      case 'set_session_languages':
      case 'save_overlay_bounds':
      case 'audio_test_stop':
      case 'set_input_device':
        return null;
      case 'set_overlay_interactive':
        this.interactive = Boolean(a.interactive);
        this.emit('overlay_interactive', { interactive: this.interactive });
        return null;
      case 'overlay_interactive':
        return this.interactive;
      case 'request_microphone_permission':
        this.later(800, () => this.setPerm('microphone', 'granted'));
        return null;
      case 'restart_app':
        location.reload();
        return null;
      case 'open_permission_settings':
        this.later(4000, () => this.setPerm(a.kind === 'microphone' ? 'microphone' : 'systemAudio', 'granted'));
        return null;
      case 'permissions_status':
        return this.storedPerms();
      case 'audio_test_start':
        this.later(2600, () => {
          const ok = this.storedPerms().systemAudio === 'granted';
          this.emit('audio_test', ok ? { ok, levelDb: -23, ...soundTestSentence } : { ok, levelDb: -71 });
        });
        return null;
      case 'list_audio_devices':
        return clone(audioDevices);
      case 'auth_request_code':
        this.pendingCode = mockSignInCode;
        console.info('[mock] magic code for', a.email, 'is', this.pendingCode);
        return null;
      case 'auth_verify': {
        const code = String(a.code ?? '');
        if (code !== this.pendingCode && code !== mockSignInCode) throw 'invalid_code';
        return this.signIn(String(a.email ?? ''));
      }
      case 'auth_google_available':
        return true;
      case 'auth_providers':
        return { google: true, apple: true };
      case 'auth_apple':
        return this.signIn('apple.user@privaterelay.example.com');
      case 'auth_google':
        return this.signIn('google.user@example.com');
      case 'auth_logout':
        try {
          localStorage.removeItem(mockKeys.me);
        } catch {
          // storage unavailable
        }
        return null;
      case 'get_me':
        return this.query.includes('offline') ? { offline: true } : this.storedMe();
      case 'presets_list':
        return this.storedPresets();
      case 'presets_save': {
        const preset = { ...(a.preset as Preset) };
        if (!preset.id) preset.id = 'p-' + base36Now();
        const list = this.storedPresets();
        const i = list.findIndex((p) => p.id === preset.id);
        if (i >= 0) list[i] = preset;
        else list.push(preset);
        writeJson(mockKeys.presets, list);
        return preset;
      }
      case 'presets_delete': {
        const id = String(a.id ?? '');
        writeJson(
          mockKeys.presets,
          this.storedPresets().filter((p) => p.id !== id),
        );
        this.files.delete(id);
        return null;
      }
      case 'history_list': {
        const cursor = typeof a.cursor === 'string' ? a.cursor : undefined;
        const limit = typeof a.limit === 'number' ? a.limit : 50;
        return this.meetings
          .filter((m) => cursor === undefined || m.startedAt < cursor)
          .sort((x, y) => (x.startedAt < y.startedAt ? 1 : x.startedAt > y.startedAt ? -1 : 0))
          .slice(0, limit)
          .map(({ utterances: _u, suggestions: _s, ...item }) => clone(item));
      }
      case 'history_get': {
        const m = this.meetings.find((x) => x.id === a.id);
        return m ? clone(m) : null;
      }
      case 'history_search': {
        const q = String(a.q ?? '').trim().toLowerCase();
        if (!q) return [];
        const limit = typeof a.limit === 'number' ? a.limit : 100;
        const hits = [];
        for (const m of this.meetings) {
          for (const u of m.utterances) {
            if (u.original.toLowerCase().includes(q) || u.translation.toLowerCase().includes(q)) {
              hits.push({
                meetingId: m.id,
                startedAt: m.startedAt,
                utteranceId: u.id,
                channel: u.channel,
                tStartMs: u.tStartMs,
                original: u.original,
                translation: u.translation,
              });
            }
          }
        }
        return hits.slice(0, limit);
      }
      case 'history_delete':
        this.meetings = this.meetings.filter((m) => m.id !== a.id);
        return null;
      case 'history_clear':
        this.meetings = [];
        return null;
      case 'history_export': {
        const m = this.meetings.find((x) => x.id === a.id);
        if (!m) throw 'meeting not found';
        return exportMeeting(m, a.format === 'txt' ? 'txt' : 'md', a.translation !== false);
      }
      case 'history_set_accepted':
        for (const m of this.meetings) {
          for (const s of m.suggestions) if (s.id === a.id) s.accepted = Boolean(a.accepted);
        }
        return null;
      case 'files_list':
        return clone(this.presetFiles(String(a.presetId ?? '')));
      case 'files_upload': {
        const path = String(a.path ?? '');
        const filename = path.split(/[/\\]/).pop() || path;
        const ext = filename.includes('.') ? filename.slice(filename.lastIndexOf('.') + 1).toLowerCase() : '';
        const file: PresetFile = {
          id: 'f-' + base36Now(),
          filename,
          mime: mimeByExtension[ext] ?? 'text/plain',
          size: 20000 + Math.floor(Math.random() * 900000),
          status: 'processing',
        };
        this.presetFiles(String(a.presetId ?? '')).push(file);
        this.later(6000, () => (file.status = 'ready'));
        return clone(file);
      }
      case 'files_delete': {
        const id = String(a.presetId ?? '');
        const list = this.files.get(id);
        if (list) this.files.set(id, list.filter((f) => f.id !== a.fileId));
        return null;
      }
      case 'get_settings':
        return this.storedSettings();
      case 'set_settings': {
        const settings = a.settings as Settings;
        writeJson(mockKeys.settings, settings);
        this.emit('overlay_settings', isObject(settings) ? settings.overlay ?? null : null);
        return null;
      }
      case 'byok_list':
        return clone(this.byok);
      case 'byok_set_key': {
        const key = String(a.key ?? '').trim();
        if (!key) throw 'the key is empty';
        const provider = String(a.provider ?? '');
        const entry: ProviderKey = { provider, hint: key.slice(-4), proxy: true, local: true, updatedAt: new Date().toISOString() };
        this.byok = [...this.byok.filter((k) => k.provider !== provider), entry].sort((x, y) =>
          x.provider < y.provider ? -1 : x.provider > y.provider ? 1 : 0,
        );
        return clone(entry);
      }
      case 'byok_delete_key':
        this.byok = this.byok.filter((k) => k.provider !== a.provider);
        return null;
      case 'models_status':
        return clone(this.models);
      case 'models_download':
        this.downloadModel(String(a.id ?? ''));
        return null;
      case 'models_delete':
        for (const m of this.models) if (m.id === a.id) m.downloaded = false;
        return null;
      case 'stt_status': {
        const mode = String(this.storedSettings().ai?.sttMode ?? 'auto');
        const withModel = this.models.some((m) => m.downloaded);
        const effective = (mode === 'local' || mode === 'auto') && withModel ? 'local' : 'cloud';
        const reason =
          mode === 'cloud' || (mode === 'local' && withModel) ? 'forced' : withModel ? 'auto_capable' : 'no_model';
        return { mode, effective, reason, supported: true, appleSilicon: true, ramBytes: 17179869184 };
      }
      case 'support_diagnostics':
        return diagnosticsText;
      case 'support_send':
        this.reportsSent += 1;
        return this.reportsSent >= 6
          ? { id: '', rateLimited: true }
          : { id: 'tkt_' + this.reportsSent, rateLimited: false };
      case 'check_update':
        return { available: false };
      case 'install_update':
        throw 'no update available';
      default:
        throw 'unknown command ' + cmd;
    }
  }

  private presetFiles(presetId: string): PresetFile[] {
    let list = this.files.get(presetId);
    if (!list) {
      list = sampleFiles();
      this.files.set(presetId, list);
      const processing = list.find((f) => f.status === 'processing');
      if (processing) this.later(6000, () => (processing.status = 'ready'));
    }
    return list;
  }

  // The fake meeting ---------------------------------------------------------------------------------------

  private stopMeetingTimers(): void {
    this.cancelSession?.();
    this.cancelSession = undefined;
    if (this.levelsTimer) clearInterval(this.levelsTimer);
    if (this.quotaTimer) clearInterval(this.quotaTimer);
    this.levelsTimer = this.quotaTimer = undefined;
  }

  private startMeeting(): void {
    this.stopMeeting();
    this.cancelSession = playTimeline(buildDemoTimeline(0, false), (name, payload) => this.emit(name, payload));
    let phase = 0;
    this.levelsTimer = setInterval(() => {
      phase += 0.35;
      const on = this.state === 'listening';
      this.emit('levels', {
        speaker: on ? 0.25 + 0.45 * Math.abs(Math.sin(phase)) * Math.random() : 0,
        mic: on ? 0.05 + 0.25 * Math.abs(Math.cos(0.7 * phase)) * Math.random() : 0,
      });
    }, 120);
    this.quotaTimer = setInterval(() => {
      this.minutesLeft = Math.max(0, this.minutesLeft - 1);
      this.emit('quota', { minutesLeft: this.minutesLeft, warn: this.minutesLeft <= 10, over: this.minutesLeft === 0 });
    }, 60000);
  }

  private stopMeeting(): void {
    this.stopMeetingTimers();
    if (this.state === 'idle' || this.state === 'stopped') return;
    this.emit('state', { state: 'stopped' });
    if (this.meetings.length === 0) return;
    if (this.summaryTimer) clearTimeout(this.summaryTimer);
    this.summaryTimer = setTimeout(() => {
      this.summaryTimer = undefined;
      const first = this.meetings[0];
      if (!first) return;
      first.summary = mockSummary;
      first.firstLine = mockSummary.split('\n')[0];
      this.emit('summary', { meetingId: first.id, summary: mockSummary });
    }, 2500);
  }

  private streamSuggestion(id: string, target: string, native: string): void {
    this.lastSuggestion = { id, target: '', native: '' };
    this.emit('suggestion', { id, utteranceId: null, chunkTarget: '', chunkNative: '', done: false });
    [...target].forEach((ch, i) =>
      this.later(500 + 14 * i, () =>
        this.emit('suggestion', { id, utteranceId: null, chunkTarget: ch, chunkNative: '', done: false }),
      ),
    );
    this.later(500 + 14 * [...target].length + 100, () => {
      this.emit('suggestion', { id, utteranceId: null, chunkTarget: '', chunkNative: native, done: true });
      this.emit('latency', { totalMs: 1100, suggestMs: 900 });
    });
  }

  private downloadModel(id: string): void {
    const model = this.models.find((m) => m.id === id);
    if (!model) return;
    if (model.downloaded) {
      this.emit('model_download', { id, receivedBytes: model.sizeBytes, totalBytes: model.sizeBytes, done: true });
      return;
    }
    const step = Math.ceil(model.sizeBytes / 20);
    let received = 0;
    const timer = setInterval(() => {
      received = Math.min(model.sizeBytes, received + step);
      const done = received >= model.sizeBytes;
      this.emit('model_download', { id, receivedBytes: received, totalBytes: model.sizeBytes, done });
      if (done) {
        clearInterval(timer);
        model.downloaded = true;
      }
    }, 150);
  }
}

function exportMeeting(m: MeetingDetail, format: 'md' | 'txt', withTranslation: boolean): string {
  const clock = (ms: number) => {
    const s = Math.floor(ms / 1000);
    return `${twoDigits(Math.floor(s / 60))}:${twoDigits(s % 60)}`;
  };
  const duration = `${Math.floor(m.durationSec / 60)} min ${m.durationSec % 60} s`;
  const source = m.langs.source || 'auto';
  const who = (channel: string) => (channel === 'mic' ? 'You' : 'Them');
  const lines: string[] = [];
  const summary = m.summary.trim();
  if (format === 'md') {
    lines.push(`# Meeting ${m.startedAt}`, '', `- Duration: ${duration}`, `- Languages: ${source} → ${m.langs.target}`);
    if (m.presetName) lines.push(`- Preset: ${m.presetName}`);
    lines.push('');
    if (summary) lines.push('## Summary', '', summary, '');
    lines.push('## Transcript', '');
    for (const u of m.utterances) {
      lines.push(`**${who(u.channel)} [${clock(u.tStartMs)}]:** ${u.original}`);
      if (withTranslation && u.translation) lines.push(`> ${u.translation}`);
      lines.push('');
    }
    if (m.suggestions.length) {
      lines.push('## AI answers', '');
      for (const s of m.suggestions) lines.push(`- ${s.textTarget}` + (s.textNative ? `  (${s.textNative})` : ''));
    }
  } else {
    lines.push(`Meeting ${m.startedAt} (${duration}, ${source} -> ${m.langs.target})`, '');
    if (summary) lines.push('SUMMARY', summary, '');
    lines.push('TRANSCRIPT');
    for (const u of m.utterances) {
      lines.push(`[${clock(u.tStartMs)}] ${who(u.channel)}: ${u.original}`);
      if (withTranslation && u.translation) lines.push(`        ${u.translation}`);
    }
  }
  return lines.join('\n');
}

declare global {
  interface Window {
    __orvekMock?: MockBackend;
  }
}

let instance: MockBackend | undefined;

/** The page's one mock backend, created on first use and reachable as `window.__orvekMock`. */
export function getMockBackend(): MockBackend {
  if (!instance) {
    instance = new MockBackend();
    if (typeof window !== 'undefined') window.__orvekMock = instance;
  }
  return instance;
}

/** The mock as the pages' browser backend: the instance is made on the first call. */
export const mockBrowserBackend: BrowserBackend = {
  signInCode: mockSignInCode,
  invoke: (name, args) => getMockBackend().invoke(name, args),
  listen: (name, handler) => getMockBackend().listen(name, handler),
  emitLocal: (name, payload) => getMockBackend().emitLocal(name, payload),
};

/** For tests: closes and forgets the page's mock. */
export function resetMockBackend(): void {
  instance?.close();
  instance = undefined;
  if (typeof window !== 'undefined') delete window.__orvekMock;
}
