// Small client-side stores: synchronous subscribers, notified only when the value is replaced by a different one.
import { useRef, useSyncExternalStore } from 'react';

export interface Store<T> {
  get(): T;
  set(next: T | ((current: T) => T)): void;
  subscribe(fn: () => void): () => void;
}

export function createStore<T>(initial: T): Store<T> {
  let value = initial;
  const subscribers: Array<() => void> = [];
  return {
    get: () => value,
    set(next) {
      const resolved = typeof next === 'function' ? (next as (current: T) => T)(value) : next;
      if (Object.is(resolved, value)) return;
      value = resolved;
      for (const fn of [...subscribers]) fn();
    },
    subscribe(fn) {
      subscribers.push(fn);
      return () => {
        const i = subscribers.indexOf(fn);
        if (i >= 0) subscribers.splice(i, 1);
      };
    },
  };
}

function readStored(key: string): unknown {
  try {
    const text = globalThis.localStorage?.getItem(key);
    return text == null ? undefined : JSON.parse(text);
  } catch {
    return undefined;
  }
}

/** A store kept in local storage as JSON; unreadable or invalid entries give the defaults. */
export function createPersistedStore<T extends object>(key: string, defaults: T): Store<T> {
  const stored = readStored(key);
  const initial =
    stored !== null && typeof stored === 'object' && !Array.isArray(stored)
      ? { ...defaults, ...(stored as Partial<T>) }
      : { ...defaults };
  const store = createStore<T>(initial);
  store.subscribe(() => {
    try {
      globalThis.localStorage?.setItem(key, JSON.stringify(store.get()));
    } catch {
      // quota or unavailable storage: the value lives on in memory
    }
  });
  return store;
}

const identity = <T,>(v: T) => v;

/** Renders from a store; the component re-renders when the selected part changes. */
export function useStore<T, S = T>(store: Store<T>, selector: (value: T) => S = identity as (value: T) => S): S {
  // The selection is computed again only for a new value or a new selector, so a selector that builds a
  // fresh object does not make every snapshot look changed.
  const cache = useRef<{ value: T; selector: (value: T) => S; selected: S } | null>(null);
  const getSnapshot = () => {
    const value = store.get();
    const c = cache.current;
    if (c && Object.is(c.value, value) && c.selector === selector) return c.selected;
    const selected = selector(value);
    cache.current = { value, selector, selected };
    return selected;
  };
  return useSyncExternalStore(store.subscribe, getSnapshot, getSnapshot);
}
