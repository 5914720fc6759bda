// One meeting of the history: header with export and delete, facts, summary, the utterances with their
// speakers and translations, and the answers suggested during the meeting.
import { useState } from 'react';
import { useI18n, type Translate } from '../../../i18n';
import { coreApi } from '../../../lib/api';
import { classNames } from '../../../lib/classNames';
import { showToast } from '../../../lib/toast';
import type { ExportFormat } from '../../../lib/coreTypes';
import { Chip, Panel } from '../../../ui/controls';
import { formatClock } from '../../../lib/format';
import { Button } from '../../../ui/Button';
import { formatDateTime, languagesText } from './format';
import {
  exportFileName,
  exportMeeting,
  loadMeeting,
  parseSummary,
  saveTextFile,
  setSuggestionUsed,
  type MeetingDetail,
  type SuggestionRow,
  type UtteranceRow,
} from './historyStore';

/** The summary's blocks; every text goes in as text, never as markup. */
export function SummaryView({ summary }: { summary: string }) {
  const blocks = parseSummary(summary);
  if (!blocks.length) return null;
  return (
    <div data-testid="summary" className="text-[14px] leading-relaxed">
      {blocks.map((block, i) => {
        const gap = i > 0 ? 'mt-2' : '';
        if (block.kind === 'heading') {
          const Tag = block.level === 1 ? 'h3' : 'h4';
          return (
            <Tag
              key={i}
              className={classNames(gap, 'font-semibold text-ink', block.level === 1 ? 'text-[16px]' : 'text-[14px]')}
            >
              {block.text}
            </Tag>
          );
        }
        if (block.kind === 'list') {
          return (
            <ul key={i} className={classNames(gap, 'list-disc pl-5 text-mute')}>
              {block.items.map((item, j) => (
                <li key={j}>{item}</li>
              ))}
            </ul>
          );
        }
        return (
          <p key={i} className={classNames(gap, 'text-mute')}>
            {block.text}
          </p>
        );
      })}
    </div>
  );
}

export function AnswerCard({ suggestion, indented = false }: { suggestion: SuggestionRow; indented?: boolean }) {
  const { t } = useI18n();
  const toggle = () =>
    setSuggestionUsed(suggestion.id, !suggestion.accepted).catch(() =>
      showToast(t('toast.error', { message: t('history.acceptFailed') }), 'error'),
    );
  return (
    <Panel padding="sm" className={classNames('border-accent/30!', indented && 'ml-6')} data-testid="answer-card">
      <div className="flex items-center justify-between gap-3">
        <span className="text-[12px] font-semibold tracking-wide text-accent uppercase">{t('history.ai')}</span>
        <Chip
          active={suggestion.accepted}
          aria-label={t('history.markAccepted')}
          onClick={() => void toggle()}
          className="h-7 shrink-0 text-[12px]"
        >
          {suggestion.accepted ? `✓ ${t('history.accepted')}` : t('history.notAccepted')}
        </Chip>
      </div>
      <p className="mt-1.5 text-[14px] leading-relaxed text-ink">{suggestion.textTarget}</p>
      {suggestion.textNative && <p className="mt-1 text-[13px] leading-relaxed text-mute">{suggestion.textNative}</p>}
    </Panel>
  );
}

function SpeakerLabel({ meetingId, utterance }: { meetingId: string; utterance: UtteranceRow }) {
  const { t } = useI18n();
  if (utterance.channel === 'mic') return <span className="font-semibold text-self">{t('history.you')}</span>;
  const label = utterance.speakerName || utterance.speaker || t('history.counterpart');
  if (!utterance.speaker) return <span className="font-semibold text-ink">{label}</span>;
  const rename = async () => {
    const answer = window.prompt(t('history.nameSpeakerPrompt', { speaker: utterance.speaker }), utterance.speakerName);
    if (answer === null) return;
    try {
      await coreApi.historyNameSpeaker(meetingId, utterance.speaker, answer.trim());
      await loadMeeting(meetingId);
    } catch (e) {
      showToast(t('toast.error', { message: String(e) }), 'error');
    }
  };
  return (
    <button
      type="button"
      title={t('history.nameSpeakerHint')}
      onClick={() => void rename()}
      className="rounded font-semibold text-ink underline decoration-line decoration-dotted underline-offset-4 hover:decoration-ink"
    >
      {label}
    </button>
  );
}

function hasTranslations(record: MeetingDetail): boolean {
  return record.utterances.some((u) => u.translation !== '');
}

