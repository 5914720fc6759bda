// Toasts of this page: a new toast replaces a shown toast with the same text.
import { createStore } from './store';

export type ToastKind = 'info' | 'error';

export interface Toast {
  id: number;
  text: string;
  kind: ToastKind | string;
}

export const toastStore = createStore<Toast[]>([]);

let nextId = 1;

export function showToast(text: string, kind: ToastKind | string = 'info', durationMs = 3500): number {
  const id = nextId++;
  toastStore.set((list) => [...list.filter((t) => t.text !== text), { id, text, kind }]);
  setTimeout(() => dismissToast(id), durationMs);
  return id;
}

export function dismissToast(id: number): void {
  toastStore.set((list) => (list.some((t) => t.id === id) ? list.filter((t) => t.id !== id) : list));
}
