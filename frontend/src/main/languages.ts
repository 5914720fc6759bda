// The languages every language select offers.
import type { Translate } from '../i18n';
import type { SelectOption } from '../ui/Select';

export const languageCodes = [
  'en', 'ru', 'uk', 'kk', 'es', 'pt', 'fr', 'de', 'it', 'tr', 'pl', 'nl', 'ar', 'he', 'hi',
  'zh', 'ja', 'ko', 'vi', 'id', 'th', 'cs', 'ro', 'hu', 'el', 'sv', 'fi', 'no', 'da', 'fa',
] as const;

/** Select options "German · DE"; with the auto option first (empty value) for source-language selects. */
export function languageOptions(t: Translate, withAuto = false): SelectOption[] {
  const options = languageCodes.map((code) => ({
    value: code as string,
    label: `${t(`langs.${code}`)} · ${code.toUpperCase()}`,
  }));
  return withAuto ? [{ value: '', label: t('langs.auto') }, ...options] : options;
}
