// Where speech recognition runs, the effective mode with its reason, and the on-device models.
import { useCallback, useEffect, useRef, useState } from 'react';
import { coreApi } from '../../../lib/api';
import { listenEvent } from '../../../lib/bridge';
import { showToast } from '../../../lib/toast';
import { useI18n } from '../../../i18n';
import { Chip, Panel } from '../../../ui/controls';
import { Button, Field } from '../../../ui';
import { formatGigabytes } from './parts';
import type { ModelDownloadEvent, ModelInfo, SttStatus } from '../../../lib/coreTypes';

const sttModes = ['auto', 'cloud', 'local'] as const;

/** Whether the core said it cannot recognise on this device: the mode "local" and its models are not offered. */
export function localUnavailable(status: SttStatus | null | undefined): boolean {
  return status?.supported === false;
}

/** Applies one "model_download" event to the progress map; tells whether the statuses need a refresh. */
export function applyDownloadEvent(
  progress: Record<string, number>,
  e: ModelDownloadEvent,
): { progress: Record<string, number>; refresh: boolean; error?: string } {
  if (e.error) return { progress, refresh: false, error: e.error };
  if (e.done) {
    const { [e.id]: _gone, ...rest } = progress;
    return { progress: rest, refresh: true };
  }
  const total = e.totalBytes ?? 0;
  return { progress: { ...progress, [e.id]: total > 0 ? (e.receivedBytes ?? 0) / total : 0 }, refresh: false };
}

/** Follows "model_download" while the caller is shown; `refresh` runs after each finished download. */
export function useModelDownloads(refresh: () => void): Record<string, number> {
  const { t } = useI18n();
  const held = useRef<Record<string, number>>({});
  const [progress, setProgress] = useState<Record<string, number>>({});
  useEffect(
    () =>
      listenEvent<ModelDownloadEvent>('model_download', (e) => {
        if (!e || typeof e !== 'object') return;
        const next = applyDownloadEvent(held.current, e);
        if (next.error !== undefined) {
          showToast(t('settings.ai.downloadFailed', { message: next.error }), 'error');
          return;
        }
        held.current = next.progress;
        setProgress(next.progress);
        if (next.refresh) refresh();
      }),
    [refresh, t],
  );
  return progress;
}

function asModels(answer: unknown): ModelInfo[] {
  return Array.isArray(answer) ? (answer as ModelInfo[]) : [];
}

export function RecognitionSection({ mode, onMode }: { mode: string; onMode: (mode: string) => void }) {
  const { t } = useI18n();
  const [models, setModels] = useState<ModelInfo[]>([]);
  const [status, setStatus] = useState<SttStatus | null>(null);

  const refresh = useCallback(() => {
    coreApi.modelsStatus().then((m) => setModels(asModels(m)), () => undefined);
    coreApi.sttStatus().then((s) => setStatus((s as SttStatus | null) ?? null), () => undefined);
  }, []);
  useEffect(() => {
    coreApi.modelsStatus().then((m) => setModels(asModels(m)), () => undefined);
  }, []);
  useEffect(() => {
    coreApi.sttStatus().then((s) => setStatus((s as SttStatus | null) ?? null), () => undefined);
  }, [mode]);
  const progress = useModelDownloads(refresh);

  const local = status?.effective === 'local';
  // Without on-device recognition only models already on disk are listed, so that they can be deleted.
  const shown = localUnavailable(status) ? models.filter((m) => m.downloaded) : models;
  return (
    <div className="flex flex-col gap-4">
      <Field label={t('settings.ai.stt')} hint={t('settings.ai.sttHint')}>
        <div className="flex flex-wrap gap-2">
          {sttModes.map((m) => {
            const unavailable = m === 'local' && localUnavailable(status);
            return (
              <Chip
                key={m}
                active={mode === m}
                disabled={unavailable}
                title={unavailable ? t(`settings.ai.reasons.${status?.reason ?? ''}`) : undefined}
                onClick={() => onMode(m)}
              >
                {t(`settings.ai.${m}`)}
              </Chip>
            );
          })}
        </div>
      </Field>
      <div className="flex flex-col gap-1 text-[13px] text-mute">
        {status && (
          <p>
            {t(local ? 'settings.ai.effectiveLocal' : 'settings.ai.effectiveCloud')}{' '}
            {status.reason ? t(`settings.ai.reasons.${status.reason}`) : ''}
          </p>
        )}
        <p>{t(local ? 'settings.ai.privacyLocal' : 'settings.ai.privacyCloud')}</p>
      </div>
      {(shown.length > 0 || !localUnavailable(status)) && (
        <Field label={t('settings.ai.models')} hint={t('settings.ai.modelsHint')}>
          <div className="flex flex-col gap-2">
            {shown.map((m) => (
              <Panel key={m.id} padding="sm" className="flex items-center justify-between gap-3">
                <div className="min-w-0">
                  <div className="truncate text-[14px] font-medium">{m.name}</div>
                  <div className="text-[12px] text-mute">
                    {formatGigabytes(m.sizeBytes)}
                    {m.downloaded && ` · ${t('settings.ai.downloaded')}`}
                  </div>
                </div>
                {progress[m.id] !== undefined ? (
                  <span className="shrink-0 font-mono text-[12px] text-mute">
                    {t('settings.ai.downloading', { percent: Math.round(progress[m.id] * 100) })}
                  </span>
                ) : m.downloaded ? (
                  <Button
                    size="sm"
                    variant="ghost"
                    onClick={() => coreApi.modelsDelete(m.id).then(refresh, () => undefined)}
                  >
                    {t('common.delete')}
                  </Button>
                ) : (
                  <Button
                    size="sm"
                    onClick={() =>
                      coreApi.modelsDownload(m.id).catch((e) => showToast(t('toast.error', { message: String(e) }), 'error'))
                    }
                  >
                    {t('settings.ai.download')}
                  </Button>
                )}
              </Panel>
            ))}
          </div>
        </Field>
      )}
    </div>
  );
}
