// The three strips above every screen: an update on offer, no connection, and the meeting's error.
import { useEffect, useState, type ReactNode } from 'react';
import { useI18n } from '../i18n';
import { refreshAccount, accountStore } from '../lib/account';
import { coreApi } from '../lib/api';
import { inShell, openExternal } from '../lib/bridge';
import { classNames } from '../lib/classNames';
import { billingUrl } from '../lib/links';
import { useStore } from '../lib/store';
import { showToast } from '../lib/toast';
import { navigate } from './nav';
import { Button } from '../ui/Button';
import { bannerAction, bannerText, type BannerAction } from './bannerRules';
import { dismissSessionError, isActive, retrySession, sessionStore } from './sessionStore';

export const updateFirstCheckMs = 15000;
export const updateCheckEveryMs = 21600000;

function Strip({ tone, children }: { tone: 'info' | 'warn' | 'error'; children: ReactNode }) {
  return (
    <div
      role={tone === 'error' ? 'alert' : undefined}
      className={classNames(
        'flex flex-wrap items-center gap-x-4 gap-y-2 border-b px-6 py-3 text-[13px]',
        tone === 'error' && 'border-error/30 bg-error/10',
        tone === 'warn' && 'border-warn/30 bg-warn/10',
        tone === 'info' && 'border-accent/30 bg-accent/10',
      )}
    >
      {children}
    </div>
  );
}

export function UpdateBanner() {
  const { t } = useI18n();
  const active = useStore(sessionStore, (s) => isActive(s.engine));
  const [version, setVersion] = useState<string | null>(null);
  const [dismissed, setDismissed] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    if (!inShell) return;
    let live = true;
    const check = () => {
      coreApi.checkUpdate().then(
        (answer) => {
          if (!live) return;
          const a = answer as { available?: unknown; version?: unknown } | null | undefined;
          if (a && a.available === true) setVersion(typeof a.version === 'string' ? a.version : '');
          else setVersion(null);
        },
        () => undefined,
      );
    };
    const first = setTimeout(check, updateFirstCheckMs);
    const every = setInterval(check, updateCheckEveryMs);
    return () => {
      live = false;
      clearTimeout(first);
      clearInterval(every);
    };
  }, []);

  if (version === null || version === dismissed || active) return null;
  const install = () => {
    setBusy(true);
    coreApi.installUpdate().then(
      () => undefined,
      (e: unknown) => {
        showToast(t('toast.error', { message: String(e) }), 'error');
        setBusy(false);
      },
    );
  };
  return (
    <Strip tone="info">
      <span className="min-w-0 flex-1">{t('updates.banner', { version })}</span>
      <Button size="sm" disabled={busy} onClick={install}>
        {t('updates.bannerInstall')}
      </Button>
      <Button size="sm" variant="ghost" onClick={() => setDismissed(version)}>
        {t('updates.bannerLater')}
      </Button>
    </Strip>
  );
}

export function OfflineBanner() {
  const { t } = useI18n();
  const offline = useStore(accountStore, (a) => a.offline);
  const [busy, setBusy] = useState(false);
  if (!offline) return null;
  const retry = () => {
    setBusy(true);
    refreshAccount().finally(() => setBusy(false));
  };
  return (
    <Strip tone="warn">
      <span className="min-w-0 flex-1">{t('offline.banner')}</span>
      <Button size="sm" variant="ghost" disabled={busy} onClick={retry}>
        {t('common.retry')}
      </Button>
    </Strip>
  );
}

async function runAction(action: BannerAction): Promise<void> {
  switch (action) {
    case 'retry':
      await retrySession();
      return;
    case 'upgrade':
      coreApi.trackUpgradeClicked('banner').catch(() => undefined);
      await openExternal(billingUrl());
      return;
    case 'byok':
      navigate('settings', 'byok');
      return;
    case 'microphone':
      await coreApi.openPermissionSettings('microphone');
      return;
    default:
      return;
  }
}

export function ErrorBanner() {
  const { t } = useI18n();
  const error = useStore(sessionStore, (s) => s.lastError);
  const active = useStore(sessionStore, (s) => isActive(s.engine));
  const [busy, setBusy] = useState(false);
  if (!error) return null;
  const action = bannerAction(error, active);
  const act = () => {
    setBusy(true);
    runAction(action).then(
      () => {
        setBusy(false);
        // A retry opens a new page session, which already cleared the error.
        if (action !== 'retry') dismissSessionError();
      },
      (e: unknown) => {
        setBusy(false);
        showToast(t('toast.error', { message: String(e) }), 'error');
      },
    );
  };
  return (
    <Strip tone="error">
      <span className="min-w-0 flex-1 text-error" data-code={error.code}>
        {bannerText(t, error)}
      </span>
      {action !== 'none' && (
        <Button size="sm" disabled={busy} onClick={act} data-action={action}>
          {t(`errors.actions.${action}`)}
        </Button>
      )}
      <Button size="sm" variant="ghost" onClick={dismissSessionError}>
        {t('errors.dismiss')}
      </Button>
    </Strip>
  );
}
