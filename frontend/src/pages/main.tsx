import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { currentLocale, useI18n } from '../i18n';
import { applyTheme } from '../lib/settings';
import { ErrorBoundary } from '../lib/errors';
import '../styles/app.css';

function MainPage() {
  const { t } = useI18n();
  return (
    <main className="flex h-full flex-col items-center justify-center gap-2">
      <h1 className="text-2xl font-extrabold">{t('app.name')}</h1>
      <p className="text-mute">{t('app.tagline')}</p>
    </main>
  );
}

document.documentElement.lang = currentLocale();
applyTheme('dark');
createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <ErrorBoundary scope="main">
      <MainPage />
    </ErrorBoundary>
  </StrictMode>,
);
