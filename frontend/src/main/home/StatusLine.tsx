// The home screen's start button and status line: the engine's state in words and the minutes of the plan.
import { useI18n, type Translate } from '../../i18n';
import { accountStore } from '../../lib/account';
import { classNames } from '../../lib/classNames';
import { formatClock } from '../../lib/format';
import { useStore } from '../../lib/store';
import { Button } from '../../ui/Button';
import { minutesLeftLabel, minutesUsedLabel } from '../accountLabels';
import { StateDot, useElapsed } from '../sessionParts';
import { isActive, sessionStore } from '../sessionStore';

/** The status line's text and tone for an engine state. */
export function stateLine(t: Translate, engine: string): { text: string; error: boolean } {
  if (engine.startsWith('error:')) return { text: t('home.state.error', { code: engine.slice(6) }), error: true };
  return { text: t(`home.state.${engine}`, { code: '' }), error: false };
}

export function StartButton({ busy, onPress }: { busy: boolean; onPress: () => void }) {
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

export function StatusLine({ engine }: { engine: string }) {
  const { t } = useI18n();
  const line = stateLine(t, engine);
  return (
    <div
      className={classNames('flex items-center gap-2 text-[13px]', line.error ? 'text-error' : 'text-mute')}
      data-testid="status-line"
    >
      <StateDot engine={engine} />
      <span className="min-w-0 flex-1">{line.text}</span>
      <Minutes />
    </div>
  );
}
