import '@testing-library/jest-dom/vitest';
import { cleanup } from '@testing-library/react';
import { afterEach } from 'vitest';

afterEach(() => {
  cleanup();
  // A page's mock backend holds a broadcast channel and timers; close it so nothing outlives the test.
  window.__orvekMock?.close();
  delete window.__orvekMock;
});
