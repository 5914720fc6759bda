import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { loadInShell } from '../test/fakePageApi';

beforeEach(() => {
  localStorage.clear();
  document.documentElement.removeAttribute('data-theme');
});
afterEach(() => {
  delete window.__ORVEK__;
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('createStore', () => {
  it('notifies synchronously in order, only for a different value, until unsubscribed', async () => {
    const { lib } = await loadInShell();
    const s = lib.createStore({ n: 1 });
    const order: string[] = [];
    const offA = s.subscribe(() => order.push('a'));
    s.subscribe(() => order.push('b'));
    const same = s.get();
    s.set(same);
    s.set((v) => v);
    expect(order).toEqual([]);
    s.set({ n: 1 });
    expect(order).toEqual(['a', 'b']);
    offA();
    s.set((v) => ({ n: v.n + 1 }));
    expect(order).toEqual(['a', 'b', 'b']);
    expect(s.get()).toEqual({ n: 2 });
  });

  it.each([
    ['absent', null],
    ['invalid JSON', '{oops'],
    ['not an object', '[1,2]'],
  ])('persisted store: %s entry gives the defaults', async (_name, stored) => {
    if (stored !== null) localStorage.setItem('orvek.local', stored);
    const { lib } = await loadInShell();
    expect(lib.deviceLocalStore.get()).toEqual({ inputDevice: '', outputDevice: '', stealth: false });
  });

  it('persisted store overlays the stored keys and writes every change back', async () => {
    localStorage.setItem('orvek.local', JSON.stringify({ outputDevice: 'hdmi' }));
    const { lib } = await loadInShell();
    expect(lib.deviceLocalStore.get()).toEqual({ inputDevice: '', outputDevice: 'hdmi', stealth: false });
    lib.deviceLocalStore.set((v) => ({ ...v, stealth: true }));
    expect(JSON.parse(localStorage.getItem('orvek.local')!)).toEqual({
      inputDevice: '',
      outputDevice: 'hdmi',
      stealth: true,
    });
  });

  it('persisted store keeps working when storage refuses writes', async () => {
    const { lib } = await loadInShell();
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new DOMException('full', 'QuotaExceededError');
    });
    const s = lib.createPersistedStore('orvek.test', { a: 1 });
    s.set({ a: 2 });
    expect(s.get()).toEqual({ a: 2 });
    vi.restoreAllMocks();
  });
});

describe('setDeviceLocal', () => {
  it('tells the core about the microphone only, the empty name included, and ignores its refusal', async () => {
    const { api, lib } = await loadInShell();
    api.answers.set('set_input_device', () => {
      throw 'no such device';
    });
    lib.setDeviceLocal({ outputDevice: 'speakers' });
    lib.setDeviceLocal({ inputDevice: '' });
    await Promise.resolve();
    expect(api.calls).toEqual([{ cmd: 'set_input_device', args: { device: '' } }]);
    expect(lib.deviceLocalStore.get().outputDevice).toBe('speakers');
  });
});

