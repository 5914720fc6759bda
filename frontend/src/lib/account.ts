// The signed-in account of the main page.
import { coreApi } from './api';
import { createStore } from './store';
import type { Me } from './coreTypes';

export interface AccountState {
  me: Me | null;
  loaded: boolean;
  offline: boolean;
}

export const accountStore = createStore<AccountState>({ me: null, loaded: false, offline: false });

export async function refreshAccount(): Promise<AccountState> {
  const previous = accountStore.get().me;
  let next: AccountState;
  try {
    const answer: unknown = await coreApi.getMe();
    if (answer !== null && typeof answer === 'object' && 'offline' in answer) {
      next = { me: previous, loaded: true, offline: true };
    } else {
      next = { me: (answer as Me | null | undefined) ?? null, loaded: true, offline: false };
    }
  } catch {
    next = { me: accountStore.get().me, loaded: true, offline: true };
  }
  accountStore.set(next);
  return next;
}

export function startOfflinePoll(intervalMs = 20000): () => void {
  const check = () => {
    if (accountStore.get().offline) void refreshAccount();
  };
  const timer = setInterval(check, intervalMs);
  window.addEventListener('online', check);
  return () => {
    clearInterval(timer);
    window.removeEventListener('online', check);
  };
}

export function setSignedIn(me: Me): void {
  accountStore.set({ me, loaded: true, offline: false });
}

export async function signOut(): Promise<void> {
  await coreApi.authLogout();
  accountStore.set({ me: null, loaded: true, offline: false });
}
