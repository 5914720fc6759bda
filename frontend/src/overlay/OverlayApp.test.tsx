import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createFakePageApi, type FakePageApi } from '../test/fakePageApi';

type Box = { x: number; y: number; w: number; h: number };

// jsdom lays nothing out: give the marked elements the boxes a real layout would.
function boxOf(el: Element): Box {
  if (el.classList.contains('ov-header')) return { x: 6.4, y: 6.6, w: 400.4, h: 36.5 };
  if (el.classList.contains('ov-actions')) return { x: 7, y: 300, w: 398, h: 40 };
  if (el.classList.contains('ov-hint')) return { x: 7, y: 340, w: 398, h: 30 };
  if (el.getAttribute('data-edge') === 'SouthEast') return { x: 382, y: 376, w: 24, h: 24 };
  if (el.hasAttribute('data-edge')) return { x: 0, y: 0, w: 0.5, h: 20 };
  return { x: 0, y: 0, w: 50, h: 20 };
}

let api: FakePageApi;
let moved: Array<(p: { x: number; y: number }) => void>;

beforeEach(() => {
  vi.spyOn(Element.prototype, 'getBoundingClientRect').mockImplementation(function (this: Element) {
    const b = boxOf(this);
    return { x: b.x, y: b.y, left: b.x, top: b.y, width: b.w, height: b.h, right: b.x + b.w, bottom: b.y + b.h } as DOMRect;
  });
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  delete window.__ORVEK__;
  delete (document as { visibilityState?: unknown }).visibilityState;
});

// jsdom's document is always shown: a test hides and shows it (its window) by hand.
function setVisibility(state: DocumentVisibilityState) {
  Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => state });
  document.dispatchEvent(new Event('visibilitychange'));
}

/** Loads the overlay afresh in shell mode in the window `label` and renders it for `search`. */
async function mount(search: string, label = 'overlay', { crashGuard = false } = {}) {
  api = createFakePageApi(label);
  moved = [];
  api.window = { ...api.window, onMoved: (cb) => (moved.push(cb), () => undefined) };
  for (const cmd of ['overlay_set_regions', 'save_overlay_bounds', 'request_suggestion', 'regenerate', 'track_upgrade_clicked', 'open_external', 'report_error']) {
    api.answers.set(cmd, () => null);
  }
  api.answers.set('overlay_interactive', () => false);
  api.answers.set('get_settings', () => ({ overlay: { opacity: 85, fontSize: 15, theme: 'dark' } }));
  api.answers.set('set_feature', (a) => ({ transcript: true, translation: true, prompter: true, prompterAuto: true, recording: true, [a.name as string]: a.on }));
  window.__ORVEK__ = api;
  vi.resetModules();
  const { OverlayApp } = await import('./OverlayApp');
  const { overlayModeFrom } = await import('./mode');
  const { ErrorBoundary } = await import('../ui/ErrorBoundary');
  const { releaseRegions } = await import('./regions');
  const mode = overlayModeFrom(search, true, label);
  const app = <OverlayApp mode={mode} />;
  render(
    crashGuard ? (
      <ErrorBoundary scope="overlay" fallback={null} onCrash={releaseRegions}>
        {app}
      </ErrorBoundary>
    ) : (
      app
    ),
  );
  await act(async () => {});
}

const sent = (cmd: string) => api.calls.filter((c) => c.cmd === cmd);
const emit = (name: string, payload: unknown) => act(() => api.dispatch(name, payload));
const tick = (ms: number) => act(() => vi.advanceTimersByTime(ms));