describe('settings', () => {
  it('normalises: sections filled from defaults, features as given, unknown keys kept', async () => {
    const { lib } = await loadInShell();
    const s = lib.normalizeSettings({
      overlay: { opacity: 40, stealth: true },
      features: { transcript: false },
      extra: 7,
    });
    expect(s.overlay).toEqual({ opacity: 40, fontSize: 15, theme: 'dark', stealth: true });
    expect(s.features).toEqual({ transcript: false });
    expect(s.languages).toEqual({ source: '', target: 'ru' });
    expect(s.extra).toBe(7);
    expect(lib.normalizeSettings(undefined)).toEqual(lib.settingsDefaults);
  });

  it('loads: removes the legacy keys, an empty answer gives the defaults, theme applied', async () => {
    localStorage.setItem('orvek.settings', '{}');
    localStorage.setItem('orvek.overlay', '{}');
    const { api, lib } = await loadInShell();
    api.answers.set('get_settings', () => null);
    await lib.loadSettings();
    expect(localStorage.getItem('orvek.settings')).toBeNull();
    expect(localStorage.getItem('orvek.overlay')).toBeNull();
    expect(lib.settingsStore.get()).toEqual(lib.settingsDefaults);
    expect(lib.settingsLoaded.get()).toBe(true);
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark');
  });

  it('a refused load leaves the stores as they were', async () => {
    const { api, lib } = await loadInShell();
    api.answers.set('get_settings', () => {
      throw 'settings store broken';
    });
    await expect(lib.loadSettings()).rejects.toBe('settings store broken');
    expect(lib.settingsLoaded.get()).toBe(false);
  });

  it('saves a partial record keeping every section, and rolls back a refused save', async () => {
    const { api, lib } = await loadInShell();
    api.answers.set('get_settings', () => ({ ...lib.settingsDefaults, languages: { source: 'en', target: 'de' } }));
    let refuse = false;
    api.answers.set('set_settings', () => {
      if (refuse) throw 'disk full';
      return null;
    });
    await lib.loadSettings();
    const saved = await lib.saveSettings({ callDetection: 'off' });
    expect(saved.languages).toEqual({ source: 'en', target: 'de' });
    expect(api.calls.at(-1)).toEqual({ cmd: 'set_settings', args: { settings: saved } });

    refuse = true;
    const before = lib.settingsStore.get();
    const pending = lib.saveOverlaySettings({ opacity: 50 });
    expect(lib.settingsStore.get().overlay.opacity).toBe(50); // shown before the core answers
    await expect(pending).rejects.toBe('disk full');
    expect(lib.settingsStore.get()).toBe(before);
  });

  it('a settings save keeps a feature switched off through set_feature', async () => {
    const { api, lib } = await loadInShell();
    let core = lib.normalizeSettings({});
    api.answers.set('get_settings', () => core);
    api.answers.set('set_feature', (a) => {
      core = { ...core, features: { ...core.features, [a.name as string]: a.on } };
      return core.features;
    });
    api.answers.set('set_settings', (a) => {
      core = a.settings as typeof core;
      return null;
    });
    await lib.loadSettings();
    lib.startFeaturesSync();
    await lib.changeFeature('recording', false);
    await lib.saveSettings({ callDetection: 'auto' });
    expect(core.features.recording).toBe(false);
    expect(core.callDetection).toBe('auto');
  });

  it('follows "features" and "overlay_settings" from other windows and commands into the next save', async () => {
    const { api, lib } = await loadInShell();
    api.answers.set('get_settings', () =>
      lib.normalizeSettings({ overlay: { opacity: 85, fontSize: 15, theme: 'dark', bounds: { x: 1, y: 2, width: 3, height: 4 } } }),
    );
    api.answers.set('set_settings', () => null);
    await lib.loadSettings();
    // The tray turns recording off; set_stealth and reset_overlay_layout report the new overlay section.
    api._dispatch('features', { transcript: true, translation: true, prompter: true, prompterAuto: false, recording: false });
    api._dispatch('overlay_settings', { autoHideSec: 0, fontSize: 15, mode: 'both', opacity: 85, stealth: true, theme: 'dark' });
    await lib.saveSettings({ autostart: true });
    const sent = (api.calls.at(-1)!.args as { settings: { features: object; overlay: object } }).settings;
    expect(sent.features).toEqual({ transcript: true, translation: true, prompter: true, prompterAuto: false, recording: false });
    expect(sent.overlay).toEqual({ autoHideSec: 0, fontSize: 15, mode: 'both', opacity: 85, stealth: true, theme: 'dark' });
  });

  it.each([
    ['dark', true, 'dark'],
    ['auto', false, 'dark'],
    ['auto', true, 'light'],
    ['light', false, 'light'],
    ['sepia', false, 'light'],
  ])('applyTheme(%s) with light preference %s gives %s', async (theme, light, expected) => {
    const { lib } = await loadInShell();
    vi.stubGlobal('matchMedia', (q: string) => ({ matches: light && q === '(prefers-color-scheme: light)' }));
    expect(lib.applyTheme(theme)).toBe(expected);
    expect(document.documentElement.getAttribute('data-theme')).toBe(expected);
  });

  it('applyTheme("auto") without media-query support is dark', async () => {
    const { lib } = await loadInShell();
    vi.stubGlobal('matchMedia', undefined);
    expect(lib.applyTheme('auto')).toBe('dark');
  });

  it('followTheme re-applies when the stored overlay theme changes', async () => {
    const { lib } = await loadInShell();
    const stop = lib.followTheme();
    lib.settingsStore.set((s) => ({ ...s, overlay: { ...s.overlay, theme: 'light' } }));
    expect(document.documentElement.getAttribute('data-theme')).toBe('light');
    stop();
  });
});

