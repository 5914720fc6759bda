// Interface language of this page and the text lookup. The locale is a device-local choice kept under
// "orvek.locale"; each window reads it once at load and changes only through `setLocale`.
import { useCallback, useSyncExternalStore } from 'react';
import { en } from './en';
import { ru } from './ru';
import type { Dictionary } from './types';

export type Locale = 'en' | 'ru';
export type TextParams = Record<string, unknown>;

export const locales: readonly Locale[] = ['en', 'ru'];
export const dictionaries: Record<Locale, Dictionary> = { en, ru };

export const localeStorageKey = 'orvek.locale';

/** "ru" for any browser language that begins with "ru" (any letter case), "en" otherwise. */
export function detectLocale(browserLanguage?: string | null): Locale {
  return typeof browserLanguage === 'string' && browserLanguage.toLowerCase().startsWith('ru') ? 'ru' : 'en';
}

function initialLocale(): Locale {
  try {
    const stored = globalThis.localStorage?.getItem(localeStorageKey);
    if (stored === 'en' || stored === 'ru') return stored;
  } catch {
    // storage unavailable: fall through to the browser language
  }
  return detectLocale(typeof navigator === 'undefined' ? undefined : navigator.language);
}

let locale: Locale = initialLocale();
const subscribers = new Set<() => void>();

export function currentLocale(): Locale {
  return locale;
}

export function setLocale(next: Locale): void {
  if (next === locale) return;
  locale = next;
  try {
    globalThis.localStorage?.setItem(localeStorageKey, next);
  } catch {
    // a failed write only means the choice is not remembered
  }
  if (typeof document !== 'undefined') document.documentElement.lang = next;
  for (const fn of [...subscribers]) fn();
}

export function subscribeLocale(fn: () => void): () => void {
  subscribers.add(fn);
  return () => {
    subscribers.delete(fn);
  };
}

function walk(dict: unknown, key: string): string | undefined {
  let node: unknown = dict;
  for (const segment of key.split('.')) {
    if (node === null || typeof node !== 'object' || !Object.prototype.hasOwnProperty.call(node, segment)) {
      return undefined;
    }
    node = (node as Record<string, unknown>)[segment];
  }
  return typeof node === 'string' ? node : undefined;
}

const placeholder = /\{(\w+)\}/g;

/** Replaces every `{name}` that is a property of the parameters; other placeholders stay as written. */
export function fillPlaceholders(text: string, params?: TextParams): string {
  if (!params) return text;
  return text.replace(placeholder, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(params, name) ? String(params[name]) : whole,
  );
}

/** The text of a key in the given locale, then in English, then the key itself. */
export function lookup(loc: Locale, key: string, params?: TextParams): string {
  const text = walk(dictionaries[loc], key) ?? walk(dictionaries.en, key) ?? key;
  return fillPlaceholders(text, params);
}

export function translate(key: string, params?: TextParams): string {
  return lookup(locale, key, params);
}

export type Translate = (key: string, params?: TextParams) => string;

export function useI18n(): { t: Translate; locale: Locale; setLocale: (l: Locale) => void } {
  const loc = useSyncExternalStore(subscribeLocale, currentLocale, currentLocale);
  const t = useCallback<Translate>((key, params) => lookup(loc, key, params), [loc]);
  return { t, locale: loc, setLocale };
}
