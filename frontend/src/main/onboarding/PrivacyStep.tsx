// Where speech recognition runs: in the cloud or on this computer, with the model to download for the latter.
import { useCallback, useEffect, useState } from 'react';
import { coreApi } from '../../lib/api';
import { classNames } from '../../lib/classNames';
import { saveSettings, settingsStore } from '../../lib/settings';
import { useStore } from '../../lib/store';
import { useI18n } from '../../i18n';
import { Panel } from '../../ui/controls';
import { formatBytes } from '../../lib/format';
import { Button } from '../../ui';
import type { ModelInfo, SttStatus } from '../../lib/coreTypes';
import { localUnavailable, useModelDownloads } from '../screens/settings/RecognitionSection';
import { StepFrame } from './StepFrame';

/** The model the step offers: the first downloaded one, else the first of the list. */
export function shownModel(models: ModelInfo[]): ModelInfo | undefined {
  return models.find((m) => m.downloaded) ?? models[0];
}

function ChoiceCard({
  active,
  disabled,
  title,
  body,
  note,
  noteClass,
  onClick,
}: {
  active: boolean;
  disabled?: boolean;
  title: string;
  body: string;
  note: string;
  noteClass?: string;
  onClick: () => void;
}) {
  return (
    <button
      type="button"
      aria-pressed={active}
      disabled={disabled}
      onClick={onClick}
      className={classNames(
        'flex flex-1 flex-col gap-2 rounded-panel border p-5 text-left transition-colors duration-150',
        'outline-none focus-visible:ring-2 focus-visible:ring-accent/60 disabled:cursor-not-allowed disabled:opacity-40',
        active ? 'border-accent bg-accent/8' : 'border-line hover:bg-ink/4',
      )}
    >
      <span className="text-[16px] font-bold">{title}</span>
      <span className="text-[13px] text-mute">{body}</span>
      <span className={classNames('mt-auto text-[12px] font-medium', noteClass ?? 'text-accent')}>{note}</span>
    </button>
  );
}

export function PrivacyStep({ back, next }: { back: () => void; next: () => void }) {
  const { t } = useI18n();
  const mode = useStore(settingsStore, (s) => s.ai.sttMode);
  const [models, setModels] = useState<ModelInfo[]>([]);
  const [status, setStatus] = useState<SttStatus | null>(null);

  const refresh = useCallback(() => {
    coreApi.modelsStatus().then((m) => setModels(Array.isArray(m) ? (m as ModelInfo[]) : []), () => undefined);
    coreApi.sttStatus().then((s) => setStatus((s as SttStatus | null) ?? null), () => undefined);
  }, []);
  useEffect(refresh, [refresh]);
  const progress = useModelDownloads(refresh);

  const choose = (sttMode: 'auto' | 'local') => {
    saveSettings((s) => ({ ...s, ai: { ...s.ai, sttMode } })).then(refresh, () => undefined);
  };

  const local = mode === 'local';
  const heavy = status?.reason === 'low_memory' || status?.reason === 'not_apple_silicon';
  const model = shownModel(models);
  const downloading = model !== undefined && progress[model.id] !== undefined;
  return (
    <StepFrame
      step="privacy"
      wide
      title={t('onboarding.privacy.title')}
      subtitle={t('onboarding.privacy.subtitle')}
      back={back}
      next={next}
      nextDisabled={local && model !== undefined && !model.downloaded && downloading}
    >
      <div className="flex flex-col gap-3 sm:flex-row">
        <ChoiceCard
          active={!local}
          title={t('onboarding.privacy.cloud')}
          body={t('onboarding.privacy.cloudBody')}
          note={t('onboarding.privacy.cloudNote')}
          onClick={() => choose('auto')}
        />
        <ChoiceCard
          active={local}
          disabled={status?.supported === false}
          title={t('onboarding.privacy.local')}
          body={t('onboarding.privacy.localBody')}
          note={t(heavy ? 'onboarding.privacy.localHeavy' : 'onboarding.privacy.localNote')}
          noteClass={heavy ? 'text-warn' : 'text-mute'}
          onClick={() => choose('local')}
        />
      </div>
      {local && model && !localUnavailable(status) && (
        <Panel className="flex items-center justify-between gap-4" data-testid="model-panel">
          <div className="min-w-0">
            <div className="truncate text-[14px] font-semibold">{model.name}</div>
            <div className="text-[12px] text-mute">
              {formatBytes(model.sizeBytes)} · {t(model.downloaded ? 'settings.ai.downloaded' : 'onboarding.privacy.oneTime')}
            </div>
          </div>
          {downloading ? (
            <span className="shrink-0 font-mono text-[12px] text-mute">
              {t('settings.ai.downloading', { percent: Math.round(progress[model.id] * 100) })}
            </span>
          ) : model.downloaded ? (
            <span className="shrink-0 text-[18px] text-accent" aria-label={t('settings.ai.downloaded')}>
              ✓
            </span>
          ) : (
            <Button size="sm" className="shrink-0" onClick={() => coreApi.modelsDownload(model.id).catch(() => undefined)}>
              {t('settings.ai.download')}
            </Button>
          )}
        </Panel>
      )}
      <p className="text-[13px] text-dim">{t('onboarding.privacy.changeLater')}</p>
    </StepFrame>
  );
}
