import { act, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { loadInShell, type FakePageApi } from '../test/fakePageApi';

afterEach(() => {
  delete window.__ORVEK__;
  localStorage.clear();
  vi.useRealTimers();
});

const me = { email: 'ada@example.org', plan: 'free', minutesUsed: 12, minutesLimit: 40, periodEnd: null };

/** The main page's root in shell mode with the given answers; the onboarding record as stored. */
async function openMain(record: object | null, answers: Record<string, (a: Record<string, unknown>) => unknown> = {}) {
  if (record) localStorage.setItem('orvek.onboarding', JSON.stringify(record));
  const { api } = await loadInShell();
  const base: Record<string, (a: Record<string, unknown>) => unknown> = {
    get_settings: () => ({ languages: { source: '', target: 'ru' }, callDetection: 'ask' }),
    get_me: () => me,
    presets_list: () => [],
    list_audio_devices: () => ({ inputs: [], outputs: [{ id: 'o1', name: 'Headset', isDefault: true }] }),
    permissions_status: () => ({ microphone: 'granted', systemAudio: 'granted' }),
    stt_status: () => ({ mode: 'auto', effective: 'cloud', reason: 'no_model' }),
    set_settings: () => null,
  };
  for (const [k, v] of Object.entries({ ...base, ...answers })) api.answers.set(k, v);
  const { MainRoot } = await import('./MainRoot');
  const store = await import('./sessionStore');
  const nav = await import('./nav');
  render(<MainRoot />);
  return { api, store, nav };
}

const inApp = { step: 'done', completed: true, legalAccepted: true, soundOk: true };
const calls = (api: FakePageApi, cmd: string) => api.calls.filter((c) => c.cmd === cmd).map((c) => c.args);

describe('gate and frame', () => {
  it('shows the consent screen, opens "Learn more" outside, and the frame once accepted', async () => {
    const user = userEvent.setup();
    const { api } = await openMain({ ...inApp, legalAccepted: false }, { open_external: () => null });
    await screen.findByRole('heading', { name: 'Before the first call' });
    await user.click(screen.getByRole('link', { name: 'Learn more' }));
    expect(calls(api, 'open_external')).toEqual([{ url: 'https://orvek.app/legal/recording' }]);
    const proceed = screen.getByRole('button', { name: 'Continue' });
    expect(proceed).toBeDisabled();
    await user.click(screen.getByRole('checkbox', { name: 'Got it' }));
    await user.click(proceed);
    const nav = await screen.findByRole('navigation', { name: 'Main' });
    expect(within(nav).getByRole('button', { name: 'Session' })).toHaveAttribute('aria-current', 'page');
    expect(screen.getByText('ada@example.org')).toBeInTheDocument();
    expect(JSON.parse(localStorage.getItem('orvek.onboarding')!).legalAccepted).toBe(true);
  });

  it('sends a signed-out user back to the onboarding, offline goes on to the application', async () => {
    await openMain(inApp, { get_me: () => null });
    await act(() => Promise.resolve());
    expect(screen.queryByRole('navigation', { name: 'Main' })).toBeNull();
    delete window.__ORVEK__;
    document.body.innerHTML = '';
    await openMain(inApp, { get_me: () => ({ offline: true }) });
    await screen.findByRole('navigation', { name: 'Main' });
    expect(screen.getByText(/No connection to the Orvek server/)).toBeInTheDocument();
    expect(screen.getByText('Not signed in')).toBeInTheDocument();
  });
});

describe('home and live screens', () => {
  it('a refused start shows the toast and leaves no running meeting on the live screen', async () => {
    const user = userEvent.setup();
    const { api, nav } = await openMain(inApp, {
      start_session: () => {
        throw 'busy: sound test in progress';
      },
    });
    await user.click(await screen.findByRole('button', { name: 'Start session' }));
    expect(await screen.findByText('Error: busy: sound test in progress')).toBeInTheDocument();
    expect(calls(api, 'start_session')).toEqual([{ targetLang: 'ru' }]);
    expect(screen.getByRole('button', { name: 'Start session' })).toBeEnabled();
    act(() => nav.navigate('live'));
    expect(screen.getByText('No active session.')).toBeInTheDocument();
    expect(screen.queryByRole('button', { name: /Pause/ })).toBeNull();
  });

  it('live screen: key caps, stealth refused rolls back, hint of spaces, latency colour', async () => {
    const user = userEvent.setup();
    const refusal = 'capture exclusion is not available on this platform';
    const { api, store, nav } = await openMain(inApp, {
      start_session: () => null,
      set_stealth: () => {
        throw refusal;
      },
      request_suggestion: () => null,
    });
    await screen.findByRole('button', { name: 'Start session' });
    act(() => {
      api.dispatch('state', { state: 'listening' });
      api.dispatch('latency', { totalMs: 2501 });
      nav.navigate('live');
    });
    expect(screen.getByRole('button', { name: /Pause/ })).toHaveTextContent('Super+Alt+P');
    expect(screen.getByRole('button', { name: /What to say\?/ })).toHaveTextContent('Super+Alt+Space');
    expect(screen.getByTestId('latency')).toHaveTextContent('2.5 s');
    expect(screen.getByTestId('latency')).toHaveClass('text-warn');

    // The note promises nothing the desktop refuses.
    expect(
      screen.getByText('Linux cannot hide windows from screen sharing or recording: the overlays stay visible in them.'),
    ).toBeInTheDocument();
    const stealth = screen.getByRole('switch', { name: 'Stealth' });
    await user.click(stealth);
    expect(await screen.findByText(`Error: ${refusal}`)).toBeInTheDocument();
    expect(stealth).toHaveAttribute('aria-checked', 'false');
    expect(JSON.parse(localStorage.getItem('orvek.local')!).stealth).toBe(false);

    await user.click(screen.getByRole('button', { name: 'Hint for AI' }));
    await user.type(screen.getByPlaceholderText('What should the answer cover?'), '   ');
    await user.click(screen.getByRole('button', { name: 'Ask' }));
    expect(calls(api, 'request_suggestion')).toEqual([{}]);
    expect(store.sessionStore.get().current).not.toBeNull();
  });

  it.each([
    { stt: { effective: 'cloud', reason: 'unsupported_build', supported: false }, local: false, link: false },
    { stt: { effective: 'cloud', reason: 'no_model', supported: true }, local: true, link: true },
  ])('recognition card with $stt.reason: on-device mode offered $local, model link $link', async ({ stt, local, link }) => {
    await openMain(inApp, { stt_status: () => ({ mode: 'auto', ...stt }) });
    await screen.findByRole('button', { name: 'Start session' });
    await act(() => Promise.resolve());
    const chip = screen.getByRole('button', { name: 'On this computer' });
    const reason = stt.reason === 'unsupported_build' ? 'This build has no on-device recogniser.' : 'No model downloaded yet.';
    expect(screen.getByTestId('stt-status')).toHaveTextContent(`Now in the cloud. ${reason}`);
    if (local) {
      expect(chip).toBeEnabled();
      expect(chip).not.toHaveAttribute('title');
    } else {
      expect(chip).toBeDisabled();
      expect(chip).toHaveAttribute('title', reason);
    }
    expect(screen.queryByRole('button', { name: 'Download a model' }) !== null).toBe(link);
  });

  it('the recent meetings follow a meeting that ends, with or without a summary', async () => {
    const stored: object[] = [];
    const { api } = await openMain(inApp, { history_list: () => [...stored] });
    expect(await screen.findByText('No meetings yet.')).toBeInTheDocument();
    stored.push({
      id: 'm1',
      startedAt: '2025-03-14T09:00:00+00:00',
      endedAt: '2025-03-14T09:20:00+00:00',
      durationSec: 1200,
      langs: { source: 'en', target: 'ru' },
      presetName: '',
      summary: '',
      firstLine: 'Shall we start with the timeline?',
    });
    act(() => {
      api.dispatch('state', { state: 'listening' });
      api.dispatch('state', { state: 'stopped' });
    });
    expect(await screen.findByText('Shall we start with the timeline?')).toBeInTheDocument();
    expect(screen.queryByText('No meetings yet.')).toBeNull();
  });

  it('renders service texts as text, never as markup', async () => {
    const { api } = await openMain(inApp);
    await screen.findByRole('button', { name: 'Start session' });
    act(() => api.dispatch('error', { code: 'provider_error', message: '<img src=x onerror=alert(1)><b>bold</b>', retryable: true }));
    const banner = screen.getByRole('alert');
    expect(banner).toHaveTextContent('Something went wrong: <img src=x onerror=alert(1)><b>bold</b>');
    expect(banner.querySelector('img, b')).toBeNull();
    expect(within(banner).getByRole('button', { name: 'Start again' })).toBeInTheDocument();
  });
});

describe('home audio card', () => {
  it('says that no output device was found instead of an empty list', async () => {
    await openMain(inApp, { list_audio_devices: () => ({ inputs: [], outputs: [] }) });
    const list = await screen.findByRole('combobox', { name: 'Audio' });
    await vi.waitFor(() => expect(list).toHaveDisplayValue('No devices found'));
    expect(list).toBeDisabled();
  });
});

describe('call prompt', () => {
  it('asks for a browser call, keeps the prompt on a refusal, closes on success', async () => {
    const user = userEvent.setup();
    const { api } = await openMain(inApp, {
      start_session: () => {
        throw 'already running';
      },
    });
    await screen.findByRole('navigation', { name: 'Main' });
    act(() => api.dispatch('call_detected', { app: 'browser', bundleId: 'x' }));
    const dialog = screen.getByRole('dialog', { name: 'Start Orvek for this browser call?' });
    await user.click(within(dialog).getByRole('button', { name: 'Start' }));
    expect(await screen.findByText('Error: already running')).toBeInTheDocument();
    expect(screen.getByRole('dialog')).toBeInTheDocument();
    api.answers.set('start_session', () => null);
    await user.click(within(dialog).getByRole('button', { name: 'Start' }));
    await act(() => Promise.resolve());
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(calls(api, 'start_session')).toEqual([{ targetLang: 'ru' }, { targetLang: 'ru' }]);
  });

  it('asks nothing while a page session runs, and asks again once it ended', async () => {
    const { api } = await openMain(inApp);
    await screen.findByRole('navigation', { name: 'Main' });
    act(() => api.dispatch('state', { state: 'listening' }));
    act(() => api.dispatch('call_detected', { app: 'Zoom', bundleId: 'x' }));
    expect(screen.queryByRole('dialog')).toBeNull();
    act(() => api.dispatch('state', { state: 'stopped' }));
    act(() => api.dispatch('call_detected', { app: 'Zoom', bundleId: 'x' }));
    expect(screen.getByRole('dialog', { name: 'Start Orvek for this Zoom call?' })).toBeInTheDocument();
  });

  it('in automatic mode only tells the user', async () => {
    const { api } = await openMain(inApp, {
      get_settings: () => ({ languages: { source: '', target: 'ru' }, callDetection: 'auto' }),
    });
    await screen.findByRole('navigation', { name: 'Main' });
    act(() => api.dispatch('call_detected', { app: 'Zoom', bundleId: 'x' }));
    expect(screen.getByText('Call in Zoom detected — Orvek started listening.')).toBeInTheDocument();
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(calls(api, 'start_session')).toEqual([]);
  });
});

describe('update banner', () => {
  it('checks after 15 s, waits for the meeting to end, and "Later" holds until another version', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'setInterval'] });
    const { api } = await loadInShell();
    let version = '1.2.0';
    api.answers.set('check_update', () => ({ available: true, version }));
    const { UpdateBanner } = await import('./banners');
    const { sessionStore } = await import('./sessionStore');
    render(<UpdateBanner />);
    act(() => sessionStore.set((s) => ({ ...s, engine: 'listening' })));
    await act(() => vi.advanceTimersByTimeAsync(15000));
    expect(screen.queryByText(/ready to install/)).toBeNull();
    act(() => sessionStore.set((s) => ({ ...s, engine: 'stopped' })));
    expect(screen.getByText('Orvek 1.2.0 is ready to install.')).toBeInTheDocument();
    act(() => screen.getByRole('button', { name: 'Later' }).click());
    expect(screen.queryByText(/ready to install/)).toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(21600000));
    expect(screen.queryByText(/ready to install/)).toBeNull();
    version = '1.3.0';
    await act(() => vi.advanceTimersByTimeAsync(21600000));
    expect(screen.getByText('Orvek 1.3.0 is ready to install.')).toBeInTheDocument();
    expect(api.calls.filter((c) => c.cmd === 'check_update')).toHaveLength(3);
  });
});

