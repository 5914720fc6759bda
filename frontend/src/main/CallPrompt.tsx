// Asks whether to start a meeting when the core reports a call in another application.
import { useEffect, useState } from 'react';
import { translate, useI18n } from '../i18n';
import { listenEvent } from '../lib/bridge';
import { settingsStore } from '../lib/settings';
import { showToast } from '../lib/toast';
import { Button } from '../ui/Button';
import { sessionStore, startMeeting } from './sessionStore';
import type { CallDetected } from '../lib/coreTypes';

function appName(app: string): string {
  return app === 'browser' ? translate('callDetect.browser') : app;
}

export function CallPrompt() {
  const { t } = useI18n();
  const [call, setCall] = useState<CallDetected | null>(null);
  const [busy, setBusy] = useState(false);

  useEffect(
    () =>
      listenEvent<unknown>('call_detected', (payload) => {
        const p = (payload ?? {}) as Partial<CallDetected>;
        const detected = { app: typeof p.app === 'string' ? p.app : '', bundleId: String(p.bundleId ?? '') };
        const mode = settingsStore.get().callDetection;
        if (mode === 'auto') {
          showToast(translate('callDetect.autoStarted', { app: appName(detected.app) }), 'info');
        } else if (mode === 'ask' && !sessionStore.get().current) {
          setCall(detected);
        }
      }),
    [],
  );

  if (!call) return null;
  const title = t('callDetect.title', { app: appName(call.app) });
  const start = () => {
    setBusy(true);
    const { source, target } = settingsStore.get().languages;
    startMeeting({ sourceLang: source ?? '', targetLang: target }).then(
      () => {
        setBusy(false);
        setCall(null);
      },
      (e: unknown) => {
        setBusy(false);
        showToast(t('toast.error', { message: String(e) }), 'error');
      },
    );
  };
  return (
    <div
      role="dialog"
      aria-label={title}
      className="fixed bottom-6 left-1/2 z-40 flex w-[420px] max-w-[calc(100vw-2rem)] -translate-x-1/2 flex-col gap-3 rounded-panel border border-line bg-bg-2 p-5 shadow-2xl"
    >
      <h2 className="text-[16px] font-bold">{title}</h2>
      <p className="text-[13px] text-mute">{t('callDetect.hint')}</p>
      <div className="flex justify-end gap-2">
        <Button variant="ghost" size="sm" onClick={() => setCall(null)}>
          {t('callDetect.notNow')}
        </Button>
        <Button size="sm" disabled={busy} onClick={start}>
          {t('callDetect.start')}
        </Button>
      </div>
    </div>
  );
}
