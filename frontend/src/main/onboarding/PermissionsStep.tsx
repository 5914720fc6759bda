// Microphone and system-audio access, polled while the step is shown.
import { useEffect, useState, type ReactNode } from 'react';
import { coreApi } from '../../lib/api';
import { restartApp } from '../../lib/bridge';
import { classNames } from '../../lib/classNames';
import { useI18n } from '../../i18n';
import { Panel } from '../../ui/controls';
import { Button } from '../../ui';
import { StepFrame } from './StepFrame';
import type { PermissionState, PermissionsStatus } from '../../lib/coreTypes';

type Kind = 'microphone' | 'system_audio';

/** Asks `permissions_status` at once and then every interval while the caller is shown. */
export function usePermissionPoll(intervalMs = 2000): PermissionsStatus | null {
  const [state, setState] = useState<PermissionsStatus | null>(null);
  useEffect(() => {
    let shown = true;
    const ask = () =>
      coreApi.permissionsStatus().then(
        (answer) => {
          if (shown && answer && typeof answer === 'object') setState(answer as PermissionsStatus);
        },
        () => undefined,
      );
    void ask();
    const timer = setInterval(ask, intervalMs);
    return () => {
      shown = false;
      clearInterval(timer);
    };
  }, [intervalMs]);
  return state;
}

function PermissionRow({
  title,
  description,
  state,
  children,
}: {
  title: string;
  description: string;
  state: PermissionState | undefined;
  children?: ReactNode;
}) {
  const { t } = useI18n();
  const granted = state === 'granted';
  return (
    <Panel className="flex items-start gap-4">
      <span
        aria-hidden="true"
        className={classNames(
          'flex size-8 shrink-0 items-center justify-center rounded-full border text-[15px] font-bold',
          granted ? 'border-accent text-accent' : 'border-line text-mute',
        )}
      >
        {granted ? '✓' : '–'}
      </span>
      <div className="min-w-0 flex-1">
        <div className="flex flex-wrap items-baseline gap-x-3">
          <span className="text-[15px] font-semibold">{title}</span>
          <span
            className={classNames(
              'text-[13px] font-medium',
              state === undefined ? 'text-dim' : granted ? 'text-accent' : 'text-warn',
            )}
          >
            {t(
              state === undefined
                ? 'onboarding.permissions.checking'
                : granted
                  ? 'onboarding.permissions.granted'
                  : 'onboarding.permissions.missing',
            )}
          </span>
        </div>
        <p className="mt-1 text-[13px] text-mute">{description}</p>
        {/* Before the first answer the row is neither granted nor missing: nothing to act on yet. */}
        {state !== undefined && !granted && children && <div className="mt-3 flex flex-wrap gap-2">{children}</div>}
      </div>
    </Panel>
  );
}

export function PermissionsStep({ back, next }: { back: () => void; next: () => void }) {
  const { t } = useI18n();
  const status = usePermissionPoll();
  const [asked, setAsked] = useState<Kind | null>(null);

  const open = (kind: Kind) => {
    setAsked(kind);
    coreApi.openPermissionSettings(kind).catch(() => undefined);
  };
  const mic = status?.microphone;
  const sys = status?.systemAudio;
  const askedState = asked === 'microphone' ? mic : asked === 'system_audio' ? sys : undefined;
  return (
    <StepFrame
      step="permissions"
      title={t('onboarding.permissions.title')}
      subtitle={t('onboarding.permissions.subtitle')}
      back={back}
      next={next}
      nextDisabled={!(mic === 'granted' && sys === 'granted')}
      footerExtra={
        mic === 'granted' && sys !== 'granted' ? (
          <Button variant="ghost" onClick={next}>
            {t('onboarding.permissions.continueAnyway')}
          </Button>
        ) : undefined
      }
    >
      <PermissionRow title={t('onboarding.permissions.mic')} description={t('onboarding.permissions.micDesc')} state={mic}>
        {mic === 'unknown' && (
          <Button
            size="sm"
            onClick={() => {
              coreApi.requestMicrophone().then(
                () => setAsked('microphone'),
                () => setAsked('microphone'),
              );
            }}
          >
            {t('onboarding.permissions.ask')}
          </Button>
        )}
        <Button size="sm" variant="ghost" onClick={() => open('microphone')}>
          {t('onboarding.permissions.openSettings')}
        </Button>
      </PermissionRow>
      <PermissionRow title={t('onboarding.permissions.sys')} description={t('onboarding.permissions.sysDesc')} state={sys}>
        <Button size="sm" variant="ghost" onClick={() => open('system_audio')}>
          {t('onboarding.permissions.openSettings')}
        </Button>
      </PermissionRow>
      {asked !== null && (
        <>
          {askedState !== 'granted' && <p className="text-[13px] text-warn">{t('onboarding.permissions.sysRequired')}</p>}
          <Panel className="flex items-center justify-between gap-4">
            <p className="min-w-0 text-[13px] text-mute">{t('onboarding.permissions.restartHint')}</p>
            <Button size="sm" variant="ghost" className="shrink-0" onClick={() => void restartApp()}>
              {t('onboarding.permissions.restart')}
            </Button>
          </Panel>
        </>
      )}
    </StepFrame>
  );
}
