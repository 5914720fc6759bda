// The overlay page's state: the session record fed by the core's events, the look, the scroll-mode flag,
// and in demo mode the scripted meeting played to this page alone.
import { useEffect, useReducer, useState, type Dispatch } from 'react';
import { buildDemoTimeline, playTimeline, timelineEnd } from '../demo/timeline';
import { coreApi } from '../lib/api';
import { emitToSelf, listenEvent } from '../lib/bridge';
import { startFeaturesSync } from '../lib/features';
import { pageApi } from '../lib/pageApi';
import { applyTheme } from '../lib/settings';
import { alphaOf, resolveLook, type Look, type OverlayQuery } from './query';
import { useBoundsSaver, useRegionReporter } from './regions';
import { initialOverlayState, overlayReducer, type OverlayAction, type OverlayState } from './state';

export const demoStartMs = 800;
export const demoPauseMs = 3500;
export const infoStripMs = 4000;

const sessionEvents = ['transcript', 'translation', 'suggestion', 'state', 'quota', 'error'] as const;

function isRecord(v: unknown): v is Record<string, unknown> {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

/** How the page runs: which panels, whether it talks to the shell, whether its demo stays inside it. */
export interface OverlayMode {
  query: OverlayQuery;
  /** True in the desktop shell: the page reports its regions and saves its bounds. */
  reporting: boolean;
  /**
   * The embedded demo: its events reach this page's listeners only, never the shell, and switch changes
   * stay in the page.
   */
  inert: boolean;
}

/** Delivers a demo event: through the shell to this window, or for an inert page to its own listeners only. */
function demoDelivery(inert: boolean): (name: string, payload: unknown) => void {
  const api = pageApi();
  if (inert && api) return (name, payload) => api._dispatch(name, payload);
  return (name, payload) => void emitToSelf(name, payload).catch(() => undefined);
}

export interface OverlayView {
  state: OverlayState;
  dispatch: Dispatch<OverlayAction>;
  look: Look;
  unlocked: boolean;
}

export function useOverlayState(mode: OverlayMode): OverlayView {
  const { query } = mode;
  const [state, dispatch] = useReducer(overlayReducer, initialOverlayState);
  const [look, setLook] = useState<Look>(() => resolveLook(query));
  const [unlocked, setUnlocked] = useState(false);

  useEffect(() => {
    const offs = sessionEvents.map((name) => listenEvent(name, (payload) => dispatch({ type: 'event', name, payload })));
    offs.push(
      listenEvent('overlay_settings', (payload) => {
        if (isRecord(payload)) setLook(resolveLook(query, payload));
      }),
      listenEvent('overlay_interactive', (payload) => {
        if (isRecord(payload)) setUnlocked(payload.interactive === true);
      }),
      startFeaturesSync(),
    );
    let live = true;
    coreApi.overlayInteractive().then(
      (answer) => live && setUnlocked(answer === true),
      () => undefined,
    );
    coreApi.getSettings().then(
      (answer) => {
        if (live && isRecord(answer) && isRecord(answer.overlay)) setLook(resolveLook(query, answer.overlay));
      },
      () => undefined,
    );
    return () => {
      live = false;
      offs.forEach((off) => off());
    };
  }, [query]);

  useEffect(() => {
    applyTheme(look.theme);
  }, [look.theme]);

  useEffect(() => {
    const root = document.documentElement.style;
    root.setProperty('--ov-fs', `${look.fontSize}px`);
    root.setProperty('--ov-alpha', alphaOf(look.opacity));
  }, [look.fontSize, look.opacity]);

  // The "capture restarted" notice clears itself unless something newer has replaced it.
  const strip = state.strip;
  useEffect(() => {
    if (strip?.kind !== 'error' || strip.code !== 'audio_restarted') return;
    const timer = setTimeout(() => dispatch({ type: 'expireStrip', status: strip }), infoStripMs);
    return () => clearTimeout(timer);
  }, [strip]);

  useEffect(() => {
    if (!query.demo) return;
    const deliver = demoDelivery(mode.inert);
    let cancel = () => {};
    let next: ReturnType<typeof setTimeout> | undefined;
    const pass = () => {
      dispatch({ type: 'reset' });
      const timeline = buildDemoTimeline(demoStartMs, !query.clean());
      cancel = playTimeline(timeline, deliver);
      next = setTimeout(pass, timelineEnd(timeline) + demoPauseMs);
    };
    pass();
    return () => {
      cancel();
      clearTimeout(next);
    };
  }, [query, mode.inert]);

  useRegionReporter(mode.reporting);
  useBoundsSaver(mode.reporting);

  return { state, dispatch, look, unlocked };
}
