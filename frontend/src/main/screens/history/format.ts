// Texts of the history lists: local dates and the language pair of a meeting.
import type { Locale } from '../../../i18n';

function localTime(iso: string, locale: Locale, options: Intl.DateTimeFormatOptions): string {
  const time = Date.parse(iso);
  return Number.isNaN(time) ? iso : new Date(time).toLocaleString(locale, options);
}

/** The start of a meeting as a local date and time. */
export function formatDateTime(iso: string, locale: Locale): string {
  return localTime(iso, locale, { dateStyle: 'medium', timeStyle: 'short' });
}

/** The local date alone. */
export function formatDate(iso: string, locale: Locale): string {
  return localTime(iso, locale, { dateStyle: 'medium' });
}

/** "EN → RU"; a meeting without a source language shows "AUTO". */
export function languagesText(langs: { source: string; target: string }): string {
  return `${(langs.source || 'auto').toUpperCase()} → ${langs.target.toUpperCase()}`;
}
