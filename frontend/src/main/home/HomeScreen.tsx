// The home screen: preset, languages, output device and recognition mode, the sound test, start and stop,
// the meeting's status and minutes, and the most recent meetings.
import { useEffect, useState, type ReactNode } from 'react';
import { useI18n, type Translate } from '../../i18n';
import { accountStore } from '../../lib/account';
import { coreApi } from '../../lib/api';
import { listenEvent } from '../../lib/bridge';
import { classNames } from '../../lib/classNames';
import { deviceLocalStore, setDeviceLocal } from '../../lib/deviceLocal';
import { saveSettings, settingsStore } from '../../lib/settings';
import { useStore } from '../../lib/store';
import { showToast } from '../../lib/toast';
import { minutesLeftLabel, minutesUsedLabel } from '../accountLabels';
import { Chip, Panel } from '../../ui/controls';
import { FeaturesPanel } from '../FeaturesPanel';
import { formatClock } from '../../lib/format';
import { languageOptions } from '../languages';
import { navigate } from '../nav';
import { presetsStore } from '../presets';
import { Button } from '../../ui/Button';
import { Select } from '../../ui/Select';
import { RecentMeetings } from '../screens/history';
import { localUnavailable } from '../screens/settings/RecognitionSection';
import { StateDot, useElapsed } from '../sessionParts';
import { isActive, sessionStore, startMeeting, stopMeeting } from '../sessionStore';
import type { AudioDevices, PermissionsStatus, SttStatus } from '../../lib/coreTypes';

export const sttModes = ['auto', 'cloud', 'local'] as const;


type SoundTest = 'idle' | 'playing' | 'ok' | 'failed';

function Card({ title, children, className }: { title: string; children: ReactNode; className?: string }) {
  return (
    <Panel className={classNames('flex flex-col gap-3', className)}>
      <h2 className="text-[12px] font-semibold tracking-wide text-mute uppercase">{title}</h2>
      {children}
    </Panel>
  );
}

/** The status line's text and tone for an engine state. */
export function stateLine(t: Translate, engine: string): { text: string; error: boolean } {
  if (engine.startsWith('error:')) return { text: t('home.state.error', { code: engine.slice(6) }), error: true };
  return { text: t(`home.state.${engine}`, { code: '' }), error: false };
}

function StartButton({ busy, onPress }: { busy: boolean; onPress: () => void }) {
  const { t } = useI18n();
  const active = useStore(sessionStore, (s) => isActive(s.engine));
  const startedAt = useStore(sessionStore, (s) => s.current?.startedAt ?? null);
  const elapsed = useElapsed(active ? startedAt : null);
  return (
    <Button
      size="lg"
      variant={active ? 'ghost' : 'primary'}
      pulse={active}
      disabled={busy}
      onClick={onPress}
      className={classNames('w-full', active && 'text-mute')}
    >
      {active ? (
        <span>
          {t('home.listening')} <span className="font-mono">{formatClock(elapsed / 1000)}</span> · {t('home.stop')}
        </span>
      ) : (
        t('home.start')
      )}
    </Button>
  );
}

function Minutes() {
  const { t } = useI18n();
  const quota = useStore(sessionStore, (s) => s.quota);
  const me = useStore(accountStore, (a) => a.me);
  const left = quota ? minutesLeftLabel(t, quota.minutesLeft, me) : undefined;
  if (quota && left !== undefined) {
    return <span className={classNames('font-mono', quota.warn ? 'text-warn' : 'text-dim')}>{left}</span>;
  }
  if (me) return <span className="font-mono text-dim">{minutesUsedLabel(t, me)}</span>;
  return null;
}

