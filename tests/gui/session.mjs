// The application as the tests that drive it start it: a private PulseAudio daemon, a fake service and the real
// application against both, on its main window. `stop()` ends them in reverse order, also after a failed start.
// `appOptions` go to `startApp` besides these (`attached`, `onDisplay`, …).
import { startApp, startFakeService } from './harness.mjs';
import { startPulse } from './pulse.mjs';

export async function startAppSession({
  devices,
  startService = () => startFakeService(process.env.ORVEK_FAKE_SERVICE),
  binary,
  appOptions = {},
} = {}) {
  const parts = {};
  parts.stop = async () => {
    if (parts.app) await parts.app.stop();
    if (parts.fake) await parts.fake.stop();
    if (parts.pulse) await parts.pulse.stop();
  };
  try {
    parts.pulse = await startPulse(devices ? { devices } : undefined);
    parts.fake = await startService();
    parts.app = await startApp({
      ...appOptions,
      binary,
      env: { ...parts.pulse.env, ORVEK_API: parts.fake.url },
      keyring: true,
    });
    await parts.app.driver.switchTo().window(parts.app.windows.main);
  } catch (e) {
    await parts.stop();
    throw e;
  }
  return parts;
}
