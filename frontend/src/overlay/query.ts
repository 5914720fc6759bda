// The overlay page's query parameters and the look they override.
import { overlayDefaults } from '../lib/defaults';

export type PanelChoice = 'speech' | 'prompter' | 'both';
export type ThemeChoice = 'dark' | 'light' | 'auto';

export interface Look {
  opacity: number;
  fontSize: number;
  theme: string;
}

export interface OverlayQuery {
  panels: PanelChoice;
  theme?: ThemeChoice;
  opacity?: number;
  fontSize?: number;
  demo: boolean;
  /** Read again at the start of every demo pass. */
  clean(): boolean;
  /** Set by the onboarding's embedded frame: the demo stays inside the page. */
  embed: boolean;
}

function numberParam(params: URLSearchParams, name: string): number | undefined {
  const raw = params.get(name);
  if (raw === null || raw.trim() === '') return undefined;
  const n = Number(raw);
  return Number.isFinite(n) ? n : undefined;
}

export function parseOverlayQuery(search: string, readAgain: () => string = () => search): OverlayQuery {
  const params = new URLSearchParams(search);
  const w = params.get('w');
  const theme = params.get('theme');
  return {
    panels: w === 'prompter' ? 'prompter' : w === 'both' ? 'both' : 'speech',
    theme: theme === 'dark' || theme === 'light' || theme === 'auto' ? theme : undefined,
    opacity: numberParam(params, 'opacity'),
    fontSize: numberParam(params, 'fontSize'),
    demo: params.get('demo') === '1',
    clean: () => new URLSearchParams(readAgain()).get('clean') === '1',
    embed: params.get('embed') === '1',
  };
}

/** `overlayDefaults` overlaid with what the core sent, then with the query's overrides. */
export function resolveLook(query: OverlayQuery, fromCore?: Record<string, unknown>): Look {
  const look: Look = { ...overlayDefaults };
  if (fromCore) {
    if (typeof fromCore.opacity === 'number') look.opacity = fromCore.opacity;
    if (typeof fromCore.fontSize === 'number') look.fontSize = fromCore.fontSize;
    if (typeof fromCore.theme === 'string') look.theme = fromCore.theme;
  }
  if (query.opacity !== undefined) look.opacity = query.opacity;
  if (query.fontSize !== undefined) look.fontSize = query.fontSize;
  if (query.theme !== undefined) look.theme = query.theme;
  return look;
}

/** The panel alpha: the opacity clamped to 30..100 percent, as a CSS number. */
export function alphaOf(opacity: number): string {
  const clamped = Math.min(100, Math.max(30, Number.isFinite(opacity) ? opacity : overlayDefaults.opacity));
  return String(clamped / 100);
}
