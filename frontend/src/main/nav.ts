// Which screen of the main window is shown, with an optional screen-specific parameter.
import { createStore } from '../lib/store';

export const screens = ['home', 'context', 'live', 'history', 'settings'] as const;
export type Screen = (typeof screens)[number];

export interface NavState {
  screen: Screen;
  param?: string;
}

export const navStore = createStore<NavState>({ screen: 'home' });

export function navigate(screen: Screen, param?: string): void {
  navStore.set(param === undefined ? { screen } : { screen, param });
}
