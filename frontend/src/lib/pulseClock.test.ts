import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { pulsePeriodMs, startPulseClock } from './pulseClock';

let reduce = false;
let stop: () => void = () => {};

beforeEach(() => {
  vi.useFakeTimers();
  reduce = false;
  vi.stubGlobal('matchMedia', (query: string) => ({
    get matches() {
      return query.includes('reduced-motion') && reduce;
    },
  }));
  document.body.innerHTML = '<span class="pulse"></span><span class="ov-cursor"></span>';
});

// jsdom's document is always shown: a test hides and shows it by hand.
function setVisibility(state: DocumentVisibilityState) {
  Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => state });
  document.dispatchEvent(new Event('visibilitychange'));
}

afterEach(() => {
  stop();
  delete (document as { visibilityState?: unknown }).visibilityState;
  document.documentElement.style.removeProperty('--pulse');
  document.body.innerHTML = '';
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

const root = () => document.documentElement;

describe('pulse clock', () => {
  it('steps the pulse through six sixths of --pulse and blinks every 0.4 s', () => {
    root().style.setProperty('--pulse', '600ms');
    stop = startPulseClock();
    const seen: (string | null)[][] = [];
    for (let i = 0; i < 7; i += 1) {
      seen.push([root().getAttribute('data-pulse'), root().getAttribute('data-blink')]);
      vi.advanceTimersByTime(100);
    }
    expect(seen.map(([p]) => p)).toEqual(['low', 'mid', 'high', 'high', 'mid', 'low', 'low']);
    expect(seen.map(([, b]) => b)).toEqual(['on', 'on', 'on', 'on', 'off', 'off', 'off']);
  });

  it('leaves the page alone while nothing pulses or blinks, and goes on when something does', async () => {
    document.body.innerHTML = '';
    stop = startPulseClock();
    const writes = vi.spyOn(root(), 'setAttribute');
    expect(vi.getTimerCount()).toBe(0);
    vi.advanceTimersByTime(5000);
    expect(writes).not.toHaveBeenCalled();
    document.body.innerHTML = '<i class="pulse"></i>';
    await vi.advanceTimersByTimeAsync(1600);
    expect(vi.getTimerCount()).toBe(1);
    expect(writes.mock.calls.map(([name]) => name)).toContain('data-pulse');
    expect(writes.mock.calls.map(([name]) => name)).not.toContain('data-blink');
  });

  it('stands still for users who ask for less motion, and stop clears both steps', () => {
    stop = startPulseClock();
    expect(root().hasAttribute('data-pulse')).toBe(true);
    reduce = true;
    vi.advanceTimersByTime(400);
    expect(root().hasAttribute('data-pulse')).toBe(false);
    expect(root().hasAttribute('data-blink')).toBe(false);
    reduce = false;
    vi.advanceTimersByTime(400);
    expect(root().hasAttribute('data-blink')).toBe(true);
    stop();
    expect(root().hasAttribute('data-pulse')).toBe(false);
    expect(root().hasAttribute('data-blink')).toBe(false);
  });

  it('runs no timers while the document is hidden and steps on once it is shown', () => {
    root().style.setProperty('--pulse', '600ms');
    stop = startPulseClock();
    vi.advanceTimersByTime(100);
    setVisibility('hidden');
    expect(vi.getTimerCount()).toBe(0);
    vi.advanceTimersByTime(1000);
    expect(root().getAttribute('data-pulse')).toBe('mid');
    setVisibility('visible');
    expect(vi.getTimerCount()).toBe(2);
    vi.advanceTimersByTime(100);
    expect(root().getAttribute('data-pulse')).toBe('high');
    stop();
    expect(vi.getTimerCount()).toBe(0);
  });

  it('reads the period in seconds or milliseconds and falls back to 1.6 s', () => {
    for (const [token, ms] of [
      ['1.6s', 1600],
      ['900ms', 900],
      ['', 1600],
      ['0s', 1600],
      ['fast', 1600],
    ] as const) {
      root().style.setProperty('--pulse', token);
      expect(pulsePeriodMs(root()), token).toBe(ms);
    }
  });
});
