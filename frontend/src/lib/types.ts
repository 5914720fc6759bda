// Records that cross the page–core contract, in the form the pages see them.

export interface Features {
  transcript: boolean;
  translation: boolean;
  prompter: boolean;
  prompterAuto: boolean;
  recording: boolean;
}
export type FeatureName = keyof Features;

export interface Bounds {
  x: number;
  y: number;
  width: number;
  height: number;
}

export type Theme = 'dark' | 'light' | 'auto';

export interface OverlaySettings {
  opacity: number;
  fontSize: number;
  theme: Theme | string;
  mode?: string;
  autoHideSec?: number;
  bounds?: Bounds;
  prompterBounds?: Bounds;
  stealth?: boolean;
  [key: string]: unknown;
}

export interface Settings {
  languages: { source: string; target: string; [key: string]: unknown };
  overlay: OverlaySettings;
  features: Features;
  ai: { sttMode: string; autoSuggest?: boolean; style?: string; [key: string]: unknown };
  privacy: { sendTranscriptForSummary: boolean; telemetry: boolean; [key: string]: unknown };
  callDetection: 'off' | 'ask' | 'auto' | string;
  autostart: boolean;
  [key: string]: unknown;
}

export interface Me {
  email: string;
  plan: string;
  minutesUsed: number;
  minutesLimit: number;
  periodEnd: string | null;
}

export interface GlossaryEntry {
  term: string;
  translation: string;
}

export interface Preset {
  id: string;
  name: string;
  goal: string;
  role: string;
  about: string;
  style: string;
  counterpartLang: string;
  glossary: GlossaryEntry[];
  instructions: string;
  updatedAt: string;
}

/** A rectangle of a window's client area in logical pixels, as `overlay_set_regions` reads it. */
export interface Rect {
  x: number;
  y: number;
  w: number;
  h: number;
}

export interface StartSessionOptions {
  targetLang: string;
  sourceLang?: string;
  presetId?: string;
}

export interface HistoryListOptions {
  limit?: number;
  cursor?: string;
}

export interface ErrorReport {
  kind: string;
  name?: string;
  location?: string;
}

export type RegenerateMode = 'shorter' | 'longer' | 'alt';
export type ExportFormat = 'md' | 'txt';
