import { act, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { useEffect, useReducer } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { loadInShell, type FakePageApi } from '../../test/fakePageApi';
import type { OnboardingRecord } from '../onboardingState';

afterEach(() => {
  delete window.__ORVEK__;
  localStorage.clear();
  vi.restoreAllMocks();
});

const me = { email: 'ada@example.org', plan: 'free', minutesUsed: 0, minutesLimit: 40, periodEnd: null };
type Answers = Record<string, (a: Record<string, unknown>) => unknown>;

const baseAnswers: Answers = {
  get_settings: () => ({ languages: { source: '', target: 'ru' } }),
  set_settings: () => null,
  auth_providers: () => ({ google: true, apple: false }),
  permissions_status: () => ({ microphone: 'granted', systemAudio: 'granted' }),
  models_status: () => [
    { id: 'small', name: 'Small model', sizeBytes: 488000000, downloaded: false },
    { id: 'large', name: 'Large model', sizeBytes: 1610612736, downloaded: false },
  ],
  stt_status: () => ({ mode: 'auto', effective: 'cloud', reason: 'no_model', supported: true }),
  audio_test_start: () => ({ started: true }),
  audio_test_stop: () => null,
};

/** The flow in shell mode over a stored record, driven by the gate's own reducer and record store. */
async function openFlow(step: OnboardingRecord['step'], answers: Answers = {}, account: typeof me | null = me) {
  localStorage.setItem('orvek.onboarding', JSON.stringify({ step, completed: false, legalAccepted: false, soundOk: false }));
  const { api, lib } = await loadInShell();
  for (const [k, v] of Object.entries({ ...baseAnswers, ...answers })) api.answers.set(k, v);
  await lib.loadSettings();
  lib.accountStore.set({ me: account, loaded: true, offline: false });
  const state = await import('../onboardingState');
  const { Onboarding } = await import('./index');
  const nav = await import('../nav');
  function Host() {
    const [record, dispatch] = useReducer(state.onboardingReducer, undefined, state.loadOnboarding);
    useEffect(() => state.saveOnboarding(record), [record]);
    return <Onboarding record={record} dispatch={dispatch} />;
  }
  render(<Host />);
  await act(() => Promise.resolve());
  return { api, lib, nav };
}

const stored = () => JSON.parse(localStorage.getItem('orvek.onboarding')!) as OnboardingRecord;
const calls = (api: FakePageApi, cmd: string) => api.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
const stepOf = () => screen.getByTestId('step-of').textContent;

describe('sign-in step', () => {
  it.each([' ada@example.org', 'ada@example', 'ada example@x.io', 'ada@@x.io'])(
    'refuses the address %j as typed',
    async (typed) => {
      const { api } = await openFlow('welcome', { auth_request_code: () => null }, null);
      const u = userEvent.setup();
      await u.type(screen.getByLabelText('Email'), typed);
      await u.click(screen.getByRole('button', { name: 'Send code' }));
      expect(screen.getByRole('alert')).toHaveTextContent('Enter a valid email.');
      expect(calls(api, 'auth_request_code')).toEqual([]);
    },
  );

  it('e-mail code: step 1 then 2 of 8, digits only, a null answer is a wrong code, then signed in to languages', async () => {
    const answers: unknown[] = [null, me];
    const { api, lib } = await openFlow(
      'welcome',
      { auth_request_code: () => null, auth_verify: () => answers.shift() },
      null,
    );
    const u = userEvent.setup();
    expect(stepOf()).toBe('Step 1 of 8');
    await u.type(screen.getByLabelText('Email'), 'ada@example.org');
    await u.click(screen.getByRole('button', { name: 'Send code' }));
    expect(calls(api, 'auth_request_code')).toEqual([{ email: 'ada@example.org' }]);
    expect(stepOf()).toBe('Step 2 of 8');
    expect(screen.getByText('We sent a 6-digit code to ada@example.org.')).toBeInTheDocument();
    const code = screen.getByLabelText('Code from the email');
    expect(screen.getByRole('button', { name: 'Sign in' })).toBeDisabled();
    await u.type(code, 'a1-2 3b4567');
    expect(code).toHaveValue('123456');
    await u.click(screen.getByRole('button', { name: 'Sign in' }));
    expect(screen.getByRole('alert')).toHaveTextContent("That code didn't work. Check the email or request a new one.");
    expect(stepOf()).toBe('Step 2 of 8');
    await u.click(screen.getByRole('button', { name: 'Sign in' }));
    expect(calls(api, 'auth_verify')).toEqual([
      { email: 'ada@example.org', code: '123456' },
      { email: 'ada@example.org', code: '123456' },
    ]);
    expect(lib.accountStore.get().me).toEqual(me);
    expect(stored().step).toBe('languages');
    expect(stepOf()).toBe('Step 3 of 8');
  });

  it('a refused code request shows its text under the field; "Use another email" keeps the address', async () => {
    const replies: Array<() => unknown> = [
      () => {
        throw 'POST /auth/code: 429';
      },
      () => null,
    ];
    await openFlow('welcome', { auth_request_code: () => replies.shift()!() }, null);
    const u = userEvent.setup();
    await u.type(screen.getByLabelText('Email'), 'ada@example.org');
    await u.click(screen.getByRole('button', { name: 'Send code' }));
    expect(screen.getByRole('alert')).toHaveTextContent('Error: POST /auth/code: 429');
    await u.click(screen.getByRole('button', { name: 'Send code' }));
    await u.click(screen.getByRole('button', { name: 'Use another email' }));
    expect(screen.getByLabelText('Email')).toHaveValue('ada@example.org');
  });

  it.each([
    ['a failed provider query', () => Promise.reject('offline'), [true, true]],
    ['an empty answer', () => null, [true, true]],
    ['google only', () => ({ google: true, apple: false }), [true, false]],
  ])('providers after %s: soon where unavailable', async (_name, answer, [appleSoon, googleSoon]) => {
    await openFlow('welcome', { auth_providers: answer }, null);
    await act(() => Promise.resolve());
    const apple = screen.getByRole('button', { name: /Continue with Apple/ });
    const google = screen.getByRole('button', { name: /Continue with Google/ });
    expect(apple.hasAttribute('disabled')).toBe(appleSoon);
    expect(apple.textContent?.includes('soon')).toBe(appleSoon);
    expect(google.hasAttribute('disabled')).toBe(googleSoon);
    expect(screen.getByRole('button', { name: 'Send code' })).toBeEnabled();
  });

  it('Google: a refusal shows the fixed text; an account moves on', async () => {
    const replies: Array<() => unknown> = [
      () => {
        throw 'browser closed';
      },
      () => me,
    ];
    await openFlow('welcome', { auth_google: () => replies.shift()!() }, null);
    const u = userEvent.setup();
    await u.click(screen.getByRole('button', { name: 'Continue with Google' }));
    expect(screen.getByRole('alert')).toHaveTextContent("Signing in with Google didn't finish. Try again.");
    expect(screen.getByRole('alert')).not.toHaveTextContent('browser closed');
    await u.click(screen.getByRole('button', { name: 'Continue with Google' }));
    expect(stored().step).toBe('languages');
  });
});

describe('where the flow opens', () => {
  it('without an account every stored step goes back to welcome', async () => {
    await openFlow('sound', {}, null);
    expect(screen.getByRole('heading', { name: 'Welcome to Orvek' })).toBeInTheDocument();
    expect(stored().step).toBe('welcome');
  });

  it('with an account the stored step "sound" opens the sound check', async () => {
    await openFlow('sound');
    expect(screen.getByRole('heading', { name: 'Sound check' })).toBeInTheDocument();
    expect(stepOf()).toBe('Step 6 of 8');
  });
});

describe('what each step stores', () => {
  it('languages: each select saves its key; a refusal rolls back without a toast', async () => {
    const { api, lib } = await openFlow('languages');
    const u = userEvent.setup();
    await u.selectOptions(screen.getByLabelText('You speak'), 'de');
    await u.selectOptions(screen.getByLabelText('Your counterparts usually speak'), 'en');
    const saved = calls(api, 'set_settings') as Array<{ settings: { languages: unknown } }>;
    expect(saved.map((s) => s.settings.languages)).toEqual([
      { source: '', target: 'de' },
      { source: 'en', target: 'de' },
    ]);
    api.answers.set('set_settings', () => {
      throw 'disk full';
    });
    await u.selectOptions(screen.getByLabelText('You speak'), 'fr');
    await act(() => Promise.resolve());
    expect(screen.getByLabelText('You speak')).toHaveValue('de');
    expect(lib.toastStore.get()).toEqual([]);
    await u.click(screen.getByRole('button', { name: 'Continue' }));
    expect(stored().step).toBe('privacy');
  });

  it('privacy: an unsupported build disables the local card; cloud is active for auto and cloud', async () => {
    const { lib } = await openFlow('privacy', {
      stt_status: () => ({ mode: 'auto', effective: 'cloud', reason: 'unsupported_build', supported: false }),
    });
    await act(() => Promise.resolve());
    const local = screen.getByRole('button', { name: /On this computer/ });
    expect(local).toBeDisabled();
    expect(local).toHaveTextContent('Works offline once the model is downloaded.');
    expect(screen.getByRole('button', { name: /In the cloud/ })).toHaveAttribute('aria-pressed', 'true');
    act(() => lib.settingsStore.set((s) => ({ ...s, ai: { ...s.ai, sttMode: 'cloud' } })));
    expect(screen.getByRole('button', { name: /In the cloud/ })).toHaveAttribute('aria-pressed', 'true');
    // A mode "local" stored earlier offers no model this build cannot use.
    act(() => lib.settingsStore.set((s) => ({ ...s, ai: { ...s.ai, sttMode: 'local' } })));
    expect(local).toHaveAttribute('aria-pressed', 'true');
    expect(screen.queryByTestId('model-panel')).toBeNull();
  });

  it('privacy: local saves the mode, offers the model, and holds Continue while it downloads', async () => {
    const { api } = await openFlow('privacy', {
      stt_status: () => ({ mode: 'auto', effective: 'cloud', reason: 'low_memory', supported: true }),
      models_download: () => null,
    });
    const u = userEvent.setup();
    const local = screen.getByRole('button', { name: /On this computer/ });
    expect(local).toHaveTextContent('This computer may be too slow for on-device recognition.');
    await u.click(local);
    expect((calls(api, 'set_settings') as Array<{ settings: { ai: unknown } }>).map((s) => s.settings.ai)).toEqual([
      { sttMode: 'local' },
    ]);
    await act(() => Promise.resolve());
    expect(calls(api, 'stt_status').length).toBe(2);
    const panel = screen.getByTestId('model-panel');
    expect(panel).toHaveTextContent('Small model465.4 MB · One-time download');
    await u.click(within(panel).getByRole('button', { name: 'Download' }));
    expect(calls(api, 'models_download')).toEqual([{ id: 'small' }]);
    act(() => api.dispatch('model_download', { id: 'small', receivedBytes: 244000000, totalBytes: 488000000, done: false }));
    expect(panel).toHaveTextContent('Downloading… 50%');
    expect(screen.getByRole('button', { name: 'Continue' })).toBeDisabled();
    api.answers.set('models_status', () => [{ id: 'small', name: 'Small model', sizeBytes: 488000000, downloaded: true }]);
    act(() => api.dispatch('model_download', { id: 'small', receivedBytes: 488000000, totalBytes: 488000000, done: true }));
    await act(() => Promise.resolve());
    expect(screen.getByTestId('model-panel')).toHaveTextContent('✓');
    expect(screen.getByRole('button', { name: 'Continue' })).toBeEnabled();
  });

  const permissionCases: Array<{
    name: string;
    status: { microphone: string; systemAudio: string };
    continueEnabled: boolean;
    anyway: boolean;
  }> = [
    { name: 'both granted', status: { microphone: 'granted', systemAudio: 'granted' }, continueEnabled: true, anyway: false },
    { name: 'system audio denied', status: { microphone: 'granted', systemAudio: 'denied' }, continueEnabled: false, anyway: true },
    { name: 'microphone unknown', status: { microphone: 'unknown', systemAudio: 'granted' }, continueEnabled: false, anyway: false },
  ];
  for (const c of permissionCases) {
    it(`permissions, ${c.name}: Continue ${c.continueEnabled ? 'enabled' : 'disabled'}`, async () => {
      await openFlow('permissions', { permissions_status: () => c.status });
      await act(() => Promise.resolve());
      expect(screen.getByRole('button', { name: 'Continue' }).hasAttribute('disabled')).toBe(!c.continueEnabled);
      expect(screen.queryByRole('button', { name: 'Continue without system audio' }) !== null).toBe(c.anyway);
      expect(screen.queryByRole('button', { name: 'Allow' }) !== null).toBe(c.status.microphone === 'unknown');
    });
  }

  it('permissions: until the first answer a row is neither granted nor missing and offers no button', async () => {
    let answer: (status: unknown) => void = () => undefined;
    await openFlow('permissions', {
      permissions_status: () =>
        new Promise((resolve) => {
          answer = resolve;
        }),
    });
    expect(screen.getAllByText('Checking…')).toHaveLength(2);
    expect(screen.queryByText('Not granted')).toBeNull();
    expect(screen.queryByRole('button', { name: 'Open sound settings' })).toBeNull();
    expect(screen.queryByRole('button', { name: 'Allow' })).toBeNull();
    await act(async () => answer({ microphone: 'granted', systemAudio: 'denied' }));
    expect(screen.getByText('Not granted')).toBeInTheDocument();
    expect(screen.getAllByRole('button', { name: 'Open sound settings' })).toHaveLength(1);
  });

  it('permissions: opening the sound settings shows the restart panel even when refused; Continue anyway moves on', async () => {
    const { api } = await openFlow('permissions', {
      permissions_status: () => ({ microphone: 'granted', systemAudio: 'denied' }),
      open_permission_settings: () => {
        throw 'not supported';
      },
    });
    await act(() => Promise.resolve());
    expect(screen.queryByText('Restart Orvek')).toBeNull();
    const u = userEvent.setup();
    await u.click(screen.getByRole('button', { name: 'Open sound settings' }));
    expect(calls(api, 'open_permission_settings')).toEqual([{ kind: 'system_audio' }]);
    expect(screen.getByText('Without system audio Orvek only hears you.')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Restart Orvek' })).toBeInTheDocument();
    await u.click(screen.getByRole('button', { name: 'Continue without system audio' }));
    expect(stored().step).toBe('sound');
  });

  it('sound: a failed test shows the tips and the level; a working one stores soundOk; leaving stops the test', async () => {
    const { api } = await openFlow('sound');
    const u = userEvent.setup();
    expect(screen.getByRole('button', { name: 'Skip' })).toBeEnabled();
    await u.click(screen.getByRole('button', { name: 'Play' }));
    expect(calls(api, 'audio_test_start')).toHaveLength(1);
    expect(screen.getByTestId('sound-state')).toHaveTextContent('Listening…');
    act(() => api.dispatch('audio_test', { phase: 'done', captured: false, peakDbfs: -71, ok: false, levelDb: -71 }));
    expect(screen.getByTestId('sound-state')).toHaveTextContent("Orvek didn't hear the clip.");
    expect(screen.getByText('Try this')).toBeInTheDocument();
    expect(screen.getByText(/−50 dBFS/)).toBeInTheDocument();
    expect(screen.getByTestId('sound-level')).toHaveTextContent('-71 dBFS');
    expect(stored().soundOk).toBe(false);
    await u.click(screen.getByRole('button', { name: 'Try again' }));
    expect(calls(api, 'audio_test_start')).toHaveLength(2);
    act(() => api.dispatch('audio_test', { ok: true, levelDb: -20, text: 'Hello there', translation: 'Привет' }));
    expect(screen.getByTestId('sound-state')).toHaveTextContent('Works!');
    expect(screen.getByText('Hello there')).toBeInTheDocument();
    expect(screen.getByText('Привет')).toBeInTheDocument();
    expect(stored().soundOk).toBe(true);
    expect(calls(api, 'audio_test_stop')).toHaveLength(0);
    await u.click(screen.getByRole('button', { name: 'Continue' }));
    expect(calls(api, 'audio_test_stop')).toHaveLength(1);
    expect(api.listenerCount('audio_test')).toBe(0);
    expect(stored().step).toBe('hotkeys');
  });

  it('a refused sound test start fails the test', async () => {
    await openFlow('sound', {
      audio_test_start: () => {
        throw 'a meeting is running';
      },
    });
    await userEvent.setup().click(screen.getByRole('button', { name: 'Play' }));
    expect(screen.getByTestId('sound-state')).toHaveTextContent("Orvek didn't hear the clip.");
  });

  it('hotkeys: the desktop key caps and the demo frame over the overlay page', async () => {
    await openFlow('hotkeys');
    expect(screen.getAllByRole('listitem').map((li) => li.textContent)).toEqual([
      'Show or hide the overlaysSuper+Alt+S',
      'Ask for a suggestionSuper+Alt+Space',
      'Reset the overlay windowsSuper+Alt+L',
      'Pause or resumeSuper+Alt+P',
      'Scroll the overlaysSuper+Alt+O',
    ]);
    const u = userEvent.setup();
    await u.click(screen.getByRole('button', { name: 'Try now' }));
    expect(screen.getByTitle('overlay demo')).toHaveAttribute('src', '/overlay.html?demo=1&w=both&embed=1');
    await u.click(screen.getByRole('button', { name: 'Hide demo' }));
    expect(screen.queryByTitle('overlay demo')).toBeNull();
    await u.click(screen.getByRole('button', { name: 'Continue' }));
    expect(stored().step).toBe('done');
  });

  it('done: does not promise the tray, which a desktop without a tray host lacks (closing then ends Orvek)', async () => {
    await openFlow('done');
    const text = screen.getByText(/tray/).textContent!;
    expect(text).not.toMatch(/^Orvek waits in the tray\./);
    expect(text).toMatch(/without one, closing the window ends Orvek/);
    const { ru } = await import('../../i18n/ru');
    expect(ru.onboarding.done.subtitle).toMatch(/без трея закрытие окна завершает Orvek/);
  });

  it.each([
    ['Go to Home', { screen: 'home' }],
    ['Set up the first meeting context', { screen: 'context', param: 'new' }],
  ])('done: "%s" completes the onboarding and opens its screen', async (button, nav) => {
    const { nav: navMod } = await openFlow('done');
    expect(stepOf()).toBe('Step 8 of 8');
    expect(screen.getByText('Super+Alt+S')).toBeInTheDocument();
    expect(screen.queryByRole('button', { name: 'Back' })).toBeNull();
    await userEvent.setup().click(screen.getByRole('button', { name: button }));
    expect(stored()).toMatchObject({ completed: true, step: 'done' });
    expect(navMod.navStore.get()).toEqual(nav);
  });
});
