import { StrictMode, useEffect } from 'react';
import { createRoot } from 'react-dom/client';
import { currentLocale, useI18n } from '../i18n';
import { refreshAccount, startOfflinePoll } from '../lib/account';
import { ErrorBoundary } from '../lib/errors';
import { startFeaturesSync } from '../lib/features';
import { followTheme, loadSettings } from '../lib/settings';
import '../styles/app.css';

// Placeholder main page: starts the page's shared state as the main window does, until its screens exist.
function MainPage() {
  const { t } = useI18n();
  useEffect(() => {
    loadSettings().catch(() => undefined);
    void refreshAccount();
    const stops = [startFeaturesSync(), startOfflinePoll(), followTheme()];
    return () => stops.forEach((stop) => stop());
  }, []);
  return (
    <main className="flex h-full flex-col items-center justify-center gap-2">
      <h1 className="text-2xl font-extrabold">{t('app.name')}</h1>
      <p className="text-mute">{t('app.tagline')}</p>
    </main>
  );
}

document.documentElement.lang = currentLocale();
createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <ErrorBoundary scope="main">
      <MainPage />
    </ErrorBoundary>
  </StrictMode>,
);