describe('interactive regions', () => {
  it('are the marked parts of the panels: sent at start, again when the action bar appears, never while unchanged', async () => {
    vi.useFakeTimers();
    await mount('?w=prompter');
    const header = { x: 6, y: 7, w: 400, h: 37 };
    const corner = { x: 382, y: 376, w: 24, h: 24 };
    expect(sent('overlay_set_regions').map((c) => c.args)).toEqual([{ rects: [header, corner] }]);
    await tick(2000);
    fireEvent(window, new Event('resize'));
    expect(sent('overlay_set_regions')).toHaveLength(1);

    emit('suggestion', { id: 's1', utteranceId: 'u1', chunkTarget: '', chunkNative: '', done: false });
    await tick(250);
    expect(sent('overlay_set_regions')).toHaveLength(1); // thinking: no action bar yet
    emit('suggestion', { id: 's1', utteranceId: 'u1', chunkTarget: 'Yes', chunkNative: '', done: true });
    await tick(250);
    expect(sent('overlay_set_regions').at(-1)!.args).toEqual({ rects: [header, { x: 7, y: 300, w: 398, h: 40 }, corner] });
    await tick(5000);
    expect(sent('overlay_set_regions')).toHaveLength(2);
  });

  it('a failed send is not repeated until the list changes', async () => {
    vi.useFakeTimers();
    const { startRegionReporter } = await import('./regions');
    let rects = [{ x: 0, y: 0, w: 10, h: 10 }];
    const send = vi.fn(() => Promise.reject('busy'));
    const stop = startRegionReporter(() => rects, send);
    vi.advanceTimersByTime(1000);
    expect(send).toHaveBeenCalledTimes(1);
    rects = [];
    vi.advanceTimersByTime(250);
    expect(send).toHaveBeenLastCalledWith([]);
    stop();
    rects = [{ x: 1, y: 0, w: 10, h: 10 }];
    vi.advanceTimersByTime(1000);
    expect(send).toHaveBeenCalledTimes(2);
    // An empty first collection sends nothing.
    const quiet = vi.fn(() => Promise.resolve());
    startRegionReporter(() => [], quiet)();
    expect(quiet).not.toHaveBeenCalled();
  });

  it('nothing is measured while the window is hidden, and the list goes out the moment it is shown', async () => {
    vi.useFakeTimers();
    const { startRegionReporter } = await import('./regions');
    let rects = [{ x: 0, y: 0, w: 10, h: 10 }];
    const collect = vi.fn(() => rects);
    const send = vi.fn(() => Promise.resolve());
    const stop = startRegionReporter(collect, send);
    setVisibility('hidden');
    const measured = collect.mock.calls.length;
    vi.advanceTimersByTime(2000);
    expect(collect).toHaveBeenCalledTimes(measured);
    rects = [{ x: 5, y: 0, w: 10, h: 10 }];
    setVisibility('visible');
    expect(send).toHaveBeenLastCalledWith(rects);
    rects = [];
    vi.advanceTimersByTime(250);
    expect(send).toHaveBeenLastCalledWith([]);
    stop();
  });

  it('a crash gives every rectangle back before the error is reported, and reporting stops', async () => {
    vi.useFakeTimers();
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await mount('', 'overlay', { crashGuard: true });
    expect(sent('overlay_set_regions')).toHaveLength(1);
    const broken = Object.defineProperty({ utteranceId: 'u1' }, 'isFinal', {
      get() {
        throw new TypeError('bad payload');
      },
    });
    emit('transcript', broken);
    const tail = api.calls.slice(-2).map((c) => [c.cmd, c.args]);
    expect(tail).toEqual([
      ['overlay_set_regions', { rects: [] }],
      ['report_error', { kind: 'render_error', name: 'TypeError', location: 'overlay' }],
    ]);
    expect(document.querySelector('.ov-root')).toBeNull();
    await tick(2000);
    expect(sent('overlay_set_regions')).toHaveLength(2);
  });
});

describe('saved bounds', () => {
  it('one save 500 ms after the last move', async () => {
    vi.useFakeTimers();
    await mount('');
    expect(moved).toHaveLength(1);
    for (let i = 0; i < 5; i++) {
      moved[0]({ x: i, y: 0 });
      await tick(200);
    }
    await tick(299);
    expect(sent('save_overlay_bounds')).toHaveLength(0);
    await tick(1);
    expect(sent('save_overlay_bounds')).toHaveLength(1);
  });
});

