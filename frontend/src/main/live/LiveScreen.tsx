// The in-window view of a running meeting.
import { useEffect, useRef, useState, type FormEvent, type ReactNode } from 'react';
import { useI18n } from '../../i18n';
import { coreApi } from '../../lib/api';
import { classNames } from '../../lib/classNames';
import { deviceLocalStore, setDeviceLocal } from '../../lib/deviceLocal';
import { keyLabels } from '../../lib/keys';
import { saveOverlaySettings, settingsStore } from '../../lib/settings';
import { useStore } from '../../lib/store';
import { showToast } from '../../lib/toast';
import type { RegenerateMode } from '../../lib/coreTypes';
import { Chip, KeyCap, Panel, Slider, Switch } from '../../ui/controls';
import { FeaturesPanel } from '../FeaturesPanel';
import { formatClock } from '../../lib/format';
import { languageOptions } from '../languages';
import { navigate } from '../nav';
import { Button } from '../../ui/Button';
import { Input } from '../../ui/Input';
import { Select } from '../../ui/Select';
import { LevelMeter, useElapsed } from '../sessionParts';
import {
  changeSessionLanguages,
  pauseMeeting,
  resumeMeeting,
  sessionStore,
  stopMeeting,
  type PageSession,
} from '../sessionStore';

const ignore = () => undefined;

/** The latency as "1.4 s", and whether it is over the 2.5 s a reply may take. */
export function latencyText(totalMs: number | undefined): { text: string; slow: boolean } {
  if (totalMs === undefined || !Number.isFinite(totalMs)) return { text: '—', slow: false };
  return { text: `${(totalMs / 1000).toFixed(1)} s`, slow: totalMs > 2500 };
}

function Heading({ children, extra }: { children: ReactNode; extra?: ReactNode }) {
  return (
    <h2 className="flex items-center gap-2 text-[12px] font-semibold tracking-wide text-mute uppercase">
      {children}
      {extra}
    </h2>
  );
}

function Header({ session }: { session: PageSession }) {
  const { t } = useI18n();
  const engine = useStore(sessionStore, (s) => s.engine);
  const totalMs = useStore(sessionStore, (s) => s.latency?.totalMs);
  const elapsed = useElapsed(session.startedAt);
  const latency = latencyText(totalMs);
  const dot = engine === 'listening' ? 'pulse bg-accent' : engine === 'paused' ? 'bg-warn' : 'bg-dim';
  return (
    <div className="flex items-center gap-3">
      <span aria-hidden="true" data-engine={engine} className={classNames('size-2.5 rounded-full', dot)} />
      <h1 className="text-xl font-extrabold">{t('live.title')}</h1>
      <span className="font-mono text-[15px] text-mute" data-testid="live-clock">
        {formatClock(elapsed / 1000)}
      </span>
      <span className="ml-auto text-[13px] text-mute">
        {t('live.latency')}{' '}
        <span className={classNames('font-mono', latency.slow ? 'text-warn' : 'text-ink')} data-testid="latency">
          {latency.text}
        </span>
      </span>
    </div>
  );
}

function Actions() {
  const { t } = useI18n();
  const paused = useStore(sessionStore, (s) => s.engine === 'paused');
  const [hintOpen, setHintOpen] = useState(false);
  const [hint, setHint] = useState('');
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (hintOpen) input.current?.focus();
  }, [hintOpen]);

  const stop = async () => {
    await stopMeeting();
    navigate('home');
  };
  const ask = (e: FormEvent) => {
    e.preventDefault();
    const text = hint.trim();
    coreApi.requestSuggestion(text ? text : undefined).catch(ignore);
    setHint('');
    setHintOpen(false);
  };
  return (
    <>
      <div className="flex flex-wrap items-center gap-2">
        <Button
          variant="ghost"
          onClick={() => (paused ? resumeMeeting() : pauseMeeting()).catch(ignore)}
        >
          {paused ? t('live.resume') : t('live.pause')}
          <KeyCap text={keyLabels.pause} />
        </Button>
        <Button variant="danger" onClick={() => void stop()}>
          {t('live.stop')}
        </Button>
        <Button onClick={() => coreApi.requestSuggestion().catch(ignore)}>
          {t('live.whatToSay')}
          <KeyCap text={keyLabels.suggest} className="border-accent-ink/20 bg-accent-ink/10 text-accent-ink" />
        </Button>
        <Button variant="ghost" aria-expanded={hintOpen} onClick={() => setHintOpen((o) => !o)}>
          {t('live.hint')}
        </Button>
      </div>
      {hintOpen && (
        <form className="flex gap-2" onSubmit={ask}>
          <div className="min-w-0 flex-1">
            <Input
              ref={input}
              value={hint}
              placeholder={t('live.hintPlaceholder')}
              aria-label={t('live.hint')}
              onChange={(e) => setHint(e.target.value)}
            />
          </div>
          <Button type="submit">{t('live.send')}</Button>
        </form>
      )}
    </>
  );
}

