// Preferences that stay on this device (never in the core's settings).
import { coreApi } from './api';
import { createPersistedStore } from './store';

export interface DeviceLocal {
  inputDevice: string;
  outputDevice: string;
  stealth: boolean;
}

export const deviceLocalStore = createPersistedStore<DeviceLocal>('orvek.local', {
  inputDevice: '',
  outputDevice: '',
  stealth: false,
});

export function setDeviceLocal(partial: Partial<DeviceLocal>): void {
  deviceLocalStore.set((v) => ({ ...v, ...partial }));
  if (partial.inputDevice !== undefined) {
    coreApi.setInputDevice(partial.inputDevice).catch(() => undefined);
  }
}
