import { afterEach, describe, expect, it, vi } from 'vitest';
import { loadInBrowser, loadInShell } from '../test/fakePageApi';

afterEach(() => {
  delete window.__ORVEK__;
  vi.useRealTimers();
});

describe('mode switch', () => {
  it('is shell mode exactly when the page API is present at load', async () => {
    const shell = await loadInShell();
    expect(shell.lib.inShell).toBe(true);
    const browser = await loadInBrowser();
    expect(browser.lib.inShell).toBe(false);
  });
});

describe('invokeCommand in shell mode', () => {
  it('passes the name and the argument object, an empty object when there are none', async () => {
    const { api } = await loadInShell();
    const { invokeCommand } = await import('./bridge');
    api.answers.set('history_get', (a) => ({ got: a }));
    api.answers.set('engine_state', () => 'idle');
    await expect(invokeCommand('history_get', { id: 'm1' })).resolves.toEqual({ got: { id: 'm1' } });
    await expect(invokeCommand('engine_state')).resolves.toBe('idle');
    expect(api.calls).toEqual([
      { cmd: 'history_get', args: { id: 'm1' } },
      { cmd: 'engine_state', args: {} },
    ]);
  });

  // Only the shell's own refusal of the called name means "not available"; everything else is an answer.
  const refusals: Array<[string, string, 'toast' | 'reject']> = [
    ['history_export', 'Command history_export not found', 'toast'],
    ['history_export', 'meeting not found', 'reject'],
    ['get_me', 'api: http 404: Not Found', 'reject'],
    ['files_list', 'unknown command files_list', 'reject'],
    ['presets_save', 'no handler registered', 'reject'],
    ['history_get', 'Command history_list not found', 'reject'],
    ['history_get', 'command history_get not found', 'reject'],
    ['start_session', 'invalid args `targetLang` for command `start_session`: command start_session missing required key targetLang', 'reject'],
    ['window.set_size', 'Command window.set_size not allowed by ACL', 'reject'],
  ];

  it.each(refusals)('%s refused with %j: %s', async (cmd, text, outcome) => {
    const { api, lib } = await loadInShell();
    const { invokeCommand } = await import('./bridge');
    api.answers.set(cmd, () => {
      throw text;
    });
    const result = invokeCommand(cmd, {});
    if (outcome === 'toast') {
      await expect(result).resolves.toBeUndefined();
      expect(lib.toastStore.get()).toEqual([
        { id: 1, text: `${cmd} is not available yet — running in mock mode.`, kind: 'info' },
      ]);
    } else {
      await expect(result).rejects.toBe(text);
      expect(lib.toastStore.get()).toEqual([]);
    }
  });

  it('turns a command the router lacks into the not-available toast for 3.5 s', async () => {
    vi.useFakeTimers();
    const { lib } = await loadInShell();
    await expect(lib.coreApi.sttStatus()).resolves.toBeUndefined();
    expect(lib.toastStore.get().map((t) => t.text)).toEqual(['stt_status is not available yet — running in mock mode.']);
    vi.advanceTimersByTime(3499);
    expect(lib.toastStore.get()).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(lib.toastStore.get()).toEqual([]);
  });
});

describe('invokeCommand in browser mode', () => {
  it('passes the backend refusal on unchanged and shows no toast', async () => {
    const { lib, mock } = await loadInBrowser();
    const { invokeCommand } = await import('./bridge');
    vi.spyOn(mock.getMockBackend(), 'invoke').mockRejectedValueOnce('Command x not found');
    await expect(invokeCommand('x')).rejects.toBe('Command x not found');
    expect(lib.toastStore.get()).toEqual([]);
  });
});

describe('without the shell and without an installed backend', () => {
  it('keeps events within the page, refuses commands and has no sign-in code to show', async () => {
    delete window.__ORVEK__;
    vi.resetModules();
    const lib = await import('../lib');
    const bridge = await import('./bridge');
    const seen: unknown[] = [];
    const off = lib.listenEvent('transcript', (p) => seen.push(p));
    await lib.emitToSelf('transcript', { text: 'one' });
    off();
    await lib.emitToSelf('transcript', { text: 'two' });
    expect(seen).toEqual([{ text: 'one' }]);
    await expect(bridge.invokeCommand('get_settings')).rejects.toThrow('no desktop shell for get_settings');
    expect(bridge.browserSignInCode()).toBeUndefined();
    expect(window.__orvekMock).toBeUndefined();
  });
});

describe('listenEvent', () => {
  it('hands the payload only and stops after unsubscribe', async () => {
    const { api, lib } = await loadInShell();
    const seen: unknown[] = [];
    const off = lib.listenEvent('state', (p) => seen.push(p));
    await Promise.resolve();
    api._dispatch('state', { state: 'listening' });
    off();
    await Promise.resolve();
    api._dispatch('state', { state: 'stopped' });
    expect(seen).toEqual([{ state: 'listening' }]);
    expect(api.listenerCount('state')).toBe(0);
  });

  it('undoes a registration that completes after unsubscribe, and never calls the handler', async () => {
    const { api, lib } = await loadInShell();
    api.holdListens = true;
    const handler = vi.fn();
    const off = lib.listenEvent('quota', handler);
    off();
    api.completeListens();
    await new Promise((r) => setTimeout(r, 0));
    api._dispatch('quota', { minutesLeft: 3 });
    expect(handler).not.toHaveBeenCalled();
    expect(api.listenerCount('quota')).toBe(0);
  });

  it('works in browser mode through the page backend', async () => {
    const { lib, mock } = await loadInBrowser();
    const handler = vi.fn();
    const off = lib.listenEvent('features', handler);
    mock.getMockBackend().emitLocal('features', { transcript: false });
    off();
    mock.getMockBackend().emitLocal('features', { transcript: true });
    expect(handler.mock.calls).toEqual([[{ transcript: false }]]);
  });
});

describe('emitToSelf, openExternal, restartApp', () => {
  it('emits to the own window label in shell mode and invokes the link and restart commands', async () => {
    const { api, lib } = await loadInShell('overlay');
    api.answers.set('open_external', () => null);
    api.answers.set('restart_app', () => null);
    const handler = vi.fn();
    lib.listenEvent('transcript', handler);
    await Promise.resolve();
    await lib.emitToSelf('transcript', { text: 'hi' });
    await lib.openExternal('https://example.org/billing');
    await lib.restartApp();
    expect(handler).toHaveBeenCalledWith({ text: 'hi' });
    expect(api.calls).toEqual([
      { cmd: 'event.emit_to', args: { label: 'overlay', event: 'transcript', payload: { text: 'hi' } } },
      { cmd: 'open_external', args: { url: 'https://example.org/billing' } },
      { cmd: 'restart_app', args: {} },
    ]);
  });

  it('opens links in a new browsing context in browser mode', async () => {
    const { lib } = await loadInBrowser();
    const open = vi.spyOn(window, 'open').mockReturnValue(null);
    await lib.openExternal('https://example.org/');
    expect(open).toHaveBeenCalledWith('https://example.org/', '_blank', 'noopener,noreferrer');
  });
});
