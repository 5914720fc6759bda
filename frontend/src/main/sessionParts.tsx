// Small pieces the home and live screens share.
import { useEffect, useState } from 'react';
import { classNames } from '../lib/classNames';

/** Milliseconds since `startedAt`, refreshed every second while it is set; 0 when it is not. */
export function useElapsed(startedAt: number | null | undefined): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (startedAt == null) return;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [startedAt]);
  return startedAt == null ? 0 : Math.max(0, now - startedAt);
}

/** A level 0..1 as the whole percent a meter shows. */
export function levelPercent(level: number): number {
  const v = Number.isFinite(level) ? level : 0;
  return Math.round(Math.min(1, Math.max(0, v)) * 100);
}

export function LevelMeter({ label, value, tone }: { label: string; value: number; tone: 'accent' | 'self' }) {
  const percent = levelPercent(value);
  return (
    <div className="flex flex-col gap-1.5">
      <div className="flex items-center justify-between text-[12px] text-mute">
        <span>{label}</span>
        <span className="font-mono">{percent}</span>
      </div>
      <div
        role="meter"
        aria-label={label}
        aria-valuenow={percent}
        aria-valuemin={0}
        aria-valuemax={100}
        className="h-1.5 overflow-hidden rounded-chip bg-line"
      >
        <div
          className={classNames('h-full rounded-chip', tone === 'accent' ? 'bg-accent' : 'bg-self')}
          style={{ width: `${percent}%` }}
        />
      </div>
    </div>
  );
}

/** The state dot: pulsing accent while listening, warning while paused or reconnecting. */
export function StateDot({ engine }: { engine: string }) {
  const tone =
    engine === 'listening'
      ? 'pulse bg-accent'
      : engine === 'paused' || engine === 'reconnecting'
        ? 'bg-warn'
        : engine.startsWith('error:')
          ? 'bg-error'
          : 'bg-dim';
  return <span aria-hidden="true" data-engine={engine} className={classNames('inline-block size-2 shrink-0 rounded-full', tone)} />;
}
