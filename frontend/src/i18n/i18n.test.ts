import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { en } from './en';
import { ru } from './ru';

function leaves(node: unknown, prefix = ''): Map<string, string> {
  const out = new Map<string, string>();
  for (const [k, v] of Object.entries(node as object)) {
    const key = prefix ? `${prefix}.${k}` : k;
    if (typeof v === 'string') out.set(key, v);
    else for (const [kk, vv] of leaves(v, key)) out.set(kk, vv);
  }
  return out;
}
const placeholders = (text: string) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

const enKeys = leaves(en);
const ruKeys = leaves(ru);

async function freshI18n() {
  vi.resetModules();
  return import('./index');
}

afterEach(() => {
  localStorage.clear();
  vi.unstubAllGlobals();
});

describe('dictionaries', () => {
  it('have the same 531 keys in 20 namespaces, every leaf a string', () => {
    expect([...ruKeys.keys()].sort()).toEqual([...enKeys.keys()].sort());
    expect(enKeys.size).toBe(531);
    expect(Object.keys(en)).toHaveLength(20);
  });

  it('hold the same placeholders in both languages', () => {
    for (const [key, text] of enKeys) expect(placeholders(ruKeys.get(key)!), key).toEqual(placeholders(text));
  });

  it('name no macOS keys, settings pages or Mac', () => {
    for (const [key, text] of [...enKeys, ...ruKeys]) {
      expect(text, key).not.toMatch(/[⌥⌘]|System Settings|Системн\S* настройк|this Mac|Privacy & Security/);
    }
  });

  it('have every key the code uses', () => {
    const root = resolve(import.meta.dirname, '..');
    const files: string[] = [];
    const walk = (dir: string) => {
      for (const name of readdirSync(dir)) {
        const path = join(dir, name);
        if (statSync(path).isDirectory()) walk(path);
        else if (/\.tsx?$/.test(name) && !/\.test\.tsx?$/.test(name) && !path.includes('/i18n/')) files.push(path);
      }
    };
    walk(root);
    const all = [...enKeys.keys()];
    const used: string[] = [];
    for (const file of files) {
      const text = readFileSync(file, 'utf8');
      for (const m of text.matchAll(/\b(?:t|translate)\(\s*(['"`])((?:(?!\1).)+)\1/g)) {
        const key = m[2];
        used.push(key);
        if (m[1] === '`' && key.includes('${')) {
          const pattern = new RegExp('^' + key.split(/\$\{[^}]+\}/).map((p) => p.replace(/[.*+?^$()|[\]\\]/g, '\\$&')).join('[^.]+') + '$');
          expect(all.some((k) => pattern.test(k)), `${file}: ${key}`).toBe(true);
        } else {
          expect(enKeys.has(key), `${file}: ${key}`).toBe(true);
        }
      }
    }
    expect(used.length).toBeGreaterThan(10);
  });
});

describe('lookup', () => {
  it.each([
    ['ru', 'overlay.quotaLow', { n: 7 }, 'Осталось 7 минут в этом месяце'],
    ['en', 'overlay.quotaLow', undefined, '{n} minutes left this month'],
    ['en', 'common.minutesOf', { used: 3 }, '3 / {limit} min'],
    ['en', 'common.minutesOf', { used: 0, limit: null }, '0 / null min'],
    ['en', 'no.such.key', { n: 1 }, 'no.such.key'],
    ['en', 'overlay', undefined, 'overlay'],
    ['en', 'errors.codes', undefined, 'errors.codes'],
    ['en', 'app.name.more', undefined, 'app.name.more'],
    ['ru', 'toast.error', { message: 'x {y}' }, 'Ошибка: x {y}'],
  ] as const)('%s %s %j → %s', async (locale, key, params, expected) => {
    const i18n = await freshI18n();
    i18n.setLocale(locale);
    expect(i18n.translate(key, params)).toBe(expected);
  });

  it('falls back to English for a key only English has', async () => {
    const i18n = await freshI18n();
    (i18n.dictionaries.en as unknown as Record<string, unknown>).later = { only: 'English only' };
    i18n.setLocale('ru');
    expect(i18n.translate('later.only')).toBe('English only');
    delete (i18n.dictionaries.en as unknown as Record<string, unknown>).later;
  });
});

describe('locale', () => {
  it.each([
    ['de', 'ru-RU', 'ru'],
    ['de', 'RU', 'ru'],
    ['de', 'uk-UA', 'en'],
    [null, 'ru', 'ru'],
    ['ru', 'en-US', 'ru'],
    ['en', 'ru-RU', 'en'],
    [null, undefined, 'en'],
  ])('stored %s, browser %s → %s', async (stored, language, expected) => {
    if (stored !== null) localStorage.setItem('orvek.locale', stored);
    vi.stubGlobal('navigator', { language });
    const i18n = await freshI18n();
    expect(i18n.currentLocale()).toBe(expected);
    expect(localStorage.getItem('orvek.locale')).toBe(stored);
  });

  it('setLocale stores, sets lang and notifies; the same value again does nothing', async () => {
    const i18n = await freshI18n();
    i18n.setLocale('en');
    const setItem = vi.spyOn(Storage.prototype, 'setItem');
    const seen = vi.fn();
    i18n.subscribeLocale(seen);
    i18n.setLocale('ru');
    expect(localStorage.getItem('orvek.locale')).toBe('ru');
    expect(document.documentElement.lang).toBe('ru');
    expect(seen).toHaveBeenCalledTimes(1);
    setItem.mockClear();
    i18n.setLocale('ru');
    expect(setItem).not.toHaveBeenCalled();
    expect(seen).toHaveBeenCalledTimes(1);
    setItem.mockRestore();
  });
});
