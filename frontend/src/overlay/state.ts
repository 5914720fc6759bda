// The overlay's record of the session, kept by one reducer fed with the core's events.

export interface Utterance {
  id: string;
  channel: 'speaker' | 'mic';
  original: string;
  final: boolean;
  speaker: string;
  translation?: string;
}

export interface Suggestion {
  id: string;
  utteranceId: string;
  target: string;
  native: string;
  done: boolean;
}

export type Status =
  | { kind: 'reconnecting' }
  | { kind: 'quota_low'; minutesLeft: number }
  | { kind: 'quota_over'; minutesLeft: 0 }
  | { kind: 'error'; code: string; message: string };

export interface OverlayState {
  utterances: Utterance[];
  suggestion: Suggestion | null;
  pinned: Suggestion | null;
  engine: string;
  strip: Status | null;
}

export const maxHeldUtterances = 50;

export const initialOverlayState: OverlayState = {
  utterances: [],
  suggestion: null,
  pinned: null,
  engine: 'idle',
  strip: null,
};

export type OverlayAction =
  | { type: 'event'; name: string; payload: unknown }
  | { type: 'reset' }
  | { type: 'pin' }
  | { type: 'unpin' }
  | { type: 'clearStrip' }
  /** Clears the strip only while it still shows this very status (the self-clearing info strip). */
  | { type: 'expireStrip'; status: Status };

type Rec = Record<string, unknown>;

function isRecord(v: unknown): v is Rec {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}
const str = (v: unknown): string => (typeof v === 'string' ? v : '');

/** Updates a held utterance in place (position kept) or appends a new one; keeps the last 50. */
export function upsertUtterance(list: readonly Utterance[], u: Utterance): Utterance[] {
  const i = list.findIndex((x) => x.id === u.id);
  if (i >= 0) {
    const next = list.slice();
    next[i] = { ...list[i], ...u };
    return next;
  }
  const next = [...list, u];
  return next.length > maxHeldUtterances ? next.slice(next.length - maxHeldUtterances) : next;
}

function onTranscript(s: OverlayState, p: Rec): OverlayState {
  const id = str(p.utteranceId);
  if (!id) return s;
  const text = str(p.text);
  const final = p.isFinal === true;
  if (final && text === '') {
    if (!s.utterances.some((u) => u.id === id)) return s;
    return { ...s, utterances: s.utterances.filter((u) => u.id !== id) };
  }
  const u: Utterance = {
    id,
    channel: p.channel === 'mic' ? 'mic' : 'speaker',
    original: text,
    final,
    speaker: str(p.speaker),
  };
  return { ...s, utterances: upsertUtterance(s.utterances, u) };
}

function onTranslation(s: OverlayState, p: Rec): OverlayState {
  const id = str(p.utteranceId);
  const i = s.utterances.findIndex((u) => u.id === id);
  if (i < 0) return s;
  const utterances = s.utterances.slice();
  utterances[i] = { ...utterances[i], translation: str(p.text) };
  return { ...s, utterances };
}

function onSuggestion(s: OverlayState, p: Rec): OverlayState {
  const id = str(p.id);
  if (!id) return s;
  const done = p.done === true;
  const held = s.suggestion;
  // A new id starts afresh; so does the same id streaming again after it was done (a regeneration that
  // keeps its id), or its new chunks would be glued to the old answer.
  const fresh = !held || held.id !== id || (held.done && !done);
  const base: Suggestion = fresh ? { id, utteranceId: str(p.utteranceId), target: '', native: '', done: false } : held;
  return {
    ...s,
    suggestion: {
      ...base,
      utteranceId: str(p.utteranceId) || base.utteranceId,
      target: base.target + str(p.chunkTarget),
      native: base.native + str(p.chunkNative),
      done,
    },
  };
}

/** Quota strips tell of the account, not of one session: they stay on for the next one. */
function outlivesSession(strip: Status | null): boolean {
  return strip?.kind === 'quota_low' || strip?.kind === 'quota_over';
}

function onState(s: OverlayState, p: Rec): OverlayState {
  if (typeof p.state !== 'string') return s;
  const engine = p.state;
  if (engine === 'reconnecting') return { ...s, engine, strip: { kind: 'reconnecting' } };
  // "connecting" begins a new session, a new page: nothing the last meeting said or showed stays on screen
  // (its ids may come again, and its words must not show during the next call).
  if (engine === 'connecting') {
    return { ...initialOverlayState, engine, strip: outlivesSession(s.strip) ? s.strip : null };
  }
  return { ...s, engine, strip: s.strip?.kind === 'reconnecting' ? null : s.strip };
}

function onQuota(s: OverlayState, p: Rec): OverlayState {
  if (p.over === true) return { ...s, strip: { kind: 'quota_over', minutesLeft: 0 } };
  if (p.warn === true) {
    const n = typeof p.minutesLeft === 'number' && Number.isFinite(p.minutesLeft) ? p.minutesLeft : 0;
    return { ...s, strip: { kind: 'quota_low', minutesLeft: n } };
  }
  return s.strip?.kind === 'quota_low' ? { ...s, strip: null } : s;
}

function onError(s: OverlayState, p: Rec): OverlayState {
  const code = str(p.code);
  if (code === 'quota_exceeded') return { ...s, strip: { kind: 'quota_over', minutesLeft: 0 } };
  return { ...s, strip: { kind: 'error', code, message: str(p.message) } };
}

export function overlayReducer(s: OverlayState, action: OverlayAction): OverlayState {
  switch (action.type) {
    case 'reset':
      return initialOverlayState;
    case 'pin':
      return s.suggestion ? { ...s, pinned: { ...s.suggestion } } : s;
    case 'unpin':
      return s.pinned ? { ...s, pinned: null } : s;
    case 'clearStrip':
      return s.strip ? { ...s, strip: null } : s;
    case 'expireStrip':
      return s.strip === action.status ? { ...s, strip: null } : s;
    case 'event': {
      const p = action.payload;
      if (!isRecord(p)) return s;
      switch (action.name) {
        case 'transcript':
          return onTranscript(s, p);
        case 'translation':
          return onTranslation(s, p);
        case 'suggestion':
          return onSuggestion(s, p);
        case 'state':
          return onState(s, p);
        case 'quota':
          return onQuota(s, p);
        case 'error':
          return onError(s, p);
        default:
          return s;
      }
    }
  }
}

/** The suggestion is still thinking while nothing of its answer has arrived. */
export function isThinking(sg: Suggestion): boolean {
  return !sg.done && sg.target === '';
}
