// How this copy of the overlay page runs, decided once when it loads.
import { inShell, windowLabel } from '../lib/bridge';
import { parseOverlayQuery } from './query';
import type { OverlayMode } from './useOverlayState';

const overlayWindows = ['overlay', 'prompter'];

export function overlayModeFrom(search: string, shell: boolean, label: string): OverlayMode {
  const query = parseOverlayQuery(search, () => (typeof location === 'undefined' ? search : location.search));
  // The onboarding's frame, or the page loaded into a window that is not an overlay: the demo plays inside
  // the page, and the page neither claims regions nor saves bounds for the window it is in.
  const inert = query.embed || (shell && !overlayWindows.includes(label));
  return { query, inert, reporting: shell && !inert };
}

export function currentOverlayMode(): OverlayMode {
  return overlayModeFrom(location.search, inShell, windowLabel(''));
}
