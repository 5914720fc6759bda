// The two overlay panels: the live transcript and the suggestions ("what to say").
import { memo, useEffect, useLayoutEffect, useRef, useState, type Dispatch, type KeyboardEvent } from 'react';
import { useI18n } from '../i18n';
import { coreApi } from '../lib/api';
import { classNames } from '../lib/classNames';
import { featuresStore } from '../lib/features';
import { keyLabels } from '../lib/keys';
import { useStore } from '../lib/store';
import type { RegenerateMode } from '../lib/coreTypes';
import { OverlaySwitch, PanelHeader, ResizeEdges, StatusStrip, switchFeature, usePanelEnv } from './chrome';
import { isThinking, type OverlayAction, type OverlayState, type Suggestion, type Utterance } from './state';

export const shownUtterances = 40;
export const bottomSlackPx = 40;
export const copiedMs = 1200;

interface PanelProps {
  state: OverlayState;
  dispatch: Dispatch<OverlayAction>;
}

interface RowProps {
  u: Utterance;
  old: boolean;
  columns: boolean;
}

/**
 * One utterance of the transcript. Memoised: the reducer keeps the objects of unchanged utterances, so a partial
 * result re-renders its own row rather than all forty.
 */
export const TranscriptRow = memo(function TranscriptRow({ u, old, columns }: RowProps) {
  const { t } = useI18n();
  const label = u.channel === 'mic' ? t('overlay.you') : u.speaker;
  const who = label ? <span className="ov-who">{label}</span> : null;
  const rowClass = classNames('ov-row', u.channel === 'mic' && 'ov-line-me', old && 'ov-old');
  if (!columns) {
    return (
      <div className={rowClass} data-utterance={u.id}>
        <div className={classNames('ov-orig-solo', !u.final && 'ov-partial')}>
          {who}
          {u.original}
        </div>
      </div>
    );
  }
  const translation = u.translation ? (
    <div className="ov-tr">{u.translation}</div>
  ) : (
    <div className="ov-tr ov-tr-wait">{u.final ? '…' : ''}</div>
  );
  return (
    <div className={classNames(rowClass, 'ov-cols')} data-utterance={u.id}>
      <div className={classNames('ov-orig', !u.final && 'ov-partial')}>
        {who}
        {u.original}
      </div>
      {translation}
    </div>
  );
});

export function SpeechPanel({ state, dispatch }: PanelProps) {
  const { t } = useI18n();
  const { inert } = usePanelEnv();
  const columns = useStore(featuresStore, (f) => f.translation);
  const shown = state.utterances.slice(-shownUtterances);
  const body = useRef<HTMLDivElement>(null);
  const atBottom = useRef(true);
  const [newLines, setNewLines] = useState(0);

  const onScroll = () => {
    const el = body.current;
    if (!el) return;
    atBottom.current = el.scrollHeight - el.scrollTop - el.clientHeight < bottomSlackPx;
    if (atBottom.current) setNewLines(0);
  };
  useLayoutEffect(() => {
    const el = body.current;
    if (el && atBottom.current) el.scrollTop = el.scrollHeight;
  });
  const lastId = shown.length ? shown[shown.length - 1].id : undefined;
  const seenLast = useRef(lastId);
  useEffect(() => {
    if (lastId === seenLast.current) return;
    seenLast.current = lastId;
    if (lastId === undefined) {
      // An emptied list (a new session) starts again at the bottom, with nothing new to point to.
      atBottom.current = true;
      setNewLines(0);
    } else if (!atBottom.current) {
      setNewLines((n) => n + 1);
    }
  }, [lastId]);
  const toEnd = () => {
    const el = body.current;
    if (el) el.scrollTop = el.scrollHeight;
    atBottom.current = true;
    setNewLines(0);
  };

  return (
    <section className="ov-glass ov-panel ov-speech" aria-label={t('overlay.speechTitle')}>
      <PanelHeader
        title={t('overlay.speechTitle')}
        closeLabel={t('overlay.hideSpeech')}
        onClose={() => switchFeature(inert, 'transcript', false)}
      >
        <OverlaySwitch name="translation" label={t('overlay.translation')} />
        <OverlaySwitch name="prompter" label={t('overlay.prompter')} />
      </PanelHeader>
      <StatusStrip status={state.strip} onClose={() => dispatch({ type: 'clearStrip' })} />
      <div className="ov-stack">
        <div className="ov-body ov-scroll" ref={body} onScroll={onScroll}>
          {shown.length === 0 ? (
            <div className="ov-empty">{t('overlay.speechEmpty')}</div>
          ) : (
            <>
              {columns && (
                <div className="ov-colhead ov-cols">
                  <span>{t('overlay.original')}</span>
                  <span>{t('overlay.translation')}</span>
                </div>
              )}
              {shown.map((u, i) => (
                <TranscriptRow key={u.id} u={u} old={i < shown.length - 2} columns={columns} />
              ))}
            </>
          )}
        </div>
        {newLines > 0 && (
          <button type="button" className="ov-newlines" data-hit="" onClick={toEnd}>
            {'↓ '}
            {t('overlay.newLines', { n: newLines })}
          </button>
        )}
      </div>
      <ResizeEdges />
    </section>
  );
}

