// The page's view of the meeting: engine state, the meeting shown (lines, suggestions), levels, latency,
// minutes and the last error, fed by the core's session events. One per page; every screen reads it.
import { listenEvent } from '../lib/bridge';
import { coreApi } from '../lib/api';
import { saveSettings, settingsStore } from '../lib/settings';
import type { Latency, Quota } from '../lib/coreTypes';
import { createStore } from '../lib/store';

export interface StartParams {
  presetId?: string;
  presetName?: string;
  sourceLang: string;
  targetLang: string;
}

export interface Utterance {
  id: string;
  channel: string;
  original: string;
  lang: string;
  final: boolean;
  at: number;
  translation?: string;
  translationFinal?: boolean;
}

export interface Suggestion {
  id: string;
  utteranceId: string | null;
  target: string;
  native: string;
  done: boolean;
  at: number;
}

export interface PageSession {
  id: string;
  startedAt: number;
  presetId?: string;
  presetName?: string;
  sourceLang: string;
  targetLang: string;
  utterances: Utterance[];
  suggestions: Suggestion[];
}

export type { Latency, Quota };

export interface SessionError {
  code: string;
  message: string;
  retryable: boolean;
}

export interface SessionState {
  engine: string;
  current: PageSession | null;
  latency: Latency | null;
  levels: { speaker: number; mic: number };
  quota: Quota | null;
  lastError: SessionError | null;
  lastStart: StartParams | null;
}

export const maxUtterances = 500;
export const maxSuggestions = 100;

export const sessionInitial: SessionState = {
  engine: 'idle',
  current: null,
  latency: null,
  levels: { speaker: 0, mic: 0 },
  quota: null,
  lastError: null,
  lastStart: null,
};

export const sessionStore = createStore<SessionState>(sessionInitial);

const activeStates = ['listening', 'connecting', 'paused', 'reconnecting'];

/** The one test of a running meeting every screen uses. */
export function isActive(engine: string): boolean {
  return activeStates.includes(engine);
}

/** Error codes the overlay shows on its own; the banner never sees them. */
const overlayOnlyCodes = ['audio_restarted', 'translate_failed', 'suggest_failed'];

type Rec = Record<string, unknown>;
const isRec = (v: unknown): v is Rec => v !== null && typeof v === 'object' && !Array.isArray(v);
const str = (v: unknown): string => (typeof v === 'string' ? v : '');
const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

/** A fresh page session from start parameters. */
export function newPageSession(params: StartParams, now: number): PageSession {
  const session: PageSession = {
    id: `sess-${now}`,
    startedAt: now,
    sourceLang: params.sourceLang ?? '',
    targetLang: params.targetLang,
    utterances: [],
    suggestions: [],
  };
  if (params.presetId !== undefined) session.presetId = params.presetId;
  if (params.presetName !== undefined) session.presetName = params.presetName;
  return session;
}

export function withPageSession(s: SessionState, params: StartParams, now: number): SessionState {
  return { ...s, lastError: null, latency: null, lastStart: { ...params }, current: newPageSession(params, now) };
}

function withoutPageSession(s: SessionState): SessionState {
  return s.current ? { ...s, current: null, levels: { speaker: 0, mic: 0 } } : s;
}

export interface EventContext {
  now: number;
  /** The settings' languages, for a meeting the page did not start itself. */
  languages: { source: string; target: string };
}

function onTranscript(session: PageSession, p: Rec, now: number): PageSession {
  const id = str(p.utteranceId);
  const text = str(p.text);
  const isFinal = p.isFinal === true;
  const i = session.utterances.findIndex((u) => u.id === id);
  if (isFinal && text === '') {
    // The core discarded the segment.
    return i < 0 ? session : { ...session, utterances: session.utterances.filter((_, j) => j !== i) };
  }
  let utterances: Utterance[];
  if (i >= 0) {
    utterances = session.utterances.slice();
    utterances[i] = { ...utterances[i], original: text, final: isFinal, lang: str(p.lang) };
  } else {
    const added: Utterance = { id, channel: str(p.channel), original: text, lang: str(p.lang), final: isFinal, at: now };
    utterances = [...session.utterances, added].slice(-maxUtterances);
  }
  return { ...session, utterances };
}

function onTranslation(session: PageSession, p: Rec): PageSession {
  const i = session.utterances.findIndex((u) => u.id === str(p.utteranceId));
  if (i < 0) return session;
  const utterances = session.utterances.slice();
  utterances[i] = { ...utterances[i], translation: str(p.text), translationFinal: p.isFinal === true };
  return { ...session, utterances };
}

function onSuggestion(session: PageSession, p: Rec, now: number): PageSession {
  const id = str(p.id);
  const done = p.done === true;
  const utteranceId = typeof p.utteranceId === 'string' ? p.utteranceId : null;
  const i = session.suggestions.findIndex((x) => x.id === id);
  const held = i >= 0 ? session.suggestions[i] : undefined;
  // The same id streaming again after it was done is a regeneration: it starts afresh as the newest answer,
  // or its chunks would be glued to the old one.
  if (held && !(held.done && !done)) {
    const suggestions = session.suggestions.slice();
    suggestions[i] = {
      ...held,
      target: held.target + str(p.chunkTarget),
      native: held.native + str(p.chunkNative),
      done,
    };
    return { ...session, suggestions };
  }
  const rest = held ? session.suggestions.filter((_, j) => j !== i) : session.suggestions;
  const added: Suggestion = { id, utteranceId, target: str(p.chunkTarget), native: str(p.chunkNative), done, at: now };
  return { ...session, suggestions: [...rest, added].slice(-maxSuggestions) };
}

