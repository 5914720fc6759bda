import { act, fireEvent, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { loadInShell, type FakePageApi } from '../../../test/fakePageApi';
import { formatGigabytes } from './parts';

afterEach(() => {
  delete window.__ORVEK__;
  localStorage.clear();
  document.body.innerHTML = '';
  vi.restoreAllMocks();
});

const me = { email: 'ada@example.org', plan: 'pro', minutesUsed: 12, minutesLimit: 600, periodEnd: null };
type Answers = Record<string, (a: Record<string, unknown>) => unknown>;

const baseAnswers: Answers = {
  get_settings: () => ({ languages: { source: '', target: 'ru' }, callDetection: 'ask', extra: 'kept' }),
  set_settings: () => null,
  list_audio_devices: () => ({
    inputs: [{ id: 'mic-usb', name: 'USB microphone', isDefault: false }],
    outputs: [{ id: 'o1', name: 'Headset', isDefault: true }],
  }),
  set_input_device: () => null,
  models_status: () => [{ id: 'small', name: 'Small model', sizeBytes: 488000000, downloaded: false }],
  stt_status: () => ({ mode: 'auto', effective: 'cloud', reason: 'no_model', supported: true }),
  byok_list: () => [],
  support_diagnostics: () => 'app: 0.0.1\nlog: …',
};

/** The settings screen in shell mode with these answers; signed in unless `account` is null. */
async function openSettings(answers: Answers = {}, account: typeof me | null = me) {
  const { api, lib } = await loadInShell();
  for (const [k, v] of Object.entries({ ...baseAnswers, ...answers })) api.answers.set(k, v);
  await lib.loadSettings();
  lib.accountStore.set({ me: account, loaded: true, offline: false });
  const { SettingsScreen } = await import('./index');
  const onSignedOut = vi.fn();
  render(<SettingsScreen onSignedOut={onSignedOut} />);
  await act(() => Promise.resolve());
  return { api, lib, onSignedOut };
}

const calls = (api: FakePageApi, cmd: string) => api.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
const lastSaved = (api: FakePageApi) => {
  const saved = calls(api, 'set_settings');
  return (saved[saved.length - 1] as { settings: Record<string, any> }).settings;
};

describe('settings sections write through the right commands', () => {
  const user = () => userEvent.setup();
  const cases: Array<{
    name: string;
    act: () => Promise<void>;
    settings?: (s: Record<string, any>) => unknown;
    expected?: unknown;
    command?: [string, unknown];
  }> = [
    {
      name: 'usage statistics off',
      act: () => user().click(screen.getByRole('switch', { name: 'Usage statistics' })),
      settings: (s) => s.privacy,
      expected: { sendTranscriptForSummary: true, telemetry: false },
    },
    {
      name: 'meeting summaries off',
      act: () => user().click(screen.getByRole('switch', { name: 'Meeting summaries' })),
      settings: (s) => s.privacy.sendTranscriptForSummary,
      expected: false,
    },
    {
      name: 'start at login',
      act: () => user().click(screen.getByRole('switch', { name: 'Start at login' })),
      settings: (s) => s.autostart,
      expected: true,
    },
    {
      name: 'call detection off',
      act: () => user().click(within(document.getElementById('s-startup')!).getByRole('button', { name: 'Off' })),
      settings: (s) => s.callDetection,
      expected: 'off',
    },
    {
      name: 'overlay theme light',
      act: () => user().click(screen.getByRole('button', { name: 'Light' })),
      settings: (s) => s.overlay,
      expected: { opacity: 85, fontSize: 15, theme: 'light' },
    },
    {
      name: 'font size slider',
      act: async () => {
        fireEvent.change(screen.getByRole('slider', { name: 'Text size' }), { target: { value: '20' } });
      },
      settings: (s) => s.overlay.fontSize,
      expected: 20,
    },
    {
      name: 'the language the user speaks',
      act: () => user().selectOptions(screen.getByLabelText('You speak'), 'de'),
      settings: (s) => s.languages,
      expected: { source: '', target: 'de' },
    },
    {
      name: 'the counterparts language',
      act: () => user().selectOptions(screen.getByLabelText('Counterparts speak'), 'en'),
      settings: (s) => s.languages.source,
      expected: 'en',
    },
    {
      name: 'recognition on this computer',
      act: () => user().click(within(document.getElementById('s-ai')!).getByRole('button', { name: 'On this computer' })),
      settings: (s) => s.ai.sttMode,
      expected: 'local',
    },
    {
      name: 'the microphone "System default"',
      act: async () => {
        await user().selectOptions(screen.getByLabelText('Microphone'), 'mic-usb');
        await user().selectOptions(screen.getByLabelText('Microphone'), '');
      },
      command: ['set_input_device', [{ device: 'mic-usb' }, { device: '' }]],
    },
    {
      name: 'reset the overlay windows',
      act: () => user().click(screen.getByRole('button', { name: 'Reset windows' })),
      command: ['reset_overlay_layout', [{}]],
    },
  ];

  for (const c of cases) {
    it(c.name, async () => {
      const { api } = await openSettings({ reset_overlay_layout: () => null });
      await c.act();
      await act(() => Promise.resolve());
      if (c.settings) {
        expect(calls(api, 'set_settings')).toHaveLength(1);
        const saved = lastSaved(api);
        expect(c.settings(saved)).toEqual(c.expected);
        expect(saved.extra).toBe('kept');
      } else {
        expect(calls(api, 'set_settings')).toHaveLength(0);
      }
      if (c.command) expect(calls(api, c.command[0])).toEqual(c.command[1]);
    });
  }

  it('a save carries what core events changed since the screen was drawn, and the previous save', async () => {
    let answer: (v: unknown) => void = () => undefined;
    const { api } = await openSettings({ set_settings: () => new Promise((r) => (answer = r)) });
    act(() => api.dispatch('features', { translation: false }));
    act(() => api.dispatch('overlay_settings', { opacity: 60, fontSize: 18, theme: 'dark' }));
    const u = userEvent.setup();
    await u.click(screen.getByRole('switch', { name: 'Usage statistics' }));
    await u.click(screen.getByRole('switch', { name: 'Start at login' }));
    answer(null);
    const saved = calls(api, 'set_settings') as Array<{ settings: Record<string, any> }>;
    expect(saved).toHaveLength(2);
    expect(saved[1].settings).toMatchObject({
      autostart: true,
      privacy: { telemetry: false },
      features: { translation: false },
      overlay: { opacity: 60, fontSize: 18 },
    });
  });

  it('a refused save shows the error toast and the switch comes back', async () => {
    const { lib } = await openSettings({
      set_settings: () => {
        throw 'disk full';
      },
    });
    await userEvent.setup().click(screen.getByRole('switch', { name: 'Usage statistics' }));
    await act(() => Promise.resolve());
    expect(screen.getByRole('switch', { name: 'Usage statistics' })).toHaveAttribute('aria-checked', 'true');
    expect(lib.toastStore.get().map((t) => t.text)).toEqual(['Error: disk full']);
  });

  it('the interface language switches at once and is kept on this device only', async () => {
    const { api } = await openSettings();
    await userEvent.setup().selectOptions(screen.getByLabelText('Interface language'), 'ru');
    expect(localStorage.getItem('orvek.locale')).toBe('ru');
    expect(screen.getByRole('heading', { level: 1 })).toHaveTextContent('Настройки');
    expect(calls(api, 'set_settings')).toHaveLength(0);
    const { setLocale } = await import('../../../i18n');
    act(() => setLocale('en'));
  });
});

describe('account, keys, updates and about', () => {
  it('log out: auth_logout, the toast, then onSignedOut; a refused log-out changes nothing', async () => {
    const { api, lib, onSignedOut } = await openSettings({ auth_logout: () => null });
    expect(screen.getByText('ada@example.org')).toBeInTheDocument();
    await userEvent.setup().click(screen.getByRole('button', { name: 'Log out' }));
    expect(calls(api, 'auth_logout')).toHaveLength(1);
    expect(lib.accountStore.get().me).toBeNull();
    expect(lib.toastStore.get().map((t) => t.text)).toContain('Signed out');
    expect(onSignedOut).toHaveBeenCalledTimes(1);

    document.body.innerHTML = '';
    const again = await openSettings({
      auth_logout: () => {
        throw 'offline';
      },
    });
    await userEvent.setup().click(screen.getByRole('button', { name: 'Log out' }));
    expect(again.lib.accountStore.get().me).toEqual(me);
    expect(again.onSignedOut).not.toHaveBeenCalled();
    expect(again.lib.toastStore.get()).toEqual([]);
  });

  it('lists own keys with their status; saving needs an account and a key', async () => {
    const { api, lib } = await openSettings({
      byok_list: () => [{ provider: 'openai', hint: 'x9Qa', proxy: true, local: true, updatedAt: '' }],
    });
    const openai = document.querySelector('[data-provider="openai"]') as HTMLElement;
    expect(openai).toHaveTextContent('Ends in x9Qa · on the server · on this computer');
    expect(within(openai).getByRole('button', { name: 'Replace' })).toBeInTheDocument();
    expect(within(openai).getByRole('button', { name: 'Delete' })).toBeInTheDocument();
    for (const p of ['anthropic', 'deepl', 'gemini', 'groq']) {
      const row = document.querySelector(`[data-provider="${p}"]`) as HTMLElement;
      expect(row).toHaveTextContent('Not set');
      expect(within(row).getByRole('button', { name: 'Add key' })).toBeInTheDocument();
    }
    const u = userEvent.setup();
    const groq = document.querySelector('[data-provider="groq"]') as HTMLElement;
    await u.click(within(groq).getByRole('button', { name: 'Add key' }));
    await u.type(screen.getByLabelText('groq Paste the key'), '   ');
    await u.click(screen.getByRole('button', { name: 'Save key' }));
    expect(lib.toastStore.get().map((t) => t.text)).toContain('Paste a key first.');
    expect(calls(api, 'byok_set_key')).toEqual([]);

    api.answers.set('byok_set_key', () => ({ provider: 'groq', hint: 'abcd', proxy: true, local: false }));
    await u.type(screen.getByLabelText('groq Paste the key'), ' gsk_abcd ');
    await u.click(screen.getByRole('button', { name: 'Save key' }));
    expect(calls(api, 'byok_set_key')).toEqual([{ provider: 'groq', key: 'gsk_abcd' }]);
    expect(lib.toastStore.get().map((t) => t.text)).toContain('Groq key saved');
    expect(screen.queryByLabelText('groq Paste the key')).toBeNull();
    expect(calls(api, 'byok_list')).toHaveLength(2);
  });

  it('signed out, saving a key only shows the sign-in toast', async () => {
    const { api, lib } = await openSettings({}, null);
    expect(screen.getByText('Not signed in')).toBeInTheDocument();
    const u = userEvent.setup();
    await u.click(within(document.querySelector('[data-provider="deepl"]') as HTMLElement).getByRole('button', { name: 'Add key' }));
    await u.type(screen.getByLabelText('deepl Paste the key'), 'k-1');
    await u.click(screen.getByRole('button', { name: 'Save key' }));
    expect(lib.toastStore.get().map((t) => t.text)).toEqual(['Sign in first to add your own keys.']);
    expect(calls(api, 'byok_set_key')).toEqual([]);
  });

  it('update check: up to date with a toast; an empty answer changes only the line; notes shown as text', async () => {
    const answers: unknown[] = [
      { available: false, version: null, notes: null },
      null,
      { available: true, version: '1.2.0', notes: 'Fixes\n<img src=x onerror="window.__pwned=1">' },
    ];
    const { lib } = await openSettings({ check_update: () => answers.shift() });
    const u = userEvent.setup();
    const status = () => screen.getByTestId('update-status').textContent;
    expect(status()).toBe('Orvek installs only updates signed by its makers.');
    await u.click(screen.getByRole('button', { name: 'Check now' }));
    expect(status()).toBe("You're on the latest version.");
    expect(lib.toastStore.get().map((t) => t.text)).toEqual(["You're on the latest version."]);
    lib.toastStore.set([]);
    await u.click(screen.getByRole('button', { name: 'Check now' }));
    expect(status()).toBe("You're on the latest version.");
    expect(lib.toastStore.get()).toEqual([]);
    await u.click(screen.getByRole('button', { name: 'Check now' }));
    expect(status()).toBe('Version 1.2.0 is available.');
    const notes = screen.getByTestId('release-notes');
    expect(notes.textContent).toBe('Fixes\n<img src=x onerror="window.__pwned=1">');
    expect(notes.querySelector('img')).toBeNull();
  });

  it('install asks first; a refusal shows the toast and allows a new attempt', async () => {
    const { api, lib } = await openSettings({
      check_update: () => ({ available: true, version: '1.2.0', notes: null }),
      install_update: () => {
        throw 'signature mismatch';
      },
    });
    const confirm = vi.spyOn(window, 'confirm').mockReturnValueOnce(false).mockReturnValueOnce(true);
    const u = userEvent.setup();
    await u.click(screen.getByRole('button', { name: 'Check now' }));
    await u.click(screen.getByRole('button', { name: 'Download and install' }));
    expect(calls(api, 'install_update')).toHaveLength(0);
    await u.click(screen.getByRole('button', { name: 'Download and install' }));
    expect(confirm).toHaveBeenLastCalledWith('Install version 1.2.0? Orvek will restart.');
    expect(calls(api, 'install_update')).toHaveLength(1);
    expect(lib.toastStore.get().map((t) => t.text)).toContain('Error: signature mismatch');
    expect(screen.getByRole('button', { name: 'Download and install' })).toBeEnabled();
  });

  it('model download progress, its failure toast and the version line', async () => {
    const { api, lib } = await openSettings();
    const ai = document.getElementById('s-ai')!;
    expect(ai).toHaveTextContent('Small model0.45 GB');
    act(() => api.dispatch('model_download', { id: 'small', receivedBytes: 122000000, totalBytes: 488000000, done: false }));
    expect(ai).toHaveTextContent('Downloading… 25%');
    act(() => api.dispatch('model_download', { id: 'small', error: 'no space left' }));
    expect(lib.toastStore.get().map((t) => t.text)).toContain('Download failed: no space left');
    api.answers.set('models_status', () => [{ id: 'small', name: 'Small model', sizeBytes: 488000000, downloaded: true }]);
    act(() => api.dispatch('model_download', { id: 'small', receivedBytes: 488000000, totalBytes: 488000000, done: true }));
    await act(() => Promise.resolve());
    expect(ai).toHaveTextContent('0.45 GB · Downloaded');
    expect(within(document.getElementById('s-about')!).getByText('0.0.1')).toBeInTheDocument();
    expect(document.getElementById('s-about')).toHaveTextContent('Desktop app (WebKitGTK)');
  });

  it('an unsupported on-device mode is unavailable with its reason; no model is offered, one on disk can go', async () => {
    const { api } = await openSettings({
      stt_status: () => ({ mode: 'auto', effective: 'cloud', reason: 'unsupported_build', supported: false }),
      models_status: () => [
        { id: 'small', name: 'Small model', sizeBytes: 488000000, downloaded: false },
        { id: 'base', name: 'Base model', sizeBytes: 199000000, downloaded: true },
      ],
      models_delete: () => null,
    });
    const ai = document.getElementById('s-ai')!;
    const local = within(ai).getByRole('button', { name: 'On this computer' });
    expect(local).toBeDisabled();
    expect(local).toHaveAttribute('title', 'This build has no on-device recogniser.');
    expect(ai).toHaveTextContent('Now in the cloud. This build has no on-device recogniser.');
    expect(within(ai).queryByRole('button', { name: 'Download' })).toBeNull();
    expect(ai).not.toHaveTextContent('Small model');
    expect(ai).toHaveTextContent('Base model0.19 GB · Downloaded');
    await act(async () => fireEvent.click(within(ai).getByRole('button', { name: 'Delete' })));
    expect(calls(api, 'models_delete')).toEqual([{ id: 'base' }]);
  });

  it('opened with a section id as its parameter, that section is scrolled into view', async () => {
    const scrolled: string[] = [];
    Element.prototype.scrollIntoView = function (this: Element) {
      scrolled.push(this.id);
    };
    try {
      await openSettings();
      const nav = await import('../../nav');
      act(() => nav.navigate('settings', 'byok'));
      expect(scrolled).toEqual(['s-byok']);
      act(() => nav.navigate('settings', 'nothing'));
      expect(scrolled).toEqual(['s-byok']);
    } finally {
      delete (Element.prototype as Partial<Element>).scrollIntoView;
    }
  });

  it('the hotkey list draws the desktop key labels in its order', async () => {
    await openSettings();
    const rows = within(document.getElementById('s-hotkeys')!).getAllByRole('listitem');
    expect(rows.map((r) => r.textContent)).toEqual([
      'Show or hide the overlaysSuper+Alt+S',
      'Ask for a suggestionSuper+Alt+Space',
      'Reset the overlay windowsSuper+Alt+L',
      'Pause or resumeSuper+Alt+P',
      'Scroll the overlaysSuper+Alt+O',
    ]);
  });
});

describe('formatGigabytes', () => {
  it.each([
    [488000000, '0.45 GB'],
    [1610612736, '1.5 GB'],
    [1073741824, '1 GB'],
  ])('%d bytes → %s', (bytes, text) => expect(formatGigabytes(bytes)).toBe(text));
});

describe('problem report', () => {
  async function openReport(answers: Answers = {}, account: typeof me | null = me) {
    const opened = await openSettings(answers, account);
    await userEvent.setup().click(screen.getByRole('button', { name: 'Report a problem' }));
    await act(() => Promise.resolve());
    return { ...opened, dialog: screen.getByRole('dialog', { name: 'Report a problem' }) };
  }

  it('signed out: the warning and no sending', async () => {
    const { dialog } = await openReport({}, null);
    expect(dialog).toHaveTextContent('Sign in to send a report.');
    expect(within(dialog).getByRole('button', { name: 'Send report' })).toBeDisabled();
  });

  it('an empty report is refused on the page', async () => {
    const { api, dialog } = await openReport({ support_send: () => ({ id: 't1', rateLimited: false }) });
    const u = userEvent.setup();
    await u.type(within(dialog).getByLabelText('What happened'), '   ');
    await u.click(within(dialog).getByRole('button', { name: 'Send report' }));
    expect(within(dialog).getByRole('alert')).toHaveTextContent('Write what happened first.');
    expect(calls(api, 'support_send')).toEqual([]);
  });

  const phases: Array<{ name: string; answer: () => unknown; shows: string[]; hides?: string[] }> = [
    {
      name: 'sent with a ticket',
      answer: () => ({ id: 'tkt_42', rateLimited: false }),
      shows: ['Thank you. We will answer by e-mail at ada@example.org.', 'Ticket tkt_42'],
    },
    {
      name: 'rate limited',
      answer: () => ({ id: '', rateLimited: true }),
      shows: ['Too many reports in the last hour — five is the limit.'],
      hides: ['Ticket'],
    },
  ];
  for (const p of phases) {
    it(`${p.name}: the text, the Close button and no send button`, async () => {
      const { api, dialog } = await openReport({ support_send: p.answer });
      const u = userEvent.setup();
      await u.type(within(dialog).getByLabelText('What happened'), '  The overlay froze  ');
      await u.type(within(dialog).getByLabelText('What you were doing (optional)'), ' ');
      await u.click(within(dialog).getByRole('button', { name: 'Send report' }));
      expect(calls(api, 'support_send')).toEqual([{ report: 'The overlay froze' }]);
      for (const text of p.shows) expect(dialog).toHaveTextContent(text);
      for (const text of p.hides ?? []) expect(dialog).not.toHaveTextContent(text);
      expect(within(dialog).queryByRole('button', { name: 'Send report' })).toBeNull();
      await u.click(within(dialog).getByRole('button', { name: 'Close' }));
      expect(screen.queryByRole('dialog')).toBeNull();
    });
  }

  it('a refusal keeps both texts and returns to writing with the failure line', async () => {
    const { api, dialog } = await openReport({
      support_send: () => {
        throw 'POST /support/tickets: 503';
      },
    });
    const u = userEvent.setup();
    await u.type(within(dialog).getByLabelText('What happened'), 'No sound');
    await u.type(within(dialog).getByLabelText('What you were doing (optional)'), 'Switching headsets');
    await u.click(within(dialog).getByRole('button', { name: 'Send report' }));
    expect(calls(api, 'support_send')).toEqual([{ report: 'No sound', doing: 'Switching headsets' }]);
    expect(within(dialog).getByRole('alert')).toHaveTextContent(
      'The report was not sent: POST /support/tickets: 503. Your text is still here — try again, or copy it into an e-mail.',
    );
    expect(within(dialog).getByLabelText('What happened')).toHaveValue('No sound');
    expect(within(dialog).getByLabelText('What you were doing (optional)')).toHaveValue('Switching headsets');
    expect(within(dialog).getByRole('button', { name: 'Send report' })).toBeEnabled();
  });

  it('shows the diagnostics preview, and Escape while sending closes it for good', async () => {
    let answer: (v: unknown) => void = () => undefined;
    const { dialog } = await openReport({ support_send: () => new Promise((r) => (answer = r)) });
    expect(within(dialog).getByTestId('report-preview')).toHaveTextContent('app: 0.0.1');
    const u = userEvent.setup();
    await u.type(within(dialog).getByLabelText('What happened'), 'Crash');
    await u.click(within(dialog).getByRole('button', { name: 'Send report' }));
    expect(within(dialog).getByRole('button', { name: 'Sending…' })).toBeDisabled();
    expect(within(dialog).getByLabelText('What happened')).toBeDisabled();
    await u.keyboard('{Escape}');
    expect(screen.queryByRole('dialog')).toBeNull();
    await act(async () => answer({ id: 'late', rateLimited: false }));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(document.body).not.toHaveTextContent('Ticket late');
  });
});