describe('the embedded demo', () => {
  it('plays inside the page: no shell emit, no regions, no bounds, switches stay local', async () => {
    vi.useFakeTimers();
    await mount('?w=both&demo=1&embed=1', 'overlay');
    expect(moved).toHaveLength(0);
    await tick(12000);
    expect(document.querySelectorAll('[data-utterance]').length).toBeGreaterThan(0);
    fireEvent.click(screen.getByRole('switch', { name: 'Translation' }));
    expect(screen.getByRole('switch', { name: 'Translation' })).toHaveAttribute('aria-checked', 'false');
    const cmds = new Set(api.calls.map((c) => c.cmd));
    for (const cmd of ['event.emit_to', 'set_feature', 'overlay_set_regions', 'save_overlay_bounds']) expect(cmds.has(cmd)).toBe(false);
  });

  it('in the main window without embed it stays inert too; an overlay window emits to itself', async () => {
    vi.useFakeTimers();
    await mount('?w=both&demo=1', 'main');
    await tick(3000);
    expect(sent('event.emit_to')).toEqual([]);
    expect(document.querySelector('[data-engine="listening"]')).not.toBeNull();
    await mount('?demo=1', 'overlay');
    await tick(1000);
    expect(sent('event.emit_to')[0].args).toEqual({ label: 'overlay', event: 'state', payload: { state: 'connecting' } });
  });
});

