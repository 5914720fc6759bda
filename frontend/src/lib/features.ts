// The five feature switches, kept in step with the core through the "features" event.
import { coreApi } from './api';
import { listenEvent } from './bridge';
import { defaultFeatures, settingsStore } from './settings';
import { createStore } from './store';
import type { FeatureName, Features } from './coreTypes';

export const featureSwitches: readonly FeatureName[] = ['transcript', 'translation', 'prompter', 'recording'];

export const featuresStore = createStore<Features>({ ...defaultFeatures });

function isRecord(v: unknown): v is Record<string, unknown> {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

let running = false;

export function startFeaturesSync(): () => void {
  if (running) return () => undefined;
  running = true;
  const off = listenEvent<unknown>('features', (payload) => {
    if (isRecord(payload)) featuresStore.set({ ...defaultFeatures, ...(payload as Partial<Features>) });
  });
  coreApi.getSettings().then(
    (answer) => {
      if (running && isRecord(answer) && isRecord(answer.features)) {
        featuresStore.set({ ...defaultFeatures, ...(answer.features as Partial<Features>) });
      }
    },
    () => undefined,
  );
  let stopped = false;
  return () => {
    if (stopped) return;
    stopped = true;
    off();
    running = false;
  };
}

export async function changeFeature(name: FeatureName, on: boolean): Promise<void> {
  const kept = featuresStore.get();
  featuresStore.set({ ...kept, [name]: on });
  let answer: unknown;
  try {
    answer = await coreApi.setFeature(name, on);
  } catch (rejection) {
    featuresStore.set(kept);
    throw rejection;
  }
  if (isRecord(answer)) featuresStore.set({ ...defaultFeatures, ...(answer as Partial<Features>) });
  // The page's settings record carries the switches too: keep it in step, so a later settings save
  // sends what the core now holds.
  const now = featuresStore.get();
  settingsStore.set((s) => ({ ...s, features: { ...s.features, ...(isRecord(answer) ? now : { [name]: on }) } }));
}
