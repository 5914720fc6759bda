// The home screen's speech recognition card: the mode (local only where it can run) and the mode in effect, with
// the way to a model when none is downloaded.
import { useI18n } from '../../i18n';
import { saveSettings, settingsStore } from '../../lib/settings';
import { useStore } from '../../lib/store';
import { Chip } from '../../ui/controls';
import { navigate } from '../nav';
import { localUnavailable } from '../screens/settings/RecognitionSection';
import { Card } from './Card';
import type { HomeStatus } from './useHomeStatus';

export const sttModes = ['auto', 'cloud', 'local'] as const;

export function SpeechCard({ active, status }: { active: boolean; status: HomeStatus }) {
  const { t } = useI18n();
  const sttMode = useStore(settingsStore, (s) => s.ai.sttMode);
  const { stt, refreshStt } = status;

  const chooseMode = (mode: string) => {
    saveSettings((s) => ({ ...s, ai: { ...s.ai, sttMode: mode } })).then(refreshStt, () => undefined);
  };

  return (
    <Card title={t('home.stt')}>
      <div className="flex flex-wrap gap-2">
        {sttModes.map((mode) => {
          const unavailable = mode === 'local' && localUnavailable(stt);
          return (
            <Chip
              key={mode}
              active={sttMode === mode}
              disabled={active || unavailable}
              title={unavailable ? t(`settings.ai.reasons.${stt?.reason ?? ''}`) : undefined}
              onClick={() => chooseMode(mode)}
            >
              {t(`settings.ai.${mode}`)}
            </Chip>
          );
        })}
      </div>
      <div className="text-[13px] text-mute" data-testid="stt-status">
        {stt?.effective ? (
          <>
            {t(stt.effective === 'local' ? 'settings.ai.effectiveLocal' : 'settings.ai.effectiveCloud')}{' '}
            {t(`settings.ai.reasons.${stt.reason ?? ''}`)}
            {stt.reason === 'no_model' && !localUnavailable(stt) && (
              <>
                {' '}
                <button
                  type="button"
                  className="font-medium text-accent hover:underline"
                  onClick={() => navigate('settings', 'ai')}
                >
                  {t('home.downloadModel')}
                </button>
              </>
            )}
          </>
        ) : (
          '—'
        )}
      </div>
    </Card>
  );
}
