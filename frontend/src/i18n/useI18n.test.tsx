import { act, render, screen } from '@testing-library/react';
import { afterEach, expect, it, vi } from 'vitest';

afterEach(() => localStorage.clear());

it('components using the texts render again in the new locale, and only on a change', async () => {
  vi.resetModules();
  const { useI18n, setLocale } = await import('./index');
  setLocale('en');
  let renders = 0;
  function Title() {
    const { t, locale } = useI18n();
    renders += 1;
    return <h1 lang={locale}>{t('nav.history')}</h1>;
  }
  render(<Title />);
  expect(screen.getByRole('heading')).toHaveTextContent('History');
  const before = renders;
  act(() => setLocale('ru'));
  expect(screen.getByRole('heading')).toHaveTextContent('История');
  expect(screen.getByRole('heading')).toHaveAttribute('lang', 'ru');
  act(() => setLocale('ru'));
  expect(renders).toBe(before + 1);
});