function Languages({ session }: { session: PageSession }) {
  const { t } = useI18n();
  const levels = useStore(sessionStore, (s) => s.levels);
  const change = (target: string, source: string) => {
    changeSessionLanguages(target, source).catch((e: unknown) =>
      showToast(t('toast.error', { message: String(e) }), 'error'),
    );
  };
  const swap = () => change(session.sourceLang || settingsStore.get().languages.target, session.targetLang);
  return (
    <Panel className="flex flex-col gap-4">
      {/* The swap sits beside the heading so that the two lists share the panel's width: beside them it cut a
          language's longer name (the Russian ones) at the default window size. */}
      <div className="-my-1.5 flex items-center justify-between gap-2">
        <Heading>{t('live.langs')}</Heading>
        <Button
          variant="ghost"
          size="sm"
          title={t('home.swap')}
          aria-label={t('home.swap')}
          disabled={!session.sourceLang}
          onClick={swap}
        >
          ⇄
        </Button>
      </div>
      <div className="flex items-end gap-3">
        <label className="flex min-w-0 flex-1 flex-col gap-1.5 text-[12px] text-mute">
          {t('live.from')}
          <Select
            options={languageOptions(t, true)}
            value={session.sourceLang}
            onChange={(v) => change(session.targetLang, v)}
          />
        </label>
        <label className="flex min-w-0 flex-1 flex-col gap-1.5 text-[12px] text-mute">
          {t('live.to')}
          <Select
            options={languageOptions(t)}
            value={session.targetLang}
            onChange={(v) => change(v, session.sourceLang)}
          />
        </label>
      </div>
      <LevelMeter label={t('live.speaker')} value={levels.speaker} tone="accent" />
      <LevelMeter label={t('live.you')} value={levels.mic} tone="self" />
    </Panel>
  );
}

function OverlayControls() {
  const { t } = useI18n();
  const opacity = useStore(settingsStore, (s) => s.overlay.opacity);
  const stealth = useStore(deviceLocalStore, (d) => d.stealth);
  const percent = Math.round(Number(opacity) || 0);

  const setStealth = (enabled: boolean) => {
    const kept = deviceLocalStore.get().stealth;
    setDeviceLocal({ stealth: enabled });
    coreApi.setStealth(enabled).catch((e: unknown) => {
      // Where the desktop cannot keep windows out of captures, the switch must not claim it does.
      setDeviceLocal({ stealth: kept });
      showToast(t('toast.error', { message: String(e) }), 'error');
    });
  };
  return (
    <Panel className="flex flex-col gap-4">
      <Heading>{t('features.title')}</Heading>
      <FeaturesPanel />
      <div className="flex flex-wrap gap-2 border-t border-line pt-4">
        <Button variant="ghost" size="sm" onClick={() => coreApi.resetOverlayLayout().catch(ignore)}>
          {t('live.resetWindows')}
          <KeyCap text={keyLabels.reset} />
        </Button>
        <Button
          variant="ghost"
          size="sm"
          title={t('live.scrollBackDesc')}
          onClick={() => coreApi.setOverlayInteractive(true).catch(ignore)}
        >
          {t('live.scrollBack')}
          <KeyCap text={keyLabels.interactive} />
        </Button>
      </div>
      <div className="flex flex-col gap-1.5">
        <span className="text-[13px] font-medium">{t('live.opacity')}</span>
        <Slider
          min={30}
          max={100}
          value={percent}
          label={t('live.opacity')}
          display={`${percent} %`}
          onChange={(v) => saveOverlaySettings({ opacity: v }).catch(ignore)}
        />
      </div>
      <div className="flex items-start justify-between gap-4">
        <div className="min-w-0">
          <div className="font-medium">{t('live.stealth')}</div>
          <div className="mt-0.5 text-[13px] text-mute">{t('live.stealthNote')}</div>
        </div>
        <Switch checked={stealth} label={t('live.stealth')} onChange={setStealth} />
      </div>
    </Panel>
  );
}