/** One session event applied to the store's state (no side effects). */
export function applySessionEvent(s: SessionState, name: string, payload: unknown, ctx: EventContext): SessionState {
  const p = isRec(payload) ? payload : {};
  switch (name) {
    case 'state': {
      if (typeof p.state !== 'string') return s;
      const state = p.state;
      let next = s;
      if (isActive(state) && !next.current) {
        next = withPageSession(next, { sourceLang: ctx.languages.source, targetLang: ctx.languages.target }, ctx.now);
      }
      next = { ...next, engine: state };
      if (state === 'stopped' || state.startsWith('error:')) next = withoutPageSession(next);
      return next;
    }
    case 'transcript':
      return s.current ? { ...s, current: onTranscript(s.current, p, ctx.now) } : s;
    case 'translation':
      return s.current ? { ...s, current: onTranslation(s.current, p) } : s;
    case 'suggestion':
      return s.current ? { ...s, current: onSuggestion(s.current, p, ctx.now) } : s;
    case 'latency':
      return isRec(payload) ? { ...s, latency: payload as unknown as Latency } : s;
    case 'levels':
      return isRec(payload) ? { ...s, levels: { speaker: num(p.speaker), mic: num(p.mic) } } : s;
    case 'quota':
      return isRec(payload) ? { ...s, quota: payload as unknown as Quota } : s;
    case 'error': {
      const code = str(p.code);
      if (overlayOnlyCodes.includes(code)) return s;
      return { ...s, lastError: { code, message: str(p.message), retryable: p.retryable === true } };
    }
    default:
      return s;
  }
}

export const sessionEvents = ['state', 'transcript', 'translation', 'suggestion', 'latency', 'levels', 'quota', 'error'];

// Counts the active "state" events, so a refused start can tell whether the core started a meeting anyway.
let activeStateCount = 0;

function settingsLanguages(): { source: string; target: string } {
  const { source, target } = settingsStore.get().languages;
  return { source: source ?? '', target: target ?? '' };
}

let subscription: (() => void) | undefined;

export function startSessionEvents(): () => void {
  if (subscription) return () => undefined;
  const offs = sessionEvents.map((name) =>
    listenEvent<unknown>(name, (payload) => {
      if (name === 'state' && isRec(payload) && typeof payload.state === 'string' && isActive(payload.state)) {
        activeStateCount += 1;
      }
      sessionStore.set((s) => applySessionEvent(s, name, payload, { now: Date.now(), languages: settingsLanguages() }));
    }),
  );
  const stop = () => {
    if (subscription !== stop) return;
    offs.forEach((off) => off());
    subscription = undefined;
  };
  subscription = stop;
  return stop;
}

export function beginPageSession(params: StartParams): void {
  sessionStore.set((s) => withPageSession(s, params, Date.now()));
}

export function endPageSession(): void {
  sessionStore.set(withoutPageSession);
}

export function dismissSessionError(): void {
  sessionStore.set((s) => (s.lastError ? { ...s, lastError: null } : s));
}

/**
 * Opens a page session and asks the core to start the meeting. A refusal is passed on; when no active state
 * arrived meanwhile, the page session opened here is closed again, so no meeting shows that never began.
 */
export async function startMeeting(params: StartParams): Promise<void> {
  const seen = activeStateCount;
  beginPageSession(params);
  const opened = sessionStore.get().current;
  try {
    await coreApi.startSession({
      presetId: params.presetId,
      targetLang: params.targetLang,
      sourceLang: params.sourceLang ? params.sourceLang : undefined,
    });
  } catch (rejection) {
    if (activeStateCount === seen && sessionStore.get().current === opened) endPageSession();
    throw rejection;
  }
}

/**
 * Asks the core to stop the meeting and closes the page session whatever it answers: a stop it refuses leaves
 * nothing the page could still end, and the "state" event of a meeting that does go on opens a new one.
 */
export async function stopMeeting(): Promise<void> {
  await coreApi.stopSession().catch(() => undefined);
  endPageSession();
}

/** Pauses the meeting; the core's "state" event shows it. A refusal is passed on. */
export async function pauseMeeting(): Promise<void> {
  await coreApi.pauseSession();
}

/** Resumes a paused meeting; the core's "state" event shows it. A refusal is passed on. */
export async function resumeMeeting(): Promise<void> {
  await coreApi.resumeSession();
}

/** The error banner's "Start again": the last start's parameters, or the settings' languages. */
export async function retrySession(): Promise<void> {
  const before = sessionStore.get();
  const kept = before.lastError;
  const seen = activeStateCount;
  const params: StartParams = before.lastStart ?? {
    sourceLang: settingsLanguages().source,
    targetLang: settingsLanguages().target,
  };
  try {
    await startMeeting(params);
  } catch (rejection) {
    // The error that led here still holds unless the core reported a newer one.
    if (activeStateCount === seen && sessionStore.get().lastError === null) {
      sessionStore.set((s) => ({ ...s, lastError: kept }));
    }
    throw rejection;
  }
}

export async function changeSessionLanguages(target: string, source: string): Promise<void> {
  await coreApi.setSessionLanguages(target, source ? source : undefined);
  await saveSettings((s) => ({ ...s, languages: { ...s.languages, source, target } }));
  sessionStore.set((s) => (s.current ? { ...s, current: { ...s.current, sourceLang: source, targetLang: target } } : s));
}

/** Back to the state of a freshly loaded page (tests). */
export function resetSessionStore(): void {
  subscription?.();
  sessionStore.set(sessionInitial);
  activeStateCount = 0;
}
