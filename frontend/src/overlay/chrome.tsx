// The frame of an overlay panel: header with drag area and switches, status strip, resize edges.
import { createContext, useContext, type PointerEvent, type ReactNode } from 'react';
import { useI18n } from '../i18n';
import { coreApi } from '../lib/api';
import { openExternal } from '../lib/bridge';
import { classNames } from '../lib/classNames';
import { causeOf } from '../lib/format';
import { changeFeature, featuresStore } from '../lib/features';
import { billingUrl } from '../lib/links';
import { pageApi, type ResizeDirection } from '../lib/pageApi';
import { useStore } from '../lib/store';
import type { FeatureName } from '../lib/coreTypes';
import type { Status } from './state';

/** What every panel needs to know about the page it sits in. */
export interface PanelEnv {
  engine: string;
  unlocked: boolean;
  /** The embedded demo keeps switch changes inside the page. */
  inert: boolean;
}

export const PanelEnvContext = createContext<PanelEnv>({ engine: 'idle', unlocked: false, inert: false });

export function usePanelEnv(): PanelEnv {
  return useContext(PanelEnvContext);
}

/** Requests a feature change from the core; for the embedded demo only this page's switches change. */
export function switchFeature(inert: boolean, name: FeatureName, on: boolean): void {
  if (inert) {
    featuresStore.set((f) => ({ ...f, [name]: on }));
    return;
  }
  // A refused change rolls back inside `changeFeature`; the overlay shows nothing more.
  changeFeature(name, on).catch(() => undefined);
}

export function OverlaySwitch({ name, label, title }: { name: FeatureName; label: string; title?: string }) {
  const { inert } = usePanelEnv();
  const on = useStore(featuresStore, (f) => f[name]);
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      title={title}
      className={classNames('ov-switch', on && 'ov-switch-on')}
      onClick={() => switchFeature(inert, name, !on)}
    >
      <span className="ov-track" aria-hidden="true">
        <span className="ov-thumb" />
      </span>
      {label}
    </button>
  );
}

function startWindowDrag(e: PointerEvent<HTMLElement>): void {
  if (e.button !== 0) return;
  const target = e.target as Element;
  if (target.closest('.ov-header-actions, button, input, a')) return;
  pageApi()?.window.startDragging().catch(() => undefined);
}

export function PanelHeader({
  title,
  closeLabel,
  onClose,
  children,
}: {
  title: string;
  closeLabel: string;
  onClose: () => void;
  children?: ReactNode;
}) {
  const { t } = useI18n();
  const { engine, unlocked } = usePanelEnv();
  return (
    <header className="ov-header" data-hit="" onPointerDown={startWindowDrag}>
      <span className="ov-grabber" aria-hidden="true" />
      <span
        className={classNames('ov-dot', engine === 'listening' && 'pulse')}
        data-engine={engine}
        aria-hidden="true"
      />
      <span className="ov-title" title={t('overlay.dragToMove')}>
        {title}
      </span>
      {unlocked && <span className="ov-scrollmode">{t('overlay.scrollMode')}</span>}
      <div className="ov-header-actions">{children}</div>
      <button type="button" className="ov-icon ov-header-close" title={closeLabel} aria-label={closeLabel} onClick={onClose}>
        ×
      </button>
    </header>
  );
}

function stripText(t: (k: string, p?: Record<string, unknown>) => string, s: Status): string {
  switch (s.kind) {
    case 'reconnecting':
      return t('overlay.reconnecting');
    case 'quota_low':
      return t('overlay.quotaLow', { n: s.minutesLeft });
    case 'quota_over':
      return t('overlay.quotaOver');
    case 'error':
      switch (s.code) {
        case 'audio_restarted':
          return t('overlay.audioRestarted');
        case 'audio_lost':
          return t('overlay.audioLost');
        case 'stt_stalled':
          return t('overlay.sttStalled');
        case 'mic_silent':
          return t('overlay.micSilent');
        case 'meeting_ended':
        case 'session_unauthorized':
          return t('overlay.meetingEnded');
        case 'history_unavailable':
          // The core words it "Meetings are not being saved: {cause}"; the strip says it in the page's language.
          return t('errors.codes.history_unavailable', { cause: causeOf(s.message) });
        default:
          return s.message ? `${t('overlay.providerError')} · ${s.message}` : t('overlay.providerError');
      }
  }
}

function stripStyle(s: Status): 'warn' | 'info' | 'error' {
  if (s.kind === 'reconnecting' || s.kind === 'quota_low') return 'warn';
  if (s.kind === 'error' && s.code === 'audio_restarted') return 'info';
  return 'error';
}

function upgrade(): void {
  // The click is recorded first; opening the page does not wait for the record to arrive.
  coreApi
    .trackUpgradeClicked('overlay')
    .catch(() => undefined)
    .finally(() => void openExternal(billingUrl()).catch(() => undefined));
}

export function StatusStrip({ status, onClose }: { status: Status | null; onClose: () => void }) {
  const { t } = useI18n();
  if (!status) return null;
  const style = stripStyle(status);
  const quota = status.kind === 'quota_low' || status.kind === 'quota_over';
  return (
    <div className={classNames('ov-strip', `ov-strip-${style}`)} role="status" data-status={status.kind}>
      <span className={classNames('ov-strip-text', status.kind === 'reconnecting' && 'pulse')}>
        {stripText(t, status)}
      </span>
      {quota ? (
        <button type="button" className="ov-strip-link" data-hit="" onClick={upgrade}>
          {t('overlay.upgrade')}
        </button>
      ) : (
        status.kind !== 'reconnecting' && (
          <button
            type="button"
            className="ov-icon ov-strip-close"
            data-hit=""
            title={t('common.close')}
            aria-label={t('common.close')}
            onClick={onClose}
          >
            ×
          </button>
        )
      )}
    </div>
  );
}

const edges: readonly ResizeDirection[] = [
  'North',
  'South',
  'East',
  'West',
  'NorthEast',
  'NorthWest',
  'SouthEast',
  'SouthWest',
];

export function ResizeEdges() {
  const { t } = useI18n();
  const start = (dir: ResizeDirection) => (e: PointerEvent<HTMLDivElement>) => {
    e.preventDefault();
    e.stopPropagation();
    pageApi()?.window.startResizeDragging(dir).catch(() => undefined);
  };
  return (
    <>
      {edges.map((dir) => (
        <div key={dir} className={`ov-edge ov-edge-${dir}`} data-hit="" data-edge={dir} onPointerDown={start(dir)} />
      ))}
      <svg className="ov-grip" viewBox="0 0 14 14" role="img" aria-label={t('overlay.resize')}>
        <path d="M13 5 5 13M13 9 9 13" stroke="currentColor" strokeWidth="1.5" strokeLinecap="round" />
      </svg>
    </>
  );
}
