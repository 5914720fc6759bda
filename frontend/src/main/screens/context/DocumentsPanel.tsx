// The documents of a saved preset: a drop zone with the file dialog, and one row per document with its
// indexing status.
import { useEffect, useRef, useState, type DragEvent } from 'react';
import { useI18n } from '../../../i18n';
import { inShell } from '../../../lib/bridge';
import { classNames } from '../../../lib/classNames';
import { useStore } from '../../../lib/store';
import { showToast } from '../../../lib/toast';
import { formatBytes } from '../../../lib/format';
import { Button } from '../../../ui/Button';
import {
  baseName,
  documentLimits,
  documentsStore,
  followDroppedFiles,
  openDocuments,
  pickDocuments,
  removeDocument,
  uploadDocument,
  type PresetFile,
} from './documents';

const statusLook: Record<string, string> = {
  processing: 'border-line text-dim',
  ready: 'border-accent/40 text-accent',
  failed: 'border-error/40 text-error',
};

function DocumentRow({ presetId, file }: { presetId: string; file: PresetFile }) {
  const { t } = useI18n();
  const details = formatBytes(file.size) + (file.status === 'failed' && file.reason ? ` · ${file.reason}` : '');
  return (
    <li className="flex items-center gap-3 rounded-btn border border-line px-3 py-2" data-testid="document">
      <div className="min-w-0 flex-1">
        <div className="truncate text-[14px] text-ink" title={file.filename}>
          {file.filename}
        </div>
        <div className="text-[12px] break-words text-dim">{details}</div>
      </div>
      <span
        className={classNames(
          'inline-flex h-6 shrink-0 items-center rounded-chip border px-2.5 text-[12px] font-medium',
          statusLook[file.status] ?? statusLook.processing,
        )}
      >
        {t(`context.fileStatus.${file.status}`)}
      </span>
      <button
        type="button"
        aria-label={t('context.fileRemove')}
        title={t('context.fileRemove')}
        onClick={() => void removeDocument(presetId, file.id).catch(() => undefined)}
        className="flex size-7 shrink-0 items-center justify-center rounded-btn text-[18px] leading-none text-mute hover:bg-ink/6 hover:text-ink"
      >
        ×
      </button>
    </li>
  );
}

export function DocumentsPanel({ presetId }: { presetId: string }) {
  const { t } = useI18n();
  const state = useStore(documentsStore);
  const [over, setOver] = useState(false);
  const sequence = useRef(false);

  useEffect(() => openDocuments(presetId), [presetId]);

  /** Uploads the paths one after another, as many as the preset has room for; the first failure ends it. */
  const uploadAll = async (paths: string[]) => {
    if (sequence.current) return;
    sequence.current = true;
    try {
      const room = Math.max(0, documentLimits.maxFiles - documentsStore.get().files.length);
      for (const path of paths.slice(0, room)) {
        try {
          await uploadDocument(presetId, path);
        } catch (e) {
          showToast(t('toast.error', { message: String(e) }), 'error');
          return;
        }
        showToast(t('context.fileUploaded', { name: baseName(path) }));
      }
    } finally {
      sequence.current = false;
    }
  };
  const upload = useRef(uploadAll);
  upload.current = uploadAll;

  useEffect(() => followDroppedFiles((paths) => void upload.current(paths)), []);

  const browse = async () => {
    let paths: string[] | undefined;
    try {
      paths = await pickDocuments();
    } catch (e) {
      showToast(t('toast.error', { message: String(e) }), 'error');
      return;
    }
    if (paths === undefined) showToast(t('context.filesNoDialog'));
    else if (paths.length) await uploadAll(paths);
  };

  const dragOver = (e: DragEvent) => {
    e.preventDefault();
    setOver(true);
  };
  const drop = (e: DragEvent) => {
    e.preventDefault();
    setOver(false);
    // In the shell the window's own drop event carries the full paths; the page sees only names.
    if (inShell) return;
    const names = Array.from(e.dataTransfer?.files ?? []).map((f) => f.name);
    if (names.length) void uploadAll(names);
  };

  const full = state.files.length >= documentLimits.maxFiles;
  return (
    <div className="flex flex-col gap-2">
      <div
        data-testid="drop-zone"
        onDragOver={dragOver}
        onDragEnter={dragOver}
        onDragLeave={() => setOver(false)}
        onDrop={drop}
        className={classNames(
          'flex flex-wrap items-center justify-between gap-3 rounded-panel border border-dashed px-4 py-4 transition-colors',
          over ? 'border-accent bg-accent/8' : 'border-line',
        )}
      >
        <span className={classNames('min-w-0 text-[14px]', full ? 'text-warn' : 'text-mute')}>
          {full ? t('context.filesFull', { n: documentLimits.maxFiles }) : t('context.filesDrop')}
        </span>
        <Button variant="ghost" size="sm" disabled={state.uploading || full} onClick={() => void browse()}>
          {state.uploading ? t('context.fileUploading') : t('context.filesBrowse')}
        </Button>
      </div>
      {state.error && (
        <p role="alert" className="text-[13px] text-error">
          {state.error}
        </p>
      )}
      {state.loading && state.files.length === 0 && <p className="text-[13px] text-dim">{t('common.loading')}</p>}
      {state.files.length > 0 && (
        <ul className="flex flex-col gap-1.5">
          {state.files.map((file) => (
            <DocumentRow key={file.id} presetId={presetId} file={file} />
          ))}
        </ul>
      )}
    </div>
  );
}