function Lines({ session }: { session: PageSession }) {
  const { t } = useI18n();
  const last = session.utterances.slice(-4);
  return (
    <Panel className="flex min-w-0 flex-col gap-3">
      <Heading>{t('history.translation')}</Heading>
      {last.length === 0 && <div className="text-dim">—</div>}
      {last.map((u) => (
        <div
          key={u.id}
          data-testid="utterance"
          className={classNames('border-l-2 pl-3', u.channel === 'mic' ? 'border-self' : 'border-line')}
        >
          <div className={classNames('text-[13px] break-words', u.final ? 'text-mute' : 'text-dim italic')}>
            {u.original}
          </div>
          {u.translation && <div className="mt-0.5 text-[16px] font-semibold break-words">{u.translation}</div>}
        </div>
      ))}
    </Panel>
  );
}

const regenerateModes: Array<[RegenerateMode, string]> = [
  ['shorter', 'overlay.shorter'],
  ['longer', 'overlay.longer'],
  ['alt', 'overlay.another'],
];

function LastSuggestion({ session }: { session: PageSession }) {
  const { t } = useI18n();
  const latest = session.suggestions[session.suggestions.length - 1];
  return (
    <Panel className="flex min-w-0 flex-col gap-3">
      <Heading
        extra={
          latest && (
            <span
              aria-hidden="true"
              className={classNames('size-2 rounded-full bg-accent', !latest.done && 'pulse')}
            />
          )
        }
      >
        {t('live.lastSuggestion')}
      </Heading>
      {!latest ? (
        <div className="text-dim">—</div>
      ) : (
        <div className="flex flex-col gap-2" data-testid="suggestion">
          <div className="text-[16px] font-semibold break-words">{latest.target || t('overlay.thinking')}</div>
          {latest.native && <div className="text-[13px] break-words text-mute">{latest.native}</div>}
          {latest.done && (
            <div className="flex flex-wrap gap-2 pt-1">
              {regenerateModes.map(([mode, key]) => (
                <Chip key={mode} onClick={() => coreApi.regenerate(latest.id, mode).catch(ignore)}>
                  {t(key)}
                </Chip>
              ))}
            </div>
          )}
        </div>
      )}
    </Panel>
  );
}

export function LiveScreen() {
  const { t } = useI18n();
  const session = useStore(sessionStore, (s) => s.current);
  if (!session) {
    return (
      <div className="flex flex-col items-center justify-center gap-4 px-6 py-24 text-center">
        <p className="text-[15px] text-mute">{t('live.noSession')}</p>
        <Button variant="ghost" onClick={() => navigate('home')}>
          {t('live.startFromHome')}
        </Button>
      </div>
    );
  }
  return (
    <div className="mx-auto flex max-w-[960px] flex-col gap-4 px-6 py-6">
      <Header session={session} />
      <Actions />
      {/* The meeting itself on the left, the switches for the windows on the right. */}
      <div className="grid grid-cols-1 items-start gap-4 lg:grid-cols-2">
        <div className="flex min-w-0 flex-col gap-4">
          <Languages session={session} />
          <Lines session={session} />
          <LastSuggestion session={session} />
        </div>
        <OverlayControls />
      </div>
    </div>
  );
}
