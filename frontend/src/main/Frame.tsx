// The application frame: sidebar with navigation and account box, the banners, the current screen, toasts.
import { useEffect, type ReactNode } from 'react';
import { useI18n } from '../i18n';
import { accountStore } from '../lib/account';
import { classNames } from '../lib/classNames';
import { useStore } from '../lib/store';
import { minutesUsedLabel, planLabel } from './accountLabels';
import { navigate, navStore, screens, type Screen } from './nav';
import { ErrorBanner, OfflineBanner, UpdateBanner } from './banners';
import { followMeetingEnds, followSummaries } from './screens/history';
import { Wordmark } from './LogoMark';
import { isActive, sessionStore } from './sessionStore';
import { ToastStack } from './ToastStack';

const navKey: Record<Screen, string> = {
  home: 'nav.session',
  context: 'nav.context',
  live: 'nav.live',
  history: 'nav.history',
  settings: 'nav.settings',
};

function AccountBox() {
  const { t } = useI18n();
  const me = useStore(accountStore, (a) => a.me);
  return (
    <div className="border-t border-line px-4 py-4 text-[12px]">
      {me ? (
        <>
          <div className="truncate font-medium text-ink" title={me.email}>
            {me.email}
          </div>
          <div className="mt-0.5 truncate text-dim">
            {planLabel(t, me.plan)} · {minutesUsedLabel(t, me)}
          </div>
        </>
      ) : (
        <div className="text-dim">{t('settings.account.notSignedIn')}</div>
      )}
    </div>
  );
}

export function AppFrame({ children }: { children?: ReactNode }) {
  const { t } = useI18n();
  const current = useStore(navStore, (n) => n.screen);
  const active = useStore(sessionStore, (s) => isActive(s.engine));
  useEffect(() => {
    const stops = [followSummaries(), followMeetingEnds()];
    return () => stops.forEach((stop) => stop());
  }, []);
  return (
    <div className="flex h-full">
      <aside className="flex w-[200px] shrink-0 flex-col border-r border-line bg-bg-2">
        <div className="px-4 pt-5 pb-6">
          <Wordmark />
        </div>
        <nav aria-label="Main" className="flex flex-1 flex-col gap-1 px-2">
          {screens.map((screen) => (
            <button
              key={screen}
              type="button"
              aria-current={screen === current ? 'page' : undefined}
              onClick={() => navigate(screen)}
              className={classNames(
                'flex h-9 items-center gap-2 rounded-btn px-3 text-left text-[14px] font-medium transition-colors',
                screen === current ? 'bg-ink/8 text-ink' : 'text-mute hover:bg-ink/4 hover:text-ink',
              )}
            >
              <span className="truncate">{t(navKey[screen])}</span>
              {screen === 'live' && active && (
                <span aria-hidden="true" data-testid="live-dot" className="pulse size-2 rounded-full bg-accent" />
              )}
            </button>
          ))}
        </nav>
        <AccountBox />
      </aside>
      <main className="min-w-0 flex-1 overflow-y-auto">
        <UpdateBanner />
        <OfflineBanner />
        <ErrorBanner />
        {children}
      </main>
      <ToastStack />
    </div>
  );
}
