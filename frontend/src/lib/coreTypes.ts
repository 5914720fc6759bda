// Records that cross the page–core contract, in the form the pages see them: the arguments the pages send, the
// answers of the core's commands and the payloads of its events. The one place these shapes are declared; the
// core writes them in its command bodies and record writers.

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

// ---- Answers of the commands

export type PermissionState = 'granted' | 'denied' | 'unknown';

/** `permissions_status`. */
export interface PermissionsStatus {
  microphone: PermissionState;
  systemAudio: PermissionState;
}

export interface AudioDevice {
  id: string;
  name: string;
  isDefault?: boolean;
  /** The same as `isDefault`; the core writes both. */
  default?: boolean;
}

/** `list_audio_devices`. */
export interface AudioDevices {
  inputs: AudioDevice[];
  outputs: AudioDevice[];
}

/** `audio_test_start`; the outcome comes as the "audio_test" event. */
export interface AudioTestStarted {
  started: boolean;
}

/** `auth_providers`: the sign-ins offered besides the e-mail code. */
export interface AuthProviders {
  google: boolean;
  apple: boolean;
}

/** `get_me`: the account, null when signed out, or this when the service cannot be reached. */
export type MeAnswer = Me | null | { offline: true };

export interface MeetingLangs {
  source: string;
  target: string;
}

/** One meeting of `history_list`. Times are UTC RFC 3339. */
export interface MeetingItem {
  id: string;
  startedAt: string;
  endedAt: string | null;
  durationSec: number;
  langs: MeetingLangs;
  presetName: string;
  summary: string;
  firstLine: string;
}

export interface UtteranceRow {
  id: number;
  ord: number;
  channel: 'mic' | 'speaker';
  tStartMs: number;
  tEndMs: number;
  original: string;
  translation: string;
  speaker: string;
  speakerName: string;
}

export interface SuggestionRow {
  id: number;
  utteranceId: number | null;
  textTarget: string;
  textNative: string;
  accepted: boolean;
}

/** `history_get` (null for a meeting that is not there). */
export interface MeetingDetail extends MeetingItem {
  utterances: UtteranceRow[];
  suggestions: SuggestionRow[];
}

/** One hit of `history_search`. */
export interface SearchHit {
  meetingId: string;
  startedAt: string;
  utteranceId: number;
  channel: string;
  tStartMs: number;
  original: string;
  translation: string;
}

/** A document of a preset (`files_list`, `files_upload`). */
export interface PresetFile {
  id: string;
  filename: string;
  mime: string;
  size: number;
  status: 'processing' | 'ready' | 'failed';
  reason?: string;
}

/** One provider of `byok_list`, or the answer of `byok_set_key`; the key itself never comes back. */
export interface ProviderKey {
  provider: string;
  /** The key's last characters. */
  hint?: string;
  /** The service holds the key. */
  proxy?: boolean;
  /** This device's keyring holds the key. */
  local?: boolean;
  updatedAt?: string;
}

/** One speech model of `models_status`. */
export interface ModelInfo {
  id: string;
  name: string;
  sizeBytes: number;
  downloaded: boolean;
  path?: string;
}

export type SttReason =
  | 'forced'
  | 'auto_capable'
  | 'no_model'
  | 'not_apple_silicon'
  | 'low_memory'
  | 'unsupported_build';

/** `stt_status`: the recognition mode chosen, the one in effect and why. */
export interface SttStatus {
  mode?: string;
  effective?: string;
  reason?: SttReason | string;
  supported?: boolean;
  appleSilicon?: boolean;
  ramBytes?: number;
}

/** `support_send`. */
export interface TicketResult {
  id?: string;
  rateLimited?: boolean;
}

/** `check_update`. */
export interface UpdateInfo {
  available?: boolean;
  version?: string | null;
  notes?: string | null;
}

// ---- Payloads of the events

/** "latency": the times of the last answer. */
export interface Latency {
  totalMs: number;
  sttMs?: number;
  translateMs?: number;
  suggestMs?: number;
}

/** "quota": the minutes left of the plan. */
export interface Quota {
  minutesLeft: number;
  warn: boolean;
  over: boolean;
}

/** "model_download". */
export interface ModelDownloadEvent {
  id: string;
  receivedBytes?: number;
  totalBytes?: number;
  done?: boolean;
  error?: string;
}

/** "audio_test": the sound test's outcome. */
export interface AudioTestPayload {
  phase?: string;
  ok?: boolean;
  levelDb?: number;
  captured?: boolean;
  peakDbfs?: number;
  message?: string;
  text?: string;
  translation?: string;
}

/** "call_detected". */
export interface CallDetected {
  app: string;
  bundleId: string;
}
