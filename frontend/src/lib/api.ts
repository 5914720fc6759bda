// One typed wrapper per command the pages call: the only way from a page's code to the core's commands (the
// bridge's link and restart functions aside). Answers are typed from coreTypes. Parameters left undefined are left
// out of the argument object, so the core sees those keys as absent.
import { invokeCommand } from './bridge';
import type {
  AudioDevices,
  AudioTestStarted,
  AuthProviders,
  ErrorReport,
  ExportFormat,
  FeatureName,
  Features,
  HistoryListOptions,
  Me,
  MeAnswer,
  MeetingDetail,
  MeetingItem,
  ModelInfo,
  PermissionsStatus,
  Preset,
  PresetFile,
  ProviderKey,
  Rect,
  RegenerateMode,
  SearchHit,
  Settings,
  StartSessionOptions,
  SttStatus,
  TicketResult,
  UpdateInfo,
} from './coreTypes';

/** Drops the keys whose value is undefined. */
export function definedArgs(args: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(args)) if (v !== undefined) out[k] = v;
  return out;
}

function call<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  return args === undefined ? invokeCommand<T>(cmd) : invokeCommand<T>(cmd, definedArgs(args));
}

export const coreApi = {
  startSession: (options: StartSessionOptions) => call<null>('start_session', { ...options }),
  stopSession: () => call<null>('stop_session'),
  pauseSession: () => call<null>('pause_session'),
  resumeSession: () => call<null>('resume_session'),
  requestSuggestion: (hint?: string) => call<null>('request_suggestion', { hint }),
  regenerate: (id: string, mode: RegenerateMode) => call<null>('regenerate', { id, mode }),
  setStealth: (enabled: boolean) => call<null>('set_stealth', { enabled }),
  setSessionLanguages: (targetLang: string, sourceLang?: string) =>
    call<null>('set_session_languages', { targetLang, sourceLang }),
  resetOverlayLayout: () => call<null>('reset_overlay_layout'),
  overlaySetRegions: (rects: Rect[]) => call<null>('overlay_set_regions', { rects }),
  setFeature: (name: FeatureName, on: boolean) => call<Features | null>('set_feature', { name, on }),
  setOverlayInteractive: (interactive: boolean) => call<null>('set_overlay_interactive', { interactive }),
  overlayInteractive: () => call<boolean>('overlay_interactive'),
  saveOverlayBounds: () => call<null>('save_overlay_bounds'),
  permissionsStatus: () => call<PermissionsStatus>('permissions_status'),
  openPermissionSettings: (kind: string) => call<null>('open_permission_settings', { kind }),
  audioTestStart: () => call<AudioTestStarted>('audio_test_start'),
  audioTestStop: () => call<null>('audio_test_stop'),
  listAudioDevices: () => call<AudioDevices>('list_audio_devices'),
  setInputDevice: (device: string) => call<null>('set_input_device', { device }),
  authRequestCode: (email: string) => call<null>('auth_request_code', { email }),
  authVerify: (email: string, code: string) => call<Me>('auth_verify', { email, code }),
  authProviders: () => call<AuthProviders>('auth_providers'),
  authApple: () => call<Me>('auth_apple'),
  authGoogle: () => call<Me>('auth_google'),
  authLogout: () => call<null>('auth_logout'),
  getMe: () => call<MeAnswer>('get_me'),
  presetsList: () => call<Preset[]>('presets_list'),
  presetsSave: (preset: Preset) => call<Preset>('presets_save', { preset }),
  presetsDelete: (id: string) => call<null>('presets_delete', { id }),
  historyList: (options: HistoryListOptions = {}) => call<MeetingItem[]>('history_list', { ...options }),
  historyGet: (id: string) => call<MeetingDetail | null>('history_get', { id }),
  historySearch: (q: string, limit?: number) => call<SearchHit[]>('history_search', { q, limit }),
  historyDelete: (id: string) => call<null>('history_delete', { id }),
  historyClear: () => call<null>('history_clear'),
  historyNameSpeaker: (meetingId: string, speaker: string, name: string) =>
    call<null>('history_name_speaker', { meetingId, speaker, name }),
  historyExport: (id: string, format: ExportFormat, translation = true) =>
    call<string>('history_export', { id, format, translation }),
  historySetAccepted: (id: number, accepted: boolean) => call<null>('history_set_accepted', { id, accepted }),
  filesList: (presetId: string) => call<PresetFile[]>('files_list', { presetId }),
  filesUpload: (presetId: string, path: string) => call<PresetFile>('files_upload', { presetId, path }),
  filesDelete: (presetId: string, fileId: string) => call<null>('files_delete', { presetId, fileId }),
  getSettings: () => call<Settings>('get_settings'),
  setSettings: (settings: Settings) => call<null>('set_settings', { settings }),
  byokList: () => call<ProviderKey[]>('byok_list'),
  byokSetKey: (provider: string, key: string) => call<ProviderKey>('byok_set_key', { provider, key }),
  byokDeleteKey: (provider: string) => call<null>('byok_delete_key', { provider }),
  modelsStatus: () => call<ModelInfo[]>('models_status'),
  modelsDownload: (id: string) => call<null>('models_download', { id }),
  modelsDelete: (id: string) => call<null>('models_delete', { id }),
  sttStatus: () => call<SttStatus>('stt_status'),
  trackUpgradeClicked: (surface: 'overlay' | 'banner') => call<null>('track_upgrade_clicked', { surface }),
  reportError: (report: ErrorReport) => call<null>('report_error', { ...report }),
  supportDiagnostics: () => call<string>('support_diagnostics'),
  supportSend: (report: string, doing?: string) => call<TicketResult>('support_send', { report, doing }),
  requestMicrophone: () => call<null>('request_microphone_permission'),
  checkUpdate: () => call<UpdateInfo>('check_update'),
  installUpdate: () => call<null>('install_update'),
};

export type CoreApi = typeof coreApi;
