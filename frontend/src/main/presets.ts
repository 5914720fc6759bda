// The meeting presets, shared by the home and meeting-context screens.
import { coreApi } from '../lib/api';
import { createStore } from '../lib/store';
import type { Preset } from '../lib/coreTypes';

export interface PresetsState {
  list: Preset[];
  loaded: boolean;
}

export const presetsStore = createStore<PresetsState>({ list: [], loaded: false });

export async function loadPresets(): Promise<void> {
  const answer = await coreApi.presetsList();
  presetsStore.set({ list: Array.isArray(answer) ? answer : [], loaded: true });
}

export async function savePreset(preset: Preset): Promise<Preset> {
  const answer = await coreApi.presetsSave(preset);
  const stored = answer ?? preset;
  presetsStore.set((s) => {
    const i = s.list.findIndex((p) => p.id === stored.id);
    const list = i >= 0 ? s.list.map((p, j) => (j === i ? stored : p)) : [...s.list, stored];
    return { ...s, list };
  });
  return stored;
}

export async function deletePreset(id: string): Promise<void> {
  await coreApi.presetsDelete(id);
  presetsStore.set((s) => ({ ...s, list: s.list.filter((p) => p.id !== id) }));
}
