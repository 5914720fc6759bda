import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import '../styles/app.css';

function OverlayPage() {
  return <div className="p-3">Orvek</div>;
}

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <OverlayPage />
  </StrictMode>,
);