describe('toasts', () => {
  it('newest last; a click removes only that one', async () => {
    await loadInShell();
    const { ToastStack } = await import('./ToastStack');
    const { showToast } = await import('../lib/toast');
    render(<ToastStack />);
    act(() => {
      showToast('one');
      showToast('two', 'error');
      showToast('three');
    });
    const stack = screen.getByRole('status');
    expect(within(stack).getAllByRole('button').map((b) => b.textContent)).toEqual(['one', 'two', 'three']);
    act(() => within(stack).getByRole('button', { name: 'two' }).click());
    expect(within(stack).getAllByRole('button').map((b) => b.textContent)).toEqual(['one', 'three']);
  });
});

describe('numbers on the screens', () => {
  it('levels, latency and minutes', async () => {
    const { levelPercent } = await import('./sessionParts');
    const { latencyText } = await import('./live/LiveScreen');
    expect([1.7, -0.2, 0.456, Number.NaN].map(levelPercent)).toEqual([100, 0, 46, 0]);
    expect([latencyText(2500), latencyText(2501), latencyText(undefined)]).toEqual([
      { text: '2.5 s', slow: false },
      { text: '2.5 s', slow: true },
      { text: '—', slow: false },
    ]);
  });

  it.each([
    [40, '8 min', 'text-warn'],
    [100000, '12 min used', 'text-dim'],
  ])('quota of 8 minutes left with a limit of %i shows %s', async (minutesLimit, text, tone) => {
    const { api } = await openMain(inApp, { get_me: () => ({ ...me, minutesLimit }) });
    await screen.findByRole('button', { name: 'Start session' });
    act(() => api.dispatch('quota', { minutesLeft: 8, warn: true, over: false }));
    const shown = within(screen.getByTestId('status-line')).getByText(text);
    expect(shown).toHaveClass(tone);
  });

  it('home swap stores the languages the other way round; disabled with automatic detection', async () => {
    const user = userEvent.setup();
    const { api } = await openMain(inApp, {
      get_settings: () => ({ languages: { source: 'en', target: 'ru' } }),
    });
    await user.click(await screen.findByRole('button', { name: 'Swap languages' }));
    const saved = calls(api, 'set_settings').at(-1)?.settings as { languages: unknown };
    expect(saved.languages).toMatchObject({ source: 'ru', target: 'en' });
    await user.selectOptions(screen.getByRole('combobox', { name: 'They speak' }), '');
    expect(screen.getByRole('button', { name: 'Swap languages' })).toBeDisabled();
  });
});