export function HomeScreen() {
  const { t } = useI18n();
  const engine = useStore(sessionStore, (s) => s.engine);
  const active = isActive(engine);
  const presets = useStore(presetsStore, (p) => p.list);
  const languages = useStore(settingsStore, (s) => s.languages);
  const sttMode = useStore(settingsStore, (s) => s.ai.sttMode);
  const outputChoice = useStore(deviceLocalStore, (d) => d.outputDevice);

  const [busy, setBusy] = useState(false);
  const [presetId, setPresetId] = useState<string | undefined>(undefined);
  const [devices, setDevices] = useState<AudioDevices | null>(null);
  const [perms, setPerms] = useState<PermissionsStatus | null>(null);
  const [stt, setStt] = useState<SttStatus | null>(null);
  const [test, setTest] = useState<SoundTest>('idle');

  useEffect(() => {
    let shown = true;
    const keep = <T,>(set: (v: T) => void) => (answer: unknown) => {
      if (shown && answer != null && typeof answer === 'object') set(answer as T);
    };
    coreApi.listAudioDevices().then(keep<AudioDevices>(setDevices), () => undefined);
    coreApi.permissionsStatus().then(keep<PermissionsStatus>(setPerms), () => undefined);
    coreApi.sttStatus().then(keep<SttStatus>(setStt), () => undefined);
    const off = listenEvent<unknown>('audio_test', (payload) => {
      const ok = (payload as { ok?: unknown } | null)?.ok === true;
      setTest(ok ? 'ok' : 'failed');
    });
    return () => {
      shown = false;
      off();
    };
  }, []);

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

  const saveLanguage = (key: 'source' | 'target', value: string) => {
    saveSettings((s) => ({ ...s, languages: { ...s.languages, [key]: value } })).catch(() => undefined);
  };
  const swap = () => {
    const { source, target } = settingsStore.get().languages;
    saveSettings((s) => ({ ...s, languages: { ...s.languages, source: target, target: source } })).catch((e: unknown) =>
      showToast(t('toast.error', { message: String(e) }), 'error'),
    );
  };
  const chooseMode = (mode: string) => {
    saveSettings((s) => ({ ...s, ai: { ...s.ai, sttMode: mode } })).then(
      () => coreApi.sttStatus().then((answer) => answer != null && typeof answer === 'object' && setStt(answer as SttStatus), () => undefined),
      () => undefined,
    );
  };
  const soundTest = () => {
    setTest('playing');
    coreApi.audioTestStart().catch(() => setTest('failed'));
  };

  const outputs = devices?.outputs ?? [];
  const shownOutput =
    outputs.find((o) => outputChoice && o.id === outputChoice) ?? outputs.find((o) => o.isDefault) ?? outputs[0];

  const line = stateLine(t, engine);
  const testText =
    test === 'ok' ? (
      <span className="text-accent">{t('onboarding.sound.works')}</span>
    ) : test === 'failed' ? (
      <span className="text-error">{t('onboarding.sound.failed')}</span>
    ) : (
      <span className="text-dim">{perms?.systemAudio === 'granted' ? t('home.sysAudioOk') : t('home.sysAudioMissing')}</span>
    );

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

      <Card title={t('home.languages')}>
        <div className="flex items-center gap-2">
          <div className="min-w-0 flex-1">
            <Select
              aria-label={t('live.from')}
              options={languageOptions(t, true)}
              value={languages.source ?? ''}
              disabled={active}
              onChange={(v) => saveLanguage('source', v)}
            />
          </div>
          <Button
            variant="ghost"
            size="sm"
            title={t('home.swap')}
            aria-label={t('home.swap')}
            disabled={!languages.source || active}
            onClick={swap}
          >
            ⇄
          </Button>
          <div className="min-w-0 flex-1">
            <Select
              aria-label={t('live.to')}
              options={languageOptions(t)}
              value={languages.target}
              disabled={active}
              onChange={(v) => saveLanguage('target', v)}
            />
          </div>
        </div>
      </Card>

      <div className="grid grid-cols-1 gap-4 md:grid-cols-2">
        <Card title={t('home.audio')}>
          <Select
            aria-label={t('home.audio')}
            options={outputs.map((o) => ({ value: o.id, label: o.name }))}
            value={shownOutput?.id ?? ''}
            disabled={active}
            onChange={(v) => setDeviceLocal({ outputDevice: v })}
          />
          <div className="flex items-center gap-3 text-[13px]">
            <Button variant="ghost" size="sm" disabled={active || test === 'playing'} onClick={soundTest}>
              {test === 'playing' ? t('onboarding.sound.listening') : t('home.testAudio')}
            </Button>
            <span data-testid="sound-status">{testText}</span>
          </div>
        </Card>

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
      </div>

      <div
        className={classNames('flex items-center gap-2 text-[13px]', line.error ? 'text-error' : 'text-mute')}
        data-testid="status-line"
      >
        <StateDot engine={engine} />
        <span className="min-w-0 flex-1">{line.text}</span>
        <Minutes />
      </div>

      <RecentMeetings />

      <p className="text-[12px] text-dim">{t('home.hint')}</p>
    </div>
  );
}
