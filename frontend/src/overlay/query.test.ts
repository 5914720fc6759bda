import { describe, expect, it } from 'vitest';
import { buildDemoTimeline, playTimeline, timelineEnd } from '../demo/timeline';
import { overlayModeFrom } from './mode';
import { alphaOf, parseOverlayQuery, resolveLook } from './query';

describe('query parameters', () => {
  const cases: Array<[string, Partial<ReturnType<typeof parseOverlayQuery>>]> = [
    ['', { panels: 'speech', theme: undefined, opacity: undefined, fontSize: undefined, demo: false, embed: false }],
    ['?w=prompter', { panels: 'prompter' }],
    ['?w=both&demo=1&embed=1', { panels: 'both', demo: true, embed: true }],
    ['?w=overlay', { panels: 'speech' }],
    ['?theme=light', { theme: 'light' }],
    ['?theme=auto', { theme: 'auto' }],
    ['?theme=blue', { theme: undefined }],
    ['?opacity=10&fontSize=20', { opacity: 10, fontSize: 20 }],
    ['?opacity=&fontSize=', { opacity: undefined, fontSize: undefined }],
    ['?opacity=abc', { opacity: undefined }],
    ['?demo=true', { demo: false }],
  ];
  it.each(cases)('%j', (search, expected) => {
    expect(parseOverlayQuery(search)).toMatchObject(expected);
  });

  it('reads clean again at every call', () => {
    let search = '?demo=1';
    const q = parseOverlayQuery(search, () => search);
    expect(q.clean()).toBe(false);
    search = '?demo=1&clean=1';
    expect(q.clean()).toBe(true);
  });

  it('overrides win over the core settings and the defaults fill the rest', () => {
    const q = parseOverlayQuery('?opacity=10&theme=light');
    expect(resolveLook(q)).toEqual({ opacity: 10, fontSize: 15, theme: 'light' });
    expect(resolveLook(q, { opacity: 95, fontSize: 18, theme: 'dark' })).toEqual({ opacity: 10, fontSize: 18, theme: 'light' });
    expect(resolveLook(parseOverlayQuery('?theme=blue'), { theme: 'auto', fontSize: 'big' })).toEqual({
      opacity: 85,
      fontSize: 15,
      theme: 'auto',
    });
  });

  it.each([
    [85, '0.85'],
    [10, '0.3'],
    [150, '1'],
    [30, '0.3'],
    [Number.NaN, '0.85'],
  ])('opacity %d gives the alpha %s', (opacity, alpha) => {
    expect(alphaOf(opacity)).toBe(alpha);
  });

  it.each([
    ['', false, '', false, false],
    ['', true, 'overlay', false, true],
    ['?w=prompter', true, 'prompter', false, true],
    ['?w=both&demo=1&embed=1', true, 'overlay', true, false],
    ['?w=both&demo=1', true, 'main', true, false],
    ['?w=both&demo=1&embed=1', false, '', true, false],
  ])('%j in shell %s window %j: inert %s, reporting %s', (search, shell, label, inert, reporting) => {
    expect(overlayModeFrom(search, shell, label)).toMatchObject({ inert, reporting });
  });
});

describe('the demo timeline', () => {
  const names = (failures: boolean) => buildDemoTimeline(800, failures).map((e) => e.name);

  it('is in time order, starts at its start time and plays the four utterances with two suggestions', () => {
    const t = buildDemoTimeline(800, true);
    expect(t[0]).toEqual({ at: 800, name: 'state', payload: { state: 'connecting' } });
    expect(t[1]).toEqual({ at: 1400, name: 'state', payload: { state: 'listening' } });
    expect(t.every((e, i) => i === 0 || e.at >= t[i - 1].at)).toBe(true);
    const finals = t.filter((e) => e.name === 'transcript' && (e.payload as { isFinal: boolean }).isFinal);
    expect(finals.map((e) => (e.payload as { utteranceId: string; channel: string }).utteranceId)).toEqual(['u1', 'u2', 'u3', 'u4']);
    expect((finals[1].payload as { channel: string }).channel).toBe('mic');
    const suggestionIds = new Set(t.filter((e) => e.name === 'suggestion').map((e) => (e.payload as { id: string }).id));
    expect([...suggestionIds]).toEqual(['s1', 's3']);
    // Words arrive 110 ms apart, each event carrying the words so far.
    const u1 = t.filter((e) => e.name === 'transcript' && (e.payload as { utteranceId: string }).utteranceId === 'u1');
    expect(u1[1].at - u1[0].at).toBe(110);
    expect((u1[1].payload as { text: string }).text.split(' ')).toHaveLength(2);
  });

  it('with failures adds the reconnect, quota and error scenes and ends stopped; without them it does not', () => {
    const withFailures = buildDemoTimeline(0, true);
    expect(withFailures.at(-1)).toMatchObject({ name: 'state', payload: { state: 'stopped' } });
    expect(withFailures.filter((e) => e.name === 'quota').map((e) => e.payload)).toEqual([
      { minutesLeft: 8, warn: true },
      { minutesLeft: 0, warn: true, over: true },
    ]);
    expect(withFailures.some((e) => e.name === 'state' && (e.payload as { state: string }).state === 'reconnecting')).toBe(true);
    expect(names(false).filter((n) => n === 'quota' || n === 'error')).toEqual([]);
    expect(buildDemoTimeline(0, false).some((e) => (e.payload as { state?: string }).state === 'reconnecting')).toBe(false);
    expect(timelineEnd(buildDemoTimeline(800))).toBe(timelineEnd(buildDemoTimeline(0)) + 800);
    expect(timelineEnd([])).toBe(0);
  });

  it('plays each entry at its time and cancels the rest', async () => {
    const { vi } = await import('vitest');
    vi.useFakeTimers();
    try {
      const got: string[] = [];
      const cancel = playTimeline(
        [
          { at: 10, name: 'a', payload: 1 },
          { at: 20, name: 'b', payload: 2 },
        ],
        (name) => got.push(name),
      );
      vi.advanceTimersByTime(15);
      cancel();
      vi.advanceTimersByTime(100);
      expect(got).toEqual(['a']);
    } finally {
      vi.useRealTimers();
    }
  });
});
