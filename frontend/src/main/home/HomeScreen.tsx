// The home screen: start and stop, the preset, the cards (features, languages, audio, speech recognition), the
// meeting's status and minutes, and the most recent meetings.
import { useState } from 'react';
import { useI18n } from '../../i18n';
import { settingsStore } from '../../lib/settings';
import { useStore } from '../../lib/store';
import { showToast } from '../../lib/toast';
import { Button } from '../../ui/Button';
import { Chip } from '../../ui/controls';
import { FeaturesPanel } from '../FeaturesPanel';
import { navigate } from '../nav';
import { presetsStore } from '../presets';
import { RecentMeetings } from '../screens/history';
import { isActive, sessionStore, startMeeting, stopMeeting } from '../sessionStore';
import { AudioCard } from './AudioCard';
import { Card } from './Card';
import { LanguagesCard } from './LanguagesCard';
import { SpeechCard } from './SpeechCard';
import { StartButton, StatusLine } from './StatusLine';
import { useHomeStatus } from './useHomeStatus';

export function HomeScreen() {
  const { t } = useI18n();
  const engine = useStore(sessionStore, (s) => s.engine);
  const active = isActive(engine);
  const presets = useStore(presetsStore, (p) => p.list);
  const status = useHomeStatus();

  const [busy, setBusy] = useState(false);
  const [presetId, setPresetId] = useState<string | undefined>(undefined);

  const toggle = async () => {
    setBusy(true);
    try {
      if (isActive(sessionStore.get().engine)) {
        await stopMeeting();
      } else {
        const preset = presets.find((p) => p.id === presetId);
        const { source, target } = settingsStore.get().languages;
        await startMeeting({
          presetId: preset?.id,
          presetName: preset?.name,
          sourceLang: source ?? '',
          targetLang: target,
        }).catch((e: unknown) => showToast(t('toast.error', { message: String(e) }), 'error'));
      }
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="mx-auto flex max-w-[760px] flex-col gap-4 px-6 py-6">
      <StartButton busy={busy} onPress={() => void toggle()} />
      {active && (
        <div>
          <Button variant="ghost" size="sm" onClick={() => navigate('live')}>
            {t('home.openLive')}
          </Button>
        </div>
      )}

      <div className="flex flex-wrap gap-2">
        <Chip active={presetId === undefined} disabled={active} onClick={() => setPresetId(undefined)}>
          {t('home.noContext')}
        </Chip>
        {presets.map((p) => (
          <Chip key={p.id} active={presetId === p.id} disabled={active} onClick={() => setPresetId(p.id)}>
            {p.name}
          </Chip>
        ))}
        <Chip onClick={() => navigate('context', 'new')}>{t('home.newPreset')}</Chip>
      </div>

      <Card title={t('features.title')}>
        <FeaturesPanel compact />
      </Card>

      <LanguagesCard active={active} />

      <div className="grid grid-cols-1 gap-4 md:grid-cols-2">
        <AudioCard active={active} status={status} />
        <SpeechCard active={active} status={status} />
      </div>

      <StatusLine engine={engine} />

      <RecentMeetings />

      <p className="text-[12px] text-dim">{t('home.hint')}</p>
    </div>
  );
}
