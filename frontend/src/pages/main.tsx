import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { currentLocale } from '../i18n';
import { ErrorBoundary } from '../ui/ErrorBoundary';
import { MainRoot } from '../main/MainRoot';
import { startPulseClock } from '../lib/pulseClock';
import '../styles/app.css';
import { startBrowserBackend } from './browserBackend';

document.documentElement.lang = currentLocale();
startPulseClock();
startBrowserBackend();
createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <ErrorBoundary scope="main">
      <MainRoot />
    </ErrorBoundary>
  </StrictMode>,
);
