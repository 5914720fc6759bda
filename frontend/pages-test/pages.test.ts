import { describe, expect, it } from 'vitest';
import { dispatchEvent, openPage, setShellAnswer, shellCalls, usePageTestEnvironment } from './harness';

const env = usePageTestEnvironment();

type MockHandle = { invoke(cmd: string, args?: object): Promise<unknown>; state: string };

describe('pages in browser mode', () => {
  it('load under the page policy with no violation and no page error', async () => {
    const main = await openPage(env.context, `${env.browserServer.origin}/`);
    const overlay = await openPage(env.context, `${env.browserServer.origin}/overlay.html?w=prompter`);
    // The main page has run once it applied the theme of the settings it loaded.
    await main.page.waitForFunction(() => document.documentElement.dataset.theme !== undefined);
    await overlay.page.locator('.ov-dot[data-engine]').waitFor();
    const response = await main.page.request.get(`${env.browserServer.origin}/index.html`);
    expect(response.headers()['content-security-policy']).toMatch(/script-src 'self'/);
    expect(await main.violations()).toEqual([]);
    expect(await overlay.violations()).toEqual([]);
    expect([...main.log.errors, ...overlay.log.errors]).toEqual([]);
  });

  it('the overlay follows a fake meeting started in the main page, through the relay', async () => {
    const main = await openPage(env.context, `${env.browserServer.origin}/`);
    const overlay = await openPage(env.context, `${env.browserServer.origin}/overlay.html`);
    await overlay.page.locator('.ov-dot[data-engine="idle"]').waitFor();
    await main.page.waitForFunction(() => '__orvekMock' in window);
    await main.page.evaluate(() =>
      (window as unknown as { __orvekMock: MockHandle }).__orvekMock.invoke('start_session', { targetLang: 'ru' }),
    );
    await overlay.page.locator('.ov-dot[data-engine="listening"]').waitFor();
    expect(await overlay.page.evaluate(() => (window as unknown as { __orvekMock: MockHandle }).__orvekMock.state)).toBe(
      'listening',
    );
    await main.page.evaluate(() =>
      (window as unknown as { __orvekMock: MockHandle }).__orvekMock.invoke('stop_session'),
    );
    await overlay.page.locator('.ov-dot[data-engine="stopped"]').waitFor();
  });

  it('blocks a fetch to another origin and reports the violation', async () => {
    const main = await openPage(env.context, `${env.browserServer.origin}/`);
    const outcome = await main.page.evaluate(() =>
      fetch('https://example.org/data.json').then(
        () => 'loaded',
        () => 'blocked',
      ),
    );
    expect(outcome).toBe('blocked');
    await main.page.waitForFunction(() => (window as unknown as { __violations: unknown[] }).__violations.length > 0);
    expect(await main.violations()).toEqual([{ directive: 'connect-src', blockedURI: 'https://example.org/data.json' }]);
  });
});

describe('pages in simulated shell mode', () => {
  it('the main page loads its state through the shell and the overlay follows dispatched events', async () => {
    const answers = {
      get_settings: { languages: { source: '', target: 'de' }, overlay: { theme: 'light' } },
      get_me: null,
    };
    const main = await openPage(env.context, `${env.server.origin}/`, { shell: { label: 'main', answers } });
    await main.page.waitForFunction(() => document.documentElement.dataset.theme === 'light');
    const calls = await shellCalls(main.page);
    // The start-up loads; the first screen shown (here the onboarding's sign-in) may ask for more.
    expect(calls.map((c) => c.cmd)).toEqual(expect.arrayContaining(['get_me', 'get_settings', 'presets_list']));
    expect(await main.page.evaluate(() => '__orvekMock' in window)).toBe(false);

    const overlay = await openPage(env.context, `${env.server.origin}/overlay.html`, { shell: { label: 'overlay', answers } });
    await overlay.page.locator('.ov-dot[data-engine="idle"]').waitFor();
    await dispatchEvent(overlay.page, 'state', { state: 'listening' });
    await overlay.page.locator('.ov-dot[data-engine="listening"]').waitFor();
    // A refusal set while the page runs reaches the page's library as the plain text.
    await setShellAnswer(overlay.page, 'stt_status', { $reject: 'engine busy' });
    const refused = await overlay.page.evaluate(() =>
      (window as unknown as { __ORVEK__: { invoke(c: string): Promise<unknown> } }).__ORVEK__.invoke('stt_status').catch((e: unknown) => e),
    );
    expect(refused).toBe('engine busy');
    expect(await main.violations()).toEqual([]);
    expect(await overlay.violations()).toEqual([]);
    expect([...main.log.errors, ...overlay.log.errors]).toEqual([]);
  });
});