describe('features', () => {
  it('sync: one per page, follows events and the first get_settings, stop allows a new start', async () => {
    const { api, lib } = await loadInShell();
    api.answers.set('get_settings', () => ({ features: { translation: false } }));
    const stop = lib.startFeaturesSync();
    const noop = lib.startFeaturesSync();
    await new Promise((r) => setTimeout(r, 0));
    expect(lib.featuresStore.get()).toEqual({ ...lib.defaultFeatures, translation: false });
    expect(api.calls.filter((c) => c.cmd === 'get_settings')).toHaveLength(1);
    api._dispatch('features', { prompter: false });
    expect(lib.featuresStore.get()).toEqual({ ...lib.defaultFeatures, prompter: false });
    noop();
    expect(api.listenerCount('features')).toBe(1);
    stop();
    expect(api.listenerCount('features')).toBe(0);
    lib.startFeaturesSync();
    await Promise.resolve();
    expect(api.listenerCount('features')).toBe(1);
  });

  it('changeFeature: optimistic, the answer wins, a refusal restores and is passed on', async () => {
    const { api, lib } = await loadInShell();
    let release!: () => void;
    api.answers.set('set_feature', () => new Promise((r) => (release = () => r({ ...lib.defaultFeatures, transcript: false, translation: false }))));
    const pending = lib.changeFeature('transcript', false);
    expect(lib.featuresStore.get().transcript).toBe(false);
    release();
    await pending;
    expect(lib.featuresStore.get()).toEqual({ ...lib.defaultFeatures, transcript: false, translation: false });

    api.answers.set('set_feature', () => null);
    await lib.changeFeature('prompter', false);
    expect(lib.featuresStore.get().prompter).toBe(false);

    const kept = lib.featuresStore.get();
    api.answers.set('set_feature', () => {
      throw 'invalid args `on` for command `set_feature`: expected a boolean';
    });
    await expect(lib.changeFeature('recording', false)).rejects.toMatch(/invalid args/);
    expect(lib.featuresStore.get()).toBe(kept);
  });
});

describe('account', () => {
  const me = { email: 'a@b.c', plan: 'pro', minutesUsed: 3, minutesLimit: 600, periodEnd: null };

  it('refresh: record, signed out, offline answer and refusal', async () => {
    const { api, lib } = await loadInShell();
    let answer: () => unknown = () => me;
    api.answers.set('get_me', () => answer());
    expect(await lib.refreshAccount()).toEqual({ me, loaded: true, offline: false });
    answer = () => ({ offline: true });
    expect(await lib.refreshAccount()).toEqual({ me, loaded: true, offline: true });
    answer = () => {
      throw 'network down';
    };
    expect(await lib.refreshAccount()).toEqual({ me, loaded: true, offline: true });
    answer = () => null;
    expect(await lib.refreshAccount()).toEqual({ me: null, loaded: true, offline: false });
  });

  it('offline poll asks again every 20 s and on "online" until the answer is not offline', async () => {
    vi.useFakeTimers();
    const { api, lib } = await loadInShell();
    let offline = true;
    api.answers.set('get_me', () => (offline ? { offline: true } : me));
    lib.setSignedIn(me);
    await lib.refreshAccount();
    const count = () => api.calls.filter((c) => c.cmd === 'get_me').length;
    const stop = lib.startOfflinePoll();
    await vi.advanceTimersByTimeAsync(19999);
    expect(count()).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(count()).toBe(2);
    window.dispatchEvent(new Event('online'));
    await vi.advanceTimersByTimeAsync(0);
    expect(count()).toBe(3);
    offline = false;
    await vi.advanceTimersByTimeAsync(20000);
    expect(lib.accountStore.get()).toEqual({ me, loaded: true, offline: false });
    await vi.advanceTimersByTimeAsync(40000);
    expect(count()).toBe(4);
    stop();
  });

  it('signOut clears the account; a refused sign-out leaves it', async () => {
    const { api, lib } = await loadInShell();
    lib.setSignedIn(me);
    api.answers.set('auth_logout', () => {
      throw 'keyring locked';
    });
    await expect(lib.signOut()).rejects.toBe('keyring locked');
    expect(lib.accountStore.get().me).toEqual(me);
    api.answers.set('auth_logout', () => null);
    await lib.signOut();
    expect(lib.accountStore.get()).toEqual({ me: null, loaded: true, offline: false });
  });
});

describe('toasts', () => {
  it('a repeated text keeps one toast at the end, gone 3500 ms after the second call', async () => {
    vi.useFakeTimers();
    const { lib } = await loadInShell();
    lib.showToast('Saved');
    lib.showToast('Other', 'error');
    vi.advanceTimersByTime(1000);
    lib.showToast('Saved');
    expect(lib.toastStore.get()).toEqual([
      { id: 2, text: 'Other', kind: 'error' },
      { id: 3, text: 'Saved', kind: 'info' },
    ]);
    vi.advanceTimersByTime(2500);
    expect(lib.toastStore.get().map((t) => t.id)).toEqual([3]);
    vi.advanceTimersByTime(999);
    expect(lib.toastStore.get().map((t) => t.id)).toEqual([3]);
    vi.advanceTimersByTime(1);
    expect(lib.toastStore.get()).toEqual([]);
  });

  it('dismissToast removes one toast', async () => {
    const { lib } = await loadInShell();
    const id = lib.showToast('a');
    lib.showToast('b');
    lib.dismissToast(id);
    expect(lib.toastStore.get().map((t) => t.text)).toEqual(['b']);
  });
});
