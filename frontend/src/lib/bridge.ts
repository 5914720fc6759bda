// The one road from a page to the core: commands and events go through the shell's injected page API, or,
// without the shell, through the browser backend the page installed at start (the browser-mode build installs
// its mock there; the build the program embeds installs none, so such a page keeps its events to itself).
import { translate } from '../i18n';
import { pageApi, type OrvekPageApi } from './pageApi';
import { showToast } from './toast';

/** True when the page runs inside the desktop shell; fixed when the library loads. */
export const inShell: boolean = pageApi() !== undefined;

function shell(): OrvekPageApi {
  const api = pageApi();
  if (!api) throw new Error('the desktop shell page API is missing');
  return api;
}

/** What answers a page that has no desktop shell. */
export interface BrowserBackend {
  invoke(name: string, args: Record<string, unknown>): Promise<unknown>;
  listen(name: string, handler: (payload: unknown) => void): () => void;
  /** Delivers an event to this page's own listeners. */
  emitLocal(name: string, payload: unknown): void;
  /** The sign-in code it accepts, which the sign-in step shows. */
  readonly signInCode?: string;
}

/**
 * The backend of a page without the shell when none was installed, as in the onboarding's demo frame inside the
 * program (the shell's page API reaches the top frame only): events stay within the page, commands are refused.
 */
function pageLocalBackend(): BrowserBackend {
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  return {
    invoke: (name) => Promise.reject(new Error(`no desktop shell for ${name}`)),
    listen(name, handler) {
      let set = listeners.get(name);
      if (!set) listeners.set(name, (set = new Set()));
      const own = (payload: unknown) => handler(payload);
      set.add(own);
      return () => void set.delete(own);
    },
    emitLocal(name, payload) {
      for (const handler of [...(listeners.get(name) ?? [])]) handler(payload);
    },
  };
}

let browserBackend: BrowserBackend | undefined;

/** Installs the backend a page without the shell talks to; a page installs it before its first call. */
export function installBrowserBackend(backend: BrowserBackend | undefined): void {
  browserBackend = backend;
}

function browser(): BrowserBackend {
  browserBackend ??= pageLocalBackend();
  return browserBackend;
}

/** The sign-in code of the browser backend; undefined in the shell or when it has none. */
export function browserSignInCode(): string | undefined {
  return inShell ? undefined : browserBackend?.signInCode;
}

/** The exact refusal the shell gives for a command it does not have. */
export function missingCommandText(name: string): string {
  return `Command ${name} not found`;
}

export async function invokeCommand<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T> {
  if (!inShell) return (await browser().invoke(name, args ?? {})) as T;
  try {
    return (await shell().invoke(name, args ?? {})) as T;
  } catch (rejection) {
    // Only the shell's own refusal of an unknown command means "not available"; every other refusal,
    // whatever its words, is the command's answer and reaches the caller.
    if (String(rejection) === missingCommandText(name)) {
      showToast(translate('common.notAvailable', { name }), 'info', 3500);
      return undefined as T;
    }
    throw rejection;
  }
}

/** Subscribes to one core event; the handler gets the payload. Returns the unsubscribe function at once. */
export function listenEvent<T = unknown>(name: string, handler: (payload: T) => void): () => void {
  if (!inShell) return browser().listen(name, handler as (payload: unknown) => void);
  const api = shell();
  let active = true;
  let id: number | undefined;
  const registration = api.listen(name, (payload) => {
    if (active) handler(payload as T);
  });
  registration.then(
    (got) => {
      id = got;
      if (!active) void api.unlisten(name, got).catch(() => undefined);
    },
    () => undefined,
  );
  return () => {
    if (!active) return;
    active = false;
    if (id !== undefined) void api.unlisten(name, id).catch(() => undefined);
  };
}

/** Delivers an event to the listeners of this page's own window only. */
export function emitToSelf(name: string, payload: unknown): Promise<void> {
  if (!inShell) {
    browser().emitLocal(name, payload);
    return Promise.resolve();
  }
  const api = shell();
  return api.emitTo(api.label, name, payload);
}

export function openExternal(url: string): Promise<void> {
  if (!inShell) {
    window.open(url, '_blank', 'noopener,noreferrer');
    return Promise.resolve();
  }
  return invokeCommand<void>('open_external', { url });
}

export function restartApp(): Promise<void> {
  if (!inShell) {
    window.location.reload();
    return Promise.resolve();
  }
  return invokeCommand<void>('restart_app');
}

/** This window's label ("main", "overlay", "prompter"); in a plain browser the page says which it is. */
export function windowLabel(fallback = 'main'): string {
  return pageApi()?.label ?? fallback;
}
