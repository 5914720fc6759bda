// Every typed wrapper calls one command of the core's table with argument keys the command declares.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';
import { loadInShell } from '../test/fakePageApi';

interface ContractArg {
  key: string;
  type: string;
  optional: boolean;
}
const contractPath = resolve(import.meta.dirname, '../../../contract/commands.json');
const contract = JSON.parse(readFileSync(contractPath, 'utf8')) as {
  commands: Record<string, { args: ContractArg[] }>;
};

// Sample parameters for each wrapper, every optional parameter given, so that all keys show.
const samples: Record<string, unknown[]> = {
  startSession: [{ targetLang: 'ru', sourceLang: 'en', presetId: 'p1' }],
  stopSession: [],
  pauseSession: [],
  resumeSession: [],
  requestSuggestion: ['price'],
  regenerate: ['s1', 'shorter'],
  setStealth: [true],
  setSessionLanguages: ['ru', 'en'],
  resetOverlayLayout: [],
  overlaySetRegions: [[{ x: 0, y: 0, w: 10, h: 10 }]],
  setFeature: ['recording', false],
  setOverlayInteractive: [true],
  overlayInteractive: [],
  saveOverlayBounds: [],
  permissionsStatus: [],
  openPermissionSettings: ['microphone'],
  audioTestStart: [],
  audioTestStop: [],
  listAudioDevices: [],
  setInputDevice: ['alsa_input.usb'],
  authRequestCode: ['a@b.c'],
  authVerify: ['a@b.c', '123456'],
  authProviders: [],
  authApple: [],
  authGoogle: [],
  authLogout: [],
  getMe: [],
  presetsList: [],
  presetsSave: [{ id: '', name: 'x' }],
  presetsDelete: ['p1'],
  historyList: [{ limit: 20, cursor: '2026-01-01' }],
  historyGet: ['m1'],
  historySearch: ['q', 10],
  historyDelete: ['m1'],
  historyClear: [],
  historyNameSpeaker: ['m1', 'S1', 'Anna'],
  historyExport: ['m1', 'md', false],
  historySetAccepted: [7, true],
  filesList: ['p1'],
  filesUpload: ['p1', '/tmp/a.pdf'],
  filesDelete: ['p1', 'f1'],
  getSettings: [],
  setSettings: [{}],
  byokList: [],
  byokSetKey: ['openai', 'sk-1'],
  byokDeleteKey: ['openai'],
  modelsStatus: [],
  modelsDownload: ['small-q5_1'],
  modelsDelete: ['small-q5_1'],
  sttStatus: [],
  trackUpgradeClicked: ['banner'],
  reportError: [{ kind: 'render_error', name: 'TypeError', location: 'main' }],
  supportDiagnostics: [],
  supportSend: ['it broke', 'a call'],
  requestMicrophone: [],
  checkUpdate: [],
  installUpdate: [],
};

afterEach(() => {
  delete window.__ORVEK__;
});

describe('coreApi against the command table', () => {
  it('has 57 wrappers, each with a sample here', async () => {
    const { lib } = await loadInShell();
    expect(Object.keys(lib.coreApi).sort()).toEqual(Object.keys(samples).sort());
    expect(Object.keys(lib.coreApi)).toHaveLength(57);
  });

  it('calls one command of the table per wrapper, with only declared keys and every required one', async () => {
    const { api, lib } = await loadInShell();
    const seen = new Set<string>();
    for (const [method, params] of Object.entries(samples)) {
      api.calls.length = 0;
      const fn = (lib.coreApi as Record<string, (...a: unknown[]) => Promise<unknown>>)[method];
      await fn(...params);
      expect(api.calls, method).toHaveLength(1);
      const { cmd, args } = api.calls[0];
      const entry = contract.commands[cmd];
      expect(entry, `${method} calls ${cmd}, which the core does not have`).toBeDefined();
      const declared = entry.args.map((a) => a.key);
      const required = entry.args.filter((a) => !a.optional).map((a) => a.key);
      for (const key of Object.keys(args ?? {})) expect(declared, `${method} → ${cmd} sends ${key}`).toContain(key);
      for (const key of required) expect(args, `${method} → ${cmd} lacks ${key}`).toHaveProperty(key);
      seen.add(cmd);
    }
    expect(seen.size).toBe(57);
    // The commands outside the wrappers: the bridge's link and restart functions, and those no page calls.
    const rest = Object.keys(contract.commands).filter((c) => !seen.has(c)).sort();
    expect(rest).toEqual(['auth_google_available', 'engine_state', 'open_external', 'restart_app', 'set_overlay_opacity']);
  });

  it('leaves out parameters the caller leaves undefined', async () => {
    const { api, lib } = await loadInShell();
    await lib.coreApi.requestSuggestion();
    await lib.coreApi.startSession({ targetLang: 'ru', sourceLang: undefined });
    await lib.coreApi.historySearch('q');
    await lib.coreApi.historyList();
    await lib.coreApi.setSessionLanguages('de', undefined);
    await lib.coreApi.historyExport('m1', 'txt');
    expect(api.calls.map((c) => [c.cmd, c.args])).toEqual([
      ['request_suggestion', {}],
      ['start_session', { targetLang: 'ru' }],
      ['history_search', { q: 'q' }],
      ['history_list', {}],
      ['set_session_languages', { targetLang: 'de' }],
      ['history_export', { id: 'm1', format: 'txt', translation: true }],
    ]);
  });
});

describe('event names against the event table', () => {
  it('every event the code listens to or the backend emits is one the core sends', () => {
    const events = JSON.parse(readFileSync(resolve(import.meta.dirname, '../../../contract/events.json'), 'utf8')) as {
      events: Record<string, unknown>;
    };
    const names = new Set<string>();
    const walk = (dir: string) => {
      for (const name of readdirSync(dir)) {
        const path = join(dir, name);
        if (statSync(path).isDirectory()) walk(path);
        else if (/\.tsx?$/.test(name) && !/\.test\.tsx?$/.test(name)) {
          const text = readFileSync(path, 'utf8');
          for (const m of text.matchAll(/\b(?:listenEvent(?:<[^>]*>)?|emit|emitLocal|emitToSelf)\(\s*'([a-z_]+)'/g)) names.add(m[1]);
          for (const m of text.matchAll(/\bname: '([a-z_]+)'/g)) names.add(m[1]);
          for (const m of text.matchAll(/\bafter\(\d+, '([a-z_]+)'/g)) names.add(m[1]);
        }
      }
    };
    walk(resolve(import.meta.dirname, '..'));
    expect(names.size).toBeGreaterThan(10);
    for (const n of names) expect(Object.keys(events.events), n).toContain(n);
  });
});
