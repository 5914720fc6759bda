import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { ErrorBoundary } from '../ui/ErrorBoundary';
import { startPulseClock } from '../lib/pulseClock';
import { OverlayApp } from '../overlay/OverlayApp';
import { currentOverlayMode } from '../overlay/mode';
import { releaseRegions } from '../overlay/regions';
import '../styles/app.css';
import '../overlay/overlay.css';
import { startBrowserBackend } from './browserBackend';

const mode = currentOverlayMode();

startPulseClock();
startBrowserBackend();
createRoot(document.getElementById('root')!).render(
  <StrictMode>
    {/* A crashed page has nothing to click: the window gives its rectangles back before it goes empty. */}
    <ErrorBoundary scope="overlay" fallback={null} onCrash={mode.reporting ? releaseRegions : undefined}>
      <OverlayApp mode={mode} />
    </ErrorBoundary>
  </StrictMode>,
);
