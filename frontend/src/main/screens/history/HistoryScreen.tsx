// The history screen: search and the meeting list on the left, the chosen meeting on the right; and the
// home screen's block of recent meetings, fed by the same store.
import { useEffect, useState } from 'react';
import { useI18n, type Translate } from '../../../i18n';
import { classNames } from '../../../lib/classNames';
import { useStore } from '../../../lib/store';
import { showToast } from '../../../lib/toast';
import { Panel } from '../../../ui/controls';
import { formatClock } from '../../../lib/format';
import { navigate, navStore } from '../../nav';
import { Button } from '../../../ui/Button';
import { Input } from '../../../ui/Input';
import { formatDate, formatDateTime, languagesText } from './format';
import {
  clearHistory,
  deleteMeeting,
  historyStore,
  loadHistoryPage,
  searchHistory,
  selectMeeting,
  type HistoryState,
  type MeetingItem,
} from './historyStore';
import { MeetingView } from './MeetingView';

const rowLook = (selected: boolean) =>
  classNames(
    'flex w-full flex-col gap-0.5 rounded-btn px-3 py-2.5 text-left transition-colors outline-none',
    'focus-visible:ring-2 focus-visible:ring-accent/60',
    selected ? 'bg-ink/8' : 'hover:bg-ink/4',
  );

function Note({ children }: { children: string }) {
  return <p className="px-3 py-4 text-[13px] text-dim">{children}</p>;
}

function meetingFacts(t: Translate, m: MeetingItem): string {
  return `${formatClock(m.durationSec)} · ${languagesText(m.langs)} · ${m.presetName || t('history.noPreset')}`;
}

function SearchResults({ state }: { state: HistoryState }) {
  const { t, locale } = useI18n();
  const { hits, searching, selectedId } = state;
  if (searching && !hits) return <Note>{t('common.loading')}</Note>;
  if (!hits || hits.length === 0) return <Note>{t('history.noMatches')}</Note>;
  return (
    <ul className="flex flex-col gap-0.5" aria-label={t('history.search')}>
      {hits.map((hit) => (
        <li key={hit.utteranceId}>
          <button
            type="button"
            aria-current={hit.meetingId === selectedId ? 'true' : undefined}
            onClick={() => void selectMeeting(hit.meetingId)}
            className={rowLook(hit.meetingId === selectedId)}
          >
            <span className="text-[12px] text-dim">
              {formatDate(hit.startedAt, locale)} · {formatClock(hit.tStartMs / 1000)} ·{' '}
              {hit.channel === 'mic' ? t('history.you') : t('history.counterpart')}
            </span>
            <span className="truncate text-[13px] text-ink">{hit.original}</span>
            {hit.translation && <span className="truncate text-[12px] text-dim">{hit.translation}</span>}
          </button>
        </li>
      ))}
    </ul>
  );
}

function MeetingList({ state }: { state: HistoryState }) {
  const { t, locale } = useI18n();
  const { list, listLoading, selectedId, hasMore } = state;
  if (!list.length) return <Note>{listLoading ? t('common.loading') : t('history.empty')}</Note>;
  return (
    <>
      <ul className="flex flex-col gap-0.5" aria-label={t('history.title')}>
        {list.map((m) => (
          <li key={m.id}>
            <button
              type="button"
              aria-current={m.id === selectedId ? 'true' : undefined}
              onClick={() => void selectMeeting(m.id)}
              className={rowLook(m.id === selectedId)}
            >
              <span className="text-[13px] font-semibold text-ink">{formatDateTime(m.startedAt, locale)}</span>
              <span className="truncate text-[12px] text-mute">{meetingFacts(t, m)}</span>
              {m.firstLine && <span className="truncate text-[12px] text-dim">{m.firstLine}</span>}
            </button>
          </li>
        ))}
      </ul>
      {hasMore && (
        <div className="px-1 pt-2">
          <Button
            variant="ghost"
            size="sm"
            className="w-full"
            disabled={listLoading}
            onClick={() => void loadHistoryPage(true)}
          >
            {t('history.loadMore')}
          </Button>
        </div>
      )}
    </>
  );
}

