// The home screen's audio card: the output device (kept on this device) and the sound test with its outcome.
import { useI18n } from '../../i18n';
import { deviceLocalStore, setDeviceLocal } from '../../lib/deviceLocal';
import { useStore } from '../../lib/store';
import { Button } from '../../ui/Button';
import { Select } from '../../ui/Select';
import { Card } from './Card';
import type { HomeStatus } from './useHomeStatus';

export function AudioCard({ active, status }: { active: boolean; status: HomeStatus }) {
  const { t } = useI18n();
  const outputChoice = useStore(deviceLocalStore, (d) => d.outputDevice);
  const { devices, perms, test, startSoundTest } = status;

  const outputs = devices?.outputs ?? [];
  const shownOutput =
    outputs.find((o) => outputChoice && o.id === outputChoice) ?? outputs.find((o) => o.isDefault) ?? outputs[0];

  const testText =
    test === 'ok' ? (
      <span className="text-accent">{t('onboarding.sound.works')}</span>
    ) : test === 'failed' ? (
      <span className="text-error">{t('onboarding.sound.failed')}</span>
    ) : (
      <span className="text-dim">{perms?.systemAudio === 'granted' ? t('home.sysAudioOk') : t('home.sysAudioMissing')}</span>
    );

  return (
    <Card title={t('home.audio')}>
      <Select
        aria-label={t('home.audio')}
        options={
          outputs.length
            ? outputs.map((o) => ({ value: o.id, label: o.name }))
            : [{ value: '', label: t('settings.audio.none') }]
        }
        value={shownOutput?.id ?? ''}
        disabled={active || !outputs.length}
        onChange={(v) => setDeviceLocal({ outputDevice: v })}
      />
      <div className="flex items-center gap-3 text-[13px]">
        <Button variant="ghost" size="sm" disabled={active || test === 'playing'} onClick={startSoundTest}>
          {test === 'playing' ? t('onboarding.sound.listening') : t('home.testAudio')}
        </Button>
        <span data-testid="sound-status">{testText}</span>
      </div>
    </Card>
  );
}
