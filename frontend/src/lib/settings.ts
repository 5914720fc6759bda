// The page's copy of the settings record. The core keeps the authoritative copy; saves send the whole record
// and show at once, rolling back when the core refuses. The store also follows the core's "features" and
// "overlay_settings" events, so a later save never sends back values that other commands have changed since.
import { coreApi } from './api';
import { listenEvent } from './bridge';
import { createStore } from './store';
import { defaultFeatures, overlayDefaults, settingsDefaults } from './defaults';
import type { Features, OverlaySettings, Settings } from './coreTypes';

export { defaultFeatures, overlayDefaults, settingsDefaults };

const legacyKeys = ['orvek.settings', 'orvek.overlay'];

function isRecord(v: unknown): v is Record<string, unknown> {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

function section<T extends object>(defaults: T, raw: unknown): T {
  return isRecord(raw) ? ({ ...defaults, ...raw } as T) : { ...defaults };
}

export function normalizeSettings(raw?: unknown): Settings {
  const r = isRecord(raw) ? raw : {};
  const out = { ...settingsDefaults, ...r } as Settings;
  out.languages = section(settingsDefaults.languages, r.languages);
  out.overlay = section(settingsDefaults.overlay, r.overlay);
  out.ai = section(settingsDefaults.ai, r.ai);
  out.privacy = section(settingsDefaults.privacy, r.privacy);
  out.features = isRecord(r.features) ? (r.features as unknown as Features) : { ...settingsDefaults.features };
  return out;
}

export const settingsStore = createStore<Settings>(settingsDefaults);
export const settingsLoaded = createStore<boolean>(false);

/** Follows the core's "features" and "overlay_settings" events into `settingsStore`. One per page. */
let syncStop: (() => void) | undefined;
export function startSettingsSync(): () => void {
  if (syncStop) return () => undefined;
  const offFeatures = listenEvent<unknown>('features', (payload) => {
    if (!isRecord(payload)) return;
    settingsStore.set((s) => ({ ...s, features: { ...s.features, ...(payload as Partial<Features>) } }));
  });
  const offOverlay = listenEvent<unknown>('overlay_settings', (payload) => {
    // The payload is the whole overlay section: keys it leaves out (unset bounds) are unset now.
    if (!isRecord(payload)) return;
    settingsStore.set((s) => ({ ...s, overlay: { ...overlayDefaults, ...(payload as Partial<OverlaySettings>) } }));
  });
  const stop = () => {
    offFeatures();
    offOverlay();
    syncStop = undefined;
  };
  syncStop = stop;
  return stop;
}

/** Loads the settings from the core; also starts following the core's settings events. */
export async function loadSettings(): Promise<Settings> {
  for (const key of legacyKeys) {
    try {
      globalThis.localStorage?.removeItem(key);
    } catch {
      // storage unavailable
    }
  }
  startSettingsSync();
  const raw = await coreApi.getSettings();
  const settings = normalizeSettings(raw);
  settingsStore.set(settings);
  settingsLoaded.set(true);
  applyTheme(settings.overlay.theme);
  return settings;
}

export type SettingsUpdate = ((current: Settings) => Settings) | Partial<Settings>;

export async function saveSettings(update: SettingsUpdate): Promise<Settings> {
  const kept = settingsStore.get();
  const next =
    typeof update === 'function' ? normalizeSettings(update(kept)) : normalizeSettings({ ...kept, ...update });
  settingsStore.set(next);
  try {
    await coreApi.setSettings(next);
  } catch (rejection) {
    settingsStore.set(kept);
    throw rejection;
  }
  return next;
}

export function saveOverlaySettings(partial: Partial<OverlaySettings>): Promise<Settings> {
  return saveSettings((current) => ({ ...current, overlay: { ...current.overlay, ...partial } }));
}

function prefersLight(): boolean {
  try {
    return typeof window.matchMedia === 'function' && window.matchMedia('(prefers-color-scheme: light)').matches;
  } catch {
    return false;
  }
}

/** Sets `data-theme` on the document element: "dark" for "dark", or "auto" without a light preference. */
export function applyTheme(theme: unknown): 'dark' | 'light' {
  const resolved = theme === 'dark' || (theme === 'auto' && !prefersLight()) ? 'dark' : 'light';
  document.documentElement.setAttribute('data-theme', resolved);
  return resolved;
}

/** Re-applies the theme whenever the stored overlay theme changes; returns the stop function. */
export function followTheme(): () => void {
  let last = settingsStore.get().overlay.theme;
  return settingsStore.subscribe(() => {
    const theme = settingsStore.get().overlay.theme;
    if (theme === last) return;
    last = theme;
    applyTheme(theme);
  });
}
