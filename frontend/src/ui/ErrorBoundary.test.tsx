import { render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { loadInShell } from '../test/fakePageApi';

// React reports a render error to the window as well; keep jsdom from printing it.
const quiet = (e: ErrorEvent) => e.preventDefault();
beforeEach(() => window.addEventListener('error', quiet));
afterEach(() => {
  window.removeEventListener('error', quiet);
  delete window.__ORVEK__;
  vi.restoreAllMocks();
});

describe('errorName', () => {
  class VeryLongNamedErrorThatGoesOnAndOnForever extends Error {
    name = 'VeryLongNamedErrorThatGoesOnAndOnForever';
  }
  it.each([
    [new TypeError('x'), 'TypeError'],
    ['boom', 'string'],
    [undefined, 'undefined'],
    [null, 'object'],
    [42, 'number'],
    [Object.assign(new Error('x'), { name: 'Bad-Name' }), 'error'],
    [new VeryLongNamedErrorThatGoesOnAndOnForever(), 'error'],
    [Object.assign(new Error('x'), { name: 'A234567890123456789012345678901B' }), 'A234567890123456789012345678901B'],
  ])('%s → %s', async (thrown, expected) => {
    await loadInShell();
    const { errorName } = await import('./ErrorBoundary');
    expect(errorName(thrown)).toBe(expected);
  });
});

describe('ErrorBoundary', () => {
  function Broken(): never {
    throw new RangeError('secret call content');
  }

  it('reports name and scope only, then shows the crash fallback', async () => {
    const { api } = await loadInShell();
    const { ErrorBoundary } = await import('./ErrorBoundary');
    api.answers.set('report_error', () => null);
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    render(
      <ErrorBoundary scope="main">
        <Broken />
      </ErrorBoundary>,
    );
    expect(screen.getByRole('alert')).toHaveTextContent('Something in this screen stopped working');
    expect(screen.getByRole('button', { name: 'Reload' })).toBeInTheDocument();
    expect(api.calls).toEqual([
      { cmd: 'report_error', args: { kind: 'render_error', name: 'RangeError', location: 'main' } },
    ]);
  });

  it('renders nothing with a null fallback', async () => {
    const { api } = await loadInShell('overlay');
    const { ErrorBoundary } = await import('./ErrorBoundary');
    api.answers.set('report_error', () => null);
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const { container } = render(
      <ErrorBoundary scope="overlay" fallback={null}>
        <Broken />
      </ErrorBoundary>,
    );
    expect(container).toBeEmptyDOMElement();
  });
});
