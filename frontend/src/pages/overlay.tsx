import { StrictMode, useEffect, useState } from 'react';
import { createRoot } from 'react-dom/client';
import { useI18n } from '../i18n';
import { listenEvent } from '../lib/bridge';
import { ErrorBoundary } from '../lib/errors';
import { startFeaturesSync } from '../lib/features';
import '../styles/app.css';

// Placeholder overlay page: shows the session state it follows, until the overlay panels exist.
function OverlayPage() {
  const { t } = useI18n();
  const [state, setState] = useState('idle');
  useEffect(() => {
    const stopSync = startFeaturesSync();
    const off = listenEvent<{ state?: unknown }>('state', (p) => {
      if (typeof p?.state === 'string') setState(p.state);
    });
    return () => {
      off();
      stopSync();
    };
  }, []);
  const label = state === 'listening' ? t('overlay.listening') : state === 'paused' ? t('overlay.paused') : t('overlay.idle');
  return (
    <div className="glass m-2 inline-flex items-center gap-2 px-3 py-2 text-[13px] text-mute" data-state={state}>
      <span aria-hidden="true" className={state === 'listening' ? 'pulse size-2 rounded-full bg-accent' : 'size-2 rounded-full bg-dim'} />
      {t('app.name')} · {label}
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
