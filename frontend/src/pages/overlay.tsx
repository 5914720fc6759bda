import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { useI18n } from '../i18n';
import { ErrorBoundary } from '../lib/errors';
import '../styles/app.css';

function OverlayPage() {
  const { t } = useI18n();
  return (
    <div className="glass m-2 inline-flex items-center gap-2 px-3 py-2 text-[13px] text-mute">
      <span aria-hidden="true" className="pulse size-2 rounded-full bg-accent" />
      {t('app.name')}
    </div>
  );
}

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <ErrorBoundary scope="overlay" fallback={null}>
      <OverlayPage />
    </ErrorBoundary>
  </StrictMode>,
);