export function SuggestionCard({ s, pinned, tag }: { s: Suggestion; pinned: boolean; tag?: string }) {
  const { t } = useI18n();
  if (isThinking(s)) {
    return (
      <div className="ov-suggestion" data-suggestion={s.id}>
        <div className="ov-thinking">{t('overlay.thinking')}</div>
      </div>
    );
  }
  return (
    <div className={classNames('ov-suggestion', pinned && 'ov-pinned')} data-suggestion={s.id}>
      {tag && <div className="ov-tag">{tag}</div>}
      <div className="ov-say">
        {s.target}
        {!s.done && <span className="ov-cursor" aria-hidden="true" />}
      </div>
      {s.native && <div className="ov-native">{s.native}</div>}
    </div>
  );
}

export function CopyButton({ text }: { text: string }) {
  const { t } = useI18n();
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), copiedMs);
    return () => clearTimeout(timer);
  }, [copied]);
  const copy = () => {
    navigator.clipboard?.writeText(text).then(
      () => setCopied(true),
      () => undefined,
    );
  };
  return (
    <button type="button" className="ov-btn" onClick={copy}>
      {copied ? t('overlay.copied') : t('overlay.copy')}
    </button>
  );
}

export function HintForm({ onClose }: { onClose: () => void }) {
  const { t } = useI18n();
  const [hint, setHint] = useState('');
  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      const text = hint.trim();
      if (text) coreApi.requestSuggestion(text).catch(() => undefined);
      onClose();
    } else if (e.key === 'Escape') {
      e.preventDefault();
      onClose();
    }
  };
  return (
    <div className="ov-hint" data-hit="">
      <input
        autoFocus
        value={hint}
        placeholder={t('overlay.hintPlaceholder')}
        aria-label={t('overlay.hint')}
        onChange={(e) => setHint(e.target.value)}
        onKeyDown={onKeyDown}
      />
    </div>
  );
}

export function PrompterPanel({ state, dispatch }: PanelProps) {
  const { t } = useI18n();
  const { inert } = usePanelEnv();
  const auto = useStore(featuresStore, (f) => f.prompterAuto);
  const transcriptOn = useStore(featuresStore, (f) => f.transcript);
  const [hintOpen, setHintOpen] = useState(false);
  const shown = state.suggestion;
  const pinned = state.pinned;
  const shownIsPinned = !!shown && pinned?.id === shown.id;
  const regenerate = (mode: RegenerateMode) => {
    if (shown) coreApi.regenerate(shown.id, mode).catch(() => undefined);
  };

  return (
    <section className="ov-glass ov-panel ov-prompter" aria-label={t('overlay.whatToSay')}>
      <PanelHeader
        title={t('overlay.whatToSay')}
        closeLabel={t('overlay.hidePrompter')}
        onClose={() => switchFeature(inert, 'prompter', false)}
      >
        <OverlaySwitch name="prompterAuto" label={t('overlay.auto')} title={t('overlay.autoDesc')} />
        <button
          type="button"
          className="ov-btn ov-btn-accent"
          title={keyLabels.suggest}
          onClick={() => coreApi.requestSuggestion().catch(() => undefined)}
        >
          {t('overlay.askNow')}
        </button>
        <button
          type="button"
          className="ov-btn"
          aria-pressed={hintOpen}
          onClick={() => setHintOpen((open) => !open)}
        >
          {t('overlay.hint')}
        </button>
      </PanelHeader>
      {!transcriptOn && <StatusStrip status={state.strip} onClose={() => dispatch({ type: 'clearStrip' })} />}
      <div className="ov-body ov-scroll">
        {pinned && pinned.id !== shown?.id && <SuggestionCard s={pinned} pinned tag={t('overlay.pinned')} />}
        {shown ? (
          <SuggestionCard s={shown} pinned={shownIsPinned} tag={shownIsPinned ? t('overlay.pinned') : undefined} />
        ) : (
          <div className="ov-empty">{auto ? t('overlay.prompterEmptyAuto') : t('overlay.prompterEmptyManual')}</div>
        )}
      </div>
      {shown && !isThinking(shown) && (
        <div className="ov-actions" data-hit="">
          <button type="button" className="ov-btn" onClick={() => regenerate('shorter')}>
            {t('overlay.shorter')}
          </button>
          <button type="button" className="ov-btn" onClick={() => regenerate('longer')}>
            {t('overlay.longer')}
          </button>
          <button type="button" className="ov-btn" onClick={() => regenerate('alt')}>
            {t('overlay.another')}
          </button>
          <CopyButton text={shown.target} />
          <button
            type="button"
            className="ov-btn"
            aria-pressed={shownIsPinned}
            onClick={() => dispatch({ type: shownIsPinned ? 'unpin' : 'pin' })}
          >
            {shownIsPinned ? t('overlay.pinned') : t('overlay.pin')}
          </button>
        </div>
      )}
      {hintOpen && <HintForm onClose={() => setHintOpen(false)} />}
      <ResizeEdges />
    </section>
  );
}
