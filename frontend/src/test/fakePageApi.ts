// A recording stand-in for the page API the desktop shell injects, for tests of shell mode.
import type { OrvekPageApi } from '../lib/pageApi';

export interface InvokeCall {
  cmd: string;
  args: Record<string, unknown> | undefined;
}

type Answer = (args: Record<string, unknown>) => unknown;

export interface FakePageApi extends OrvekPageApi {
  calls: InvokeCall[];
  /** Answers of commands by name: a function of the arguments; a thrown value becomes the rejection. */
  answers: Map<string, Answer>;
  /** Delivers an event to every listener of that name, as the core's dispatch does. */
  dispatch(event: string, payload: unknown): void;
  listenerCount(event: string): number;
  /** When set, `listen` resolves only once `completeListens` is called. */
  holdListens: boolean;
  completeListens(): void;
}

export function createFakePageApi(label = 'main'): FakePageApi {
  const listeners = new Map<number, { event: string; handler: (p: unknown) => void }>();
  let nextId = 1;
  const held: Array<() => void> = [];
  const calls: InvokeCall[] = [];
  const answers = new Map<string, Answer>();
  const done = () => Promise.resolve();

  const api: FakePageApi = {
    label,
    calls,
    answers,
    holdListens: false,
    invoke(cmd, args) {
      calls.push({ cmd, args });
      const answer = answers.get(cmd);
      if (!answer) return Promise.reject(`Command ${cmd} not found`);
      try {
        return Promise.resolve(answer(args ?? {}));
      } catch (e) {
        return Promise.reject(e);
      }
    },
    listen(event, handler) {
      const id = nextId++;
      const register = () => listeners.set(id, { event, handler });
      if (!api.holdListens) {
        register();
        return Promise.resolve(id);
      }
      return new Promise<number>((resolve) =>
        held.push(() => {
          register();
          resolve(id);
        }),
      );
    },
    unlisten(_event, id) {
      listeners.delete(id);
      return Promise.resolve();
    },
    emitTo(target, event, payload) {
      calls.push({ cmd: 'event.emit_to', args: { label: target, event, payload } });
      if (target === label) api.dispatch(event, payload);
      return Promise.resolve();
    },
    window: {
      hide: done,
      show: done,
      setAlwaysOnTop: done,
      setIgnoreCursorEvents: done,
      setPosition: done,
      startDragging: done,
      startResizeDragging: done,
      outerPosition: () => Promise.resolve({ x: 0, y: 0 }),
      innerSize: () => Promise.resolve({ width: 800, height: 600 }),
      scaleFactor: () => Promise.resolve(1),
      onMoved: () => () => undefined,
      onResized: () => () => undefined,
    },
    dialog: { open: () => Promise.resolve(null), save: () => Promise.resolve(null) },
    fs: { writeTextFile: done },
    onDragDrop: () => () => undefined,
    _dispatch(event, payload) {
      api.dispatch(event, payload);
    },
    dispatch(event, payload) {
      for (const l of [...listeners.values()]) if (l.event === event) l.handler(payload);
    },
    listenerCount(event) {
      return [...listeners.values()].filter((l) => l.event === event).length;
    },
    completeListens() {
      for (const fn of held.splice(0)) fn();
    },
  };
  return api;
}

/** The main page's navigation, presets and shared controls, as the tests reach them in one object. */
async function mainPageParts() {
  return {
    ...(await import('../main/nav')),
    ...(await import('../main/presets')),
    ...(await import('../main/FeaturesPanel')),
    ...(await import('../ui/controls')),
  };
}

/** Installs a fake page API and loads the library afresh, so it starts in shell mode. */
export async function loadInShell(label = 'main') {
  const { vi } = await import('vitest');
  const api = createFakePageApi(label);
  window.__ORVEK__ = api;
  vi.resetModules();
  const lib = await import('../lib');
  const main = await mainPageParts();
  return { api, lib, main };
}

/** Removes any page API and loads the library afresh in browser mode, with the mock as its backend. */
export async function loadInBrowser() {
  const { vi } = await import('vitest');
  delete window.__ORVEK__;
  vi.resetModules();
  const lib = await import('../lib');
  const main = await mainPageParts();
  const mock = await import('../mock/backend');
  const { installBrowserBackend } = await import('../lib/bridge');
  installBrowserBackend(mock.mockBrowserBackend);
  return { lib, main, mock };
}