export function HistoryScreen() {
  const { t } = useI18n();
  const state = useStore(historyStore);
  const param = useStore(navStore, (n) => (n.screen === 'history' ? n.param : undefined));
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    void loadHistoryPage();
  }, []);
  useEffect(() => {
    if (param) void selectMeeting(param);
  }, [param]);

  const run = async (confirmText: string, action: () => Promise<void>, doneText: string) => {
    if (!window.confirm(confirmText)) return;
    setBusy(true);
    try {
      await action();
      showToast(doneText);
    } catch {
      // the list stays as it was
    } finally {
      setBusy(false);
    }
  };
  const remove = (id: string) => void run(t('history.deleteConfirm'), () => deleteMeeting(id), t('history.deleted'));
  const clear = () => void run(t('history.clearConfirm'), clearHistory, t('history.cleared'));

  const searchActive = state.query.trim() !== '';
  return (
    <div className="flex h-full min-h-0">
      <aside className="flex w-[280px] shrink-0 flex-col border-r border-line">
        <div className="px-3 pt-5 pb-3">
          <Input
            type="search"
            aria-label={t('history.search')}
            placeholder={t('history.search')}
            value={state.query}
            onChange={(e) => searchHistory(e.target.value)}
          />
        </div>
        <div className="scroll min-h-0 flex-1 overflow-y-auto px-2 pb-2">
          {searchActive ? <SearchResults state={state} /> : <MeetingList state={state} />}
        </div>
        <footer className="flex items-center justify-between gap-2 border-t border-line px-4 py-3 text-[12px] text-dim">
          <span className="min-w-0">{t('history.localOnly')}</span>
          {state.list.length > 0 && (
            <button
              type="button"
              disabled={busy}
              onClick={clear}
              className="shrink-0 font-medium text-error hover:underline disabled:opacity-40"
            >
              {t('history.clear')}
            </button>
          )}
        </footer>
      </aside>
      <section className="scroll min-w-0 flex-1 overflow-y-auto px-6 py-6" aria-busy={state.recordLoading}>
        {state.recordLoading ? (
          <p className="text-[14px] text-dim">{t('common.loading')}</p>
        ) : state.record ? (
          <MeetingView
            key={state.record.id}
            record={state.record}
            busy={busy}
            onDelete={() => remove(state.record!.id)}
          />
        ) : (
          <div className="flex h-full flex-col items-center justify-center gap-2 text-center">
            <p className="text-[16px] font-semibold text-ink">{t('history.empty')}</p>
            <p className="max-w-[360px] text-[14px] text-mute">{t('history.emptyHint')}</p>
          </div>
        )}
      </section>
    </div>
  );
}

/** The home screen's block: the three newest meetings, each opening the history on that meeting. */
export function RecentMeetings() {
  const { t, locale } = useI18n();
  const list = useStore(historyStore, (s) => s.list);
  useEffect(() => {
    void loadHistoryPage();
  }, []);
  return (
    <Panel className="flex flex-col gap-3">
      <div className="flex items-center justify-between gap-2">
        <h2 className="text-[12px] font-semibold tracking-wide text-mute uppercase">{t('home.recent')}</h2>
        {list.length > 0 && (
          <button
            type="button"
            onClick={() => navigate('history')}
            className="text-[13px] font-medium text-accent hover:underline"
          >
            {t('home.all')} →
          </button>
        )}
      </div>
      {list.length === 0 ? (
        <p className="text-[13px] text-dim">{t('home.noRecent')}</p>
      ) : (
        <ul className="flex flex-col gap-1">
          {list.slice(0, 3).map((m) => (
            <li key={m.id}>
              <button
                type="button"
                onClick={() => navigate('history', m.id)}
                className="-mx-2 flex w-[calc(100%+16px)] min-w-0 items-baseline gap-3 rounded-btn px-2 py-1.5 text-left text-[13px] hover:bg-ink/4"
              >
                <span className="shrink-0 font-mono text-[12px] text-dim">{formatDateTime(m.startedAt, locale)}</span>
                <span className="shrink-0 font-mono text-mute">{formatClock(m.durationSec)}</span>
                <span className="shrink-0 text-mute">{languagesText(m.langs)}</span>
                <span className="min-w-0 truncate text-ink">{m.firstLine}</span>
              </button>
            </li>
          ))}
        </ul>
      )}
    </Panel>
  );
}
