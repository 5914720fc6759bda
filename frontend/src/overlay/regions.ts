// Shell mode: which rectangles of the window take the mouse (everything else lets clicks through to the
// application below), and where the window sits after the user moved or resized it.
import { useEffect } from 'react';
import { coreApi } from '../lib/api';
import { pageApi } from '../lib/pageApi';
import type { Rect } from '../lib/coreTypes';

export const regionPollMs = 250;
export const boundsSaveDelayMs = 500;

/** Every element marked `data-hit`, in document order, as whole-pixel rectangles of the client area. */
export function collectHitRects(root: ParentNode = document): Rect[] {
  const rects: Rect[] = [];
  for (const el of root.querySelectorAll('[data-hit]')) {
    const r = el.getBoundingClientRect();
    if (r.width < 1 || r.height < 1) continue;
    rects.push({ x: Math.round(r.left), y: Math.round(r.top), w: Math.round(r.width), h: Math.round(r.height) });
  }
  return rects;
}

export function sameRects(a: readonly Rect[], b: readonly Rect[]): boolean {
  return (
    a.length === b.length &&
    a.every((r, i) => r.x === b[i].x && r.y === b[i].y && r.w === b[i].w && r.h === b[i].h)
  );
}

/**
 * Sends the rectangles whenever they differ from the last list sent: at start, every 250 ms and on every
 * resize of the window. The last list starts empty, so an empty first collection sends nothing; a failed
 * send is not repeated until the list changes again. While the document is hidden (its window is not shown,
 * so the hit test does not look at it) nothing is measured; it is measured again the moment it is shown.
 */
export function startRegionReporter(
  collect: () => Rect[] = collectHitRects,
  send: (rects: Rect[]) => Promise<unknown> = coreApi.overlaySetRegions,
): () => void {
  let last: Rect[] = [];
  const report = () => {
    const now = collect();
    if (sameRects(now, last)) return;
    last = now;
    send(now).catch(() => undefined);
  };
  let timer: ReturnType<typeof setInterval> | undefined;
  const follow = () => {
    if (document.visibilityState === 'hidden') {
      clearInterval(timer);
      timer = undefined;
    } else if (timer === undefined) {
      report();
      timer = setInterval(report, regionPollMs);
    }
  };
  follow();
  document.addEventListener('visibilitychange', follow);
  window.addEventListener('resize', report);
  return () => {
    clearInterval(timer);
    document.removeEventListener('visibilitychange', follow);
    window.removeEventListener('resize', report);
  };
}

export function useRegionReporter(enabled: boolean): void {
  useEffect(() => (enabled ? startRegionReporter() : undefined), [enabled]);
}

/** Saves the window's bounds 500 ms after its last move or resize notification. */
export function startBoundsSaver(save: () => Promise<unknown> = coreApi.saveOverlayBounds): () => void {
  const api = pageApi();
  if (!api) return () => undefined;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const restart = () => {
    if (timer !== undefined) clearTimeout(timer);
    timer = setTimeout(() => {
      timer = undefined;
      save().catch(() => undefined);
    }, boundsSaveDelayMs);
  };
  const offMoved = api.window.onMoved(restart);
  const offResized = api.window.onResized(restart);
  return () => {
    if (timer !== undefined) clearTimeout(timer);
    offMoved();
    offResized();
  };
}

export function useBoundsSaver(enabled: boolean): void {
  useEffect(() => (enabled ? startBoundsSaver() : undefined), [enabled]);
}

/** Tells the core that no part of the window takes the mouse any more (the page has nothing to click). */
export function releaseRegions(): void {
  coreApi.overlaySetRegions([]).catch(() => undefined);
}