describe('panels', () => {
  it('the transcript shows two columns with the translation, or the original alone, and the last 40 rows', async () => {
    await mount('');
    expect(screen.getByText('Waiting for speech…')).toBeInTheDocument();
    for (let i = 0; i < 50; i++) emit('transcript', { utteranceId: `u${i}`, channel: i % 2 ? 'mic' : 'speaker', text: `line ${i}`, isFinal: true, speaker: 'Anna' });
    emit('translation', { utteranceId: 'u49', text: 'строка' });
    const rows = document.querySelectorAll('[data-utterance]');
    expect(rows).toHaveLength(40);
    expect(rows[0].getAttribute('data-utterance')).toBe('u10');
    expect(screen.getByText('Original')).toBeInTheDocument();
    expect(rows[39].querySelector('.ov-tr')!.textContent).toBe('строка');
    expect(rows[38].querySelector('.ov-tr-wait')!.textContent).toBe('…');
    expect(rows[38].querySelector('.ov-who')!.textContent).toBe('Anna');
    expect(rows[39].querySelector('.ov-who')!.textContent).toBe('You');
    expect(rows[37].classList.contains('ov-old')).toBe(true);
    expect(rows[38].classList.contains('ov-old')).toBe(false);
    await act(async () => fireEvent.click(screen.getByRole('switch', { name: 'Translation' })));
    expect(sent('set_feature').at(-1)!.args).toEqual({ name: 'translation', on: false });
    expect(document.querySelector('.ov-orig-solo')).not.toBeNull();
    expect(screen.queryByText('Original')).toBeNull();
  });

  it('the strip texts and controls', async () => {
    await mount('');
    const cases: Array<[string, unknown, string]> = [
      ['quota', { minutesLeft: 8, warn: true }, '8 minutes left this month'],
      ['quota', { over: true }, 'Minutes are over. Upgrade to continue.'],
      ['error', { code: 'stt_stalled', message: 'x' }, "Sound is coming in, but no text for 20 seconds."],
      ['error', { code: 'session_unauthorized' }, 'This session has ended on the server. Start a new one.'],
      ['error', { code: 'provider_error', message: 'timed out' }, 'Provider error — switched to fallback · timed out'],
      ['error', { code: 'other', message: '' }, 'Provider error — switched to fallback'],
    ];
    for (const [name, payload, text] of cases) {
      emit(name, payload);
      expect(screen.getByRole('status').textContent).toContain(text);
    }
    // A meeting that is not being saved says so, in the page's words with the core's cause, and is no provider's.
    emit('error', { code: 'history_unavailable', message: 'Meetings are not being saved: database or disk is full', retryable: false });
    expect(screen.getByRole('status').querySelector('.ov-strip-text')!.textContent).toBe(
      'Meetings are not being saved: database or disk is full',
    );
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Close' })));
    expect(screen.queryByRole('status')).toBeNull();
    emit('quota', { minutesLeft: 3, warn: true });
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Upgrade' })));
    await vi.waitFor(() =>
      expect(api.calls.filter((c) => c.cmd === 'track_upgrade_clicked' || c.cmd === 'open_external').map((c) => [c.cmd, c.args])).toEqual([
        ['track_upgrade_clicked', { surface: 'overlay' }],
        ['open_external', { url: expect.stringMatching(/^https:\/\/[^/]+\/billing$/) }],
      ]),
    );
  });

  it('"capture restarted" clears itself after 4 s', async () => {
    vi.useFakeTimers();
    await mount('');
    emit('error', { code: 'audio_restarted', message: '' });
    await tick(3999);
    expect(screen.getByRole('status')).toHaveTextContent('capture restarted');
    await tick(1);
    expect(screen.queryByRole('status')).toBeNull();
  });

  it('the suggestions panel carries the strip only while the transcript is off', async () => {
    await mount('?w=prompter', 'prompter');
    emit('state', { state: 'reconnecting' });
    expect(screen.queryByRole('status')).toBeNull();
    emit('features', { transcript: false, translation: true, prompter: true, prompterAuto: true, recording: true });
    expect(screen.getByRole('status')).toHaveTextContent('Reconnecting');
    emit('features', { transcript: true, translation: true, prompter: true, prompterAuto: true, recording: true });
    expect(screen.queryByRole('status')).toBeNull();
  });

  it('the prompter asks, regenerates the shown suggestion, pins it and takes a hint', async () => {
    await mount('?w=prompter');
    expect(screen.getByText('Suggestions appear here when you are asked something.')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Ask now' })).toHaveAttribute('title', 'Super+Alt+Space');
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Ask now' })));
    expect(sent('request_suggestion').at(-1)!.args).toEqual({});

    emit('suggestion', { id: 's7', utteranceId: 'u1', chunkTarget: '', chunkNative: '', done: false });
    expect(screen.getByText('thinking…')).toBeInTheDocument();
    expect(screen.queryByRole('button', { name: 'Shorter' })).toBeNull();
    emit('suggestion', { id: 's7', utteranceId: 'u1', chunkTarget: 'Twelve months', chunkNative: 'Двенадцать', done: true });
    for (const [label, mode] of [['Shorter', 'shorter'], ['Longer', 'longer'], ['Another', 'alt']]) {
      await act(async () => fireEvent.click(screen.getByRole('button', { name: label })));
      expect(sent('regenerate').at(-1)!.args).toEqual({ id: 's7', mode });
    }
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Pin' })));
    expect(screen.getByRole('button', { name: 'Pinned' })).toHaveAttribute('aria-pressed', 'true');
    emit('suggestion', { id: 's8', utteranceId: 'u2', chunkTarget: 'Next', chunkNative: '', done: false });
    expect(document.querySelectorAll('.ov-suggestion')).toHaveLength(2);
    expect(document.querySelector('.ov-pinned')!.textContent).toContain('Twelve months');

    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Hint' })));
    const input = screen.getByRole('textbox', { name: 'Hint' });
    expect(input).toHaveFocus();
    fireEvent.change(input, { target: { value: '  the runway  ' } });
    await act(async () => fireEvent.keyDown(input, { key: 'Enter' }));
    expect(sent('request_suggestion').at(-1)!.args).toEqual({ hint: 'the runway' });
    expect(screen.queryByRole('textbox')).toBeNull();
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Hint' })));
    await act(async () => fireEvent.keyDown(screen.getByRole('textbox'), { key: 'Enter' }));
    expect(sent('request_suggestion')).toHaveLength(2);
  });

  it('the look follows the core until the query overrides it', async () => {
    await mount('?opacity=10');
    expect(document.documentElement.style.getPropertyValue('--ov-alpha')).toBe('0.3');
    emit('overlay_settings', { opacity: 100, fontSize: 19, theme: 'light' });
    expect(document.documentElement.style.getPropertyValue('--ov-alpha')).toBe('0.3');
    expect(document.documentElement.style.getPropertyValue('--ov-fs')).toBe('19px');
    expect(document.documentElement.dataset.theme).toBe('light');
    emit('overlay_interactive', { interactive: true });
    expect(screen.getByText('Scroll mode')).toBeInTheDocument();
  });
});
