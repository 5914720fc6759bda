// The sound check: a clip played on the output device and listened to through the system audio.
import { useEffect, useState } from 'react';
import { coreApi } from '../../lib/api';
import { listenEvent } from '../../lib/bridge';
import { classNames } from '../../lib/classNames';
import { useI18n } from '../../i18n';
import { Panel } from '../../ui/controls';
import { Button } from '../../ui';
import { StepFrame } from './StepFrame';
import type { AudioTestPayload } from '../../lib/coreTypes';

export type SoundState = 'idle' | 'playing' | 'ok' | 'failed';

const tips = ['tsOutput', 'tsPermission', 'tsRestart', 'tsVolume'] as const;

export function SoundStep({ back, next, onSoundOk }: { back: () => void; next: () => void; onSoundOk: () => void }) {
  const { t } = useI18n();
  const [state, setState] = useState<SoundState>('idle');
  const [payload, setPayload] = useState<AudioTestPayload | null>(null);

  useEffect(() => {
    const off = listenEvent<AudioTestPayload>('audio_test', (p) => {
      if (!p || typeof p !== 'object') return;
      setPayload(p);
      if (p.ok === true) {
        setState('ok');
        onSoundOk();
      } else {
        setState('failed');
      }
    });
    return () => {
      off();
      coreApi.audioTestStop().catch(() => undefined);
    };
  }, []);

  const play = () => {
    setPayload(null);
    setState('playing');
    coreApi.audioTestStart().catch(() => setState('failed'));
  };

  const label: Record<SoundState, string> = {
    idle: t('onboarding.sound.play'),
    playing: t('onboarding.sound.listening'),
    ok: t('onboarding.sound.works'),
    failed: t('onboarding.sound.failed'),
  };
  return (
    <StepFrame
      step="sound"
      title={t('onboarding.sound.title')}
      subtitle={t('onboarding.sound.subtitle')}
      back={back}
      next={next}
      nextLabel={t(state === 'ok' ? 'common.continue' : 'common.skip')}
    >
      <div className="flex flex-col items-center gap-3 py-4">
        <button
          type="button"
          aria-label={t('onboarding.sound.play')}
          disabled={state === 'playing'}
          onClick={play}
          className={classNames(
            'flex size-20 items-center justify-center rounded-full bg-accent text-accent-ink transition-transform duration-150',
            'outline-none focus-visible:ring-2 focus-visible:ring-accent/60 active:scale-95 disabled:cursor-not-allowed',
            state === 'playing' && 'pulse',
          )}
        >
          <svg width="28" height="28" viewBox="0 0 24 24" aria-hidden="true">
            <path d="M8 5.5v13l10.5-6.5z" fill="currentColor" />
          </svg>
        </button>
        <div
          data-testid="sound-state"
          className={classNames(
            'text-[16px] font-semibold',
            state === 'ok' && 'text-accent',
            state === 'failed' && 'text-error',
          )}
        >
          {label[state]}
        </div>
      </div>
      {state === 'ok' && (
        <div className="flex flex-col gap-3">
          <p className="text-center text-[14px] text-mute">{t('onboarding.sound.worksDesc')}</p>
          {payload?.text && (
            <Panel className="flex flex-col gap-2 text-[14px]">
              <div>
                <div className="text-[12px] font-medium text-dim">{t('onboarding.sound.recognized')}</div>
                <div>{payload.text}</div>
              </div>
              {payload.translation && (
                <div>
                  <div className="text-[12px] font-medium text-dim">{t('onboarding.sound.translated')}</div>
                  <div>{payload.translation}</div>
                </div>
              )}
            </Panel>
          )}
        </div>
      )}
      {state === 'failed' && (
        <Panel className="flex flex-col gap-3">
          <div className="text-[14px] font-semibold">{t('onboarding.sound.troubleshooting')}</div>
          <ul className="flex list-disc flex-col gap-1 pl-5 text-[13px] text-mute">
            {tips.map((tip) => (
              <li key={tip}>{t(`onboarding.sound.${tip}`)}</li>
            ))}
          </ul>
          {typeof payload?.levelDb === 'number' && (
            <div className="font-mono text-[13px]" data-testid="sound-level">
              {payload.levelDb} dBFS
            </div>
          )}
          <div>
            <Button size="sm" variant="ghost" onClick={play}>
              {t('common.retry')}
            </Button>
          </div>
        </Panel>
      )}
    </StepFrame>
  );
}
