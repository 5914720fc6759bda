import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import '../styles/app.css';

function MainPage() {
  return <main className="p-6">Orvek</main>;
}

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <MainPage />
  </StrictMode>,
);
