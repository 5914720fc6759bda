// A page opened in a plain browser talks to the in-page mock backend, but only in the browser-mode build
// (`npm run dev`, `vite build --mode browser`). In the build the program embeds the mode is fixed at build time:
// the call below is dropped, and with it, unused, the mock and its sample data (a test scans the build for them).
import { installBrowserBackend } from '../lib/bridge';
import { mockBrowserBackend } from '../mock/backend';

export function startBrowserBackend(): void {
  if (import.meta.env.MODE === 'browser') installBrowserBackend(mockBrowserBackend);
}