function Facts({ t, record }: { t: Translate; record: MeetingDetail }) {
  const facts = [
    `${t('history.duration')}: ${formatClock(record.durationSec)}`,
    `${t('history.langs')}: ${languagesText(record.langs)}`,
    `${t('history.preset')}: ${record.presetName || t('history.noPreset')}`,
    t('history.utterances', { n: record.utterances.length }),
  ];
  return (
    <div data-testid="facts" className="flex flex-wrap gap-x-4 gap-y-1 text-[13px] text-mute">
      {facts.map((fact) => (
        <span key={fact}>{fact}</span>
      ))}
    </div>
  );
}

export interface MeetingViewProps {
  record: MeetingDetail;
  busy: boolean;
  onDelete: () => void;
}

export function MeetingView({ record, busy, onDelete }: MeetingViewProps) {
  const { t, locale } = useI18n();
  const [withTranslation, setWithTranslation] = useState(true);
  const translated = hasTranslations(record);

  const exportAs = async (format: ExportFormat) => {
    try {
      const text = await exportMeeting(record.id, format, translated && withTranslation);
      if (!text) return;
      const saved = await saveTextFile(exportFileName(record.startedAt, format), text);
      if (saved !== null) showToast(t('toast.exported', { name: saved }));
    } catch (e) {
      showToast(t('toast.error', { message: String(e) }), 'error');
    }
  };

  const byUtterance = new Map<number, SuggestionRow[]>();
  for (const s of record.suggestions) {
    if (s.utteranceId === null) continue;
    const list = byUtterance.get(s.utteranceId) ?? [];
    list.push(s);
    byUtterance.set(s.utteranceId, list);
  }
  const manual = record.suggestions.filter((s) => s.utteranceId === null);

  return (
    <div className="flex flex-col gap-4">
      <header className="flex flex-wrap items-center justify-between gap-3">
        <h2 className="text-[20px] font-bold text-ink">
          {t('history.session', { date: formatDateTime(record.startedAt, locale) })}
        </h2>
        <div className="flex flex-wrap items-center gap-2">
          {translated && (
            <label className="mr-1 inline-flex cursor-pointer items-center gap-2 text-[13px] text-mute select-none">
              <input
                type="checkbox"
                checked={withTranslation}
                onChange={(e) => setWithTranslation(e.target.checked)}
                className="size-4 accent-[var(--accent)]"
              />
              {t('history.withTranslation')}
            </label>
          )}
          <Button variant="ghost" size="sm" onClick={() => void exportAs('md')}>
            {t('history.exportMd')}
          </Button>
          <Button variant="ghost" size="sm" onClick={() => void exportAs('txt')}>
            {t('history.exportTxt')}
          </Button>
          <Button variant="danger" size="sm" disabled={busy} onClick={onDelete}>
            {t('history.delete')}
          </Button>
        </div>
      </header>

      <Facts t={t} record={record} />

      <Panel>
        <h3 className="mb-2 text-[12px] font-semibold tracking-wide text-mute uppercase">{t('history.summary')}</h3>
        {record.summary.trim() ? (
          <SummaryView summary={record.summary} />
        ) : (
          <p className="text-[14px] text-dim">{t('history.summaryNone')}</p>
        )}
      </Panel>

      <div className="grid grid-cols-2 gap-4 pl-[14px] text-[12px] font-semibold tracking-wide text-dim uppercase">
        <span>{t('history.original')}</span>
        <span>{t('history.translation')}</span>
      </div>

      <div className="flex flex-col gap-3">
        {record.utterances.map((u) => (
          <div key={u.id} className="flex flex-col gap-2" data-testid="utterance">
            <div
              className={classNames(
                'grid grid-cols-2 gap-4 border-l-2 pl-3',
                u.channel === 'mic' ? 'border-self' : 'border-line',
              )}
            >
              <div className="min-w-0">
                <div className="flex items-baseline gap-2 text-[13px]">
                  <SpeakerLabel meetingId={record.id} utterance={u} />
                  <span className="font-mono text-[12px] text-dim">{formatClock(u.tStartMs / 1000)}</span>
                </div>
                <p className="mt-0.5 text-[14px] leading-relaxed break-words text-mute">{u.original}</p>
              </div>
              <p className="min-w-0 pt-[22px] text-[14px] leading-relaxed break-words text-ink">{u.translation}</p>
            </div>
            {(byUtterance.get(u.id) ?? []).map((s) => (
              <AnswerCard key={s.id} suggestion={s} indented />
            ))}
          </div>
        ))}
        {manual.map((s) => (
          <AnswerCard key={s.id} suggestion={s} />
        ))}
      </div>
    </div>
  );
}
