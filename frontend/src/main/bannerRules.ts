// What the error banner says about a meeting error and which action it offers.
import type { Translate } from '../i18n';
import { causeOf } from '../lib/format';
import type { SessionError } from './sessionStore';

export const bannerCodes = [
  'audio_lost',
  'stt_stalled',
  'stt_failed',
  'mic_silent',
  'meeting_ended',
  'session_unauthorized',
  'quota_exceeded',
  'byok_key_missing',
  'translate_failed',
  'suggest_failed',
  'audio_restarted',
  'history_unavailable',
] as const;

export type BannerAction = 'retry' | 'upgrade' | 'byok' | 'microphone' | 'none';

/** The service names a missing own key "byok_key_required"; the banner knows it as "byok_key_missing". */
function bannerCode(code: string): string {
  return code === 'byok_key_required' ? 'byok_key_missing' : code;
}

export function bannerText(t: Translate, error: SessionError): string {
  const code = bannerCode(error.code);
  // The core words it "Meetings are not being saved: {cause}"; the banner says it in the page's language.
  if (code === 'history_unavailable') return t('errors.codes.history_unavailable', { cause: causeOf(error.message) });
  if ((bannerCodes as readonly string[]).includes(code)) return t(`errors.codes.${code}`);
  return t('errors.codes.unknown', { message: error.message || error.code });
}

export function bannerAction(error: SessionError, active: boolean): BannerAction {
  switch (bannerCode(error.code)) {
    case 'quota_exceeded':
      return 'upgrade';
    case 'byok_key_missing':
      return 'byok';
    case 'mic_silent':
      return 'microphone';
    case 'meeting_ended':
    case 'session_unauthorized':
      return active ? 'none' : 'retry';
    default:
      return error.retryable && !active ? 'retry' : 'none';
  }
}
