// The documents of the preset shown on the meeting context screen: list, status refresh while the service
// indexes, uploads of chosen or dropped files, and removal. One store per page; it outlives the screen.
import { coreApi } from '../../../lib/api';
import { inShell } from '../../../lib/bridge';
import { pageApi } from '../../../lib/pageApi';
import { createStore } from '../../../lib/store';
import type { PresetFile } from '../../../lib/coreTypes';

export type { PresetFile };

export const documentLimits = {
  maxFiles: 10,
  extensions: ['pdf', 'docx', 'txt', 'md', 'csv'],
  filterName: 'Documents',
  refreshMs: 2000,
} as const;

export interface DocumentsState {
  presetId: string | null;
  files: PresetFile[];
  loading: boolean;
  uploading: boolean;
  error: string | null;
}

export const initialDocuments: DocumentsState = {
  presetId: null,
  files: [],
  loading: false,
  uploading: false,
  error: null,
};

export type DocumentsAction =
  | { type: 'open'; presetId: string | null }
  | { type: 'loaded'; presetId: string; files: PresetFile[] }
  | { type: 'uploading'; value: boolean }
  | { type: 'uploaded'; presetId: string; file: PresetFile }
  | { type: 'removed'; id: string }
  | { type: 'error'; message: string };

export function documentsReducer(state: DocumentsState, action: DocumentsAction): DocumentsState {
  switch (action.type) {
    case 'open':
      if (action.presetId === state.presetId) return state;
      return { ...initialDocuments, presetId: action.presetId, loading: action.presetId !== null };
    case 'loaded':
      if (action.presetId !== state.presetId) return state;
      return { ...state, files: action.files, loading: false, error: null };
    case 'uploading':
      return { ...state, uploading: action.value, error: action.value ? null : state.error };
    case 'uploaded': {
      if (action.presetId !== state.presetId) return state;
      const known = state.files.some((f) => f.id === action.file.id);
      const files = known
        ? state.files.map((f) => (f.id === action.file.id ? action.file : f))
        : [...state.files, action.file];
      return { ...state, files, uploading: false, error: null };
    }
    case 'removed':
      return { ...state, files: state.files.filter((f) => f.id !== action.id) };
    case 'error':
      return { ...state, error: action.message, loading: false, uploading: false };
  }
}

export const documentsStore = createStore<DocumentsState>(initialDocuments);

function dispatch(action: DocumentsAction): void {
  documentsStore.set((s) => documentsReducer(s, action));
}

export async function loadDocuments(presetId: string): Promise<void> {
  try {
    const answer = await coreApi.filesList(presetId);
    dispatch({ type: 'loaded', presetId, files: Array.isArray(answer) ? (answer as PresetFile[]) : [] });
  } catch (e) {
    dispatch({ type: 'error', message: String(e) });
  }
}

/**
 * Shows the documents of a preset and reads them again every 2 s while one is still being indexed.
 * Returns the function that stops the refresh.
 */
export function openDocuments(presetId: string | null): () => void {
  dispatch({ type: 'open', presetId });
  if (presetId === null) return () => undefined;
  let stopped = false;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const refresh = async () => {
    await loadDocuments(presetId);
    const state = documentsStore.get();
    if (stopped || state.presetId !== presetId) return;
    if (state.files.some((f) => f.status === 'processing')) timer = setTimeout(refresh, documentLimits.refreshMs);
  };
  void refresh();
  return () => {
    stopped = true;
    clearTimeout(timer);
  };
}

/** Uploads the file at a path for a preset; a refusal sets the error line and reaches the caller. */
export async function uploadDocument(presetId: string, path: string): Promise<PresetFile | undefined> {
  dispatch({ type: 'uploading', value: true });
  try {
    const answer = (await coreApi.filesUpload(presetId, path)) as PresetFile | null | undefined;
    if (answer) dispatch({ type: 'uploaded', presetId, file: answer });
    else dispatch({ type: 'uploading', value: false });
    return answer ?? undefined;
  } catch (e) {
    dispatch({ type: 'error', message: String(e) });
    throw e;
  }
}

export async function removeDocument(presetId: string, fileId: string): Promise<void> {
  await coreApi.filesDelete(presetId, fileId);
  dispatch({ type: 'removed', id: fileId });
}

/**
 * The paths chosen in the native file-open dialog (empty when cancelled), or undefined where there is no
 * dialog (a plain browser).
 */
export async function pickDocuments(): Promise<string[] | undefined> {
  const dialog = pageApi()?.dialog;
  if (!dialog?.open) return undefined;
  const chosen: unknown = await dialog.open({
    multiple: true,
    filters: [{ name: documentLimits.filterName, extensions: [...documentLimits.extensions] }],
  });
  if (typeof chosen === 'string') return [chosen];
  return Array.isArray(chosen) ? chosen.filter((p): p is string => typeof p === 'string') : [];
}

/** Calls back with the paths of every drop of files on this window (shell mode only). */
export function followDroppedFiles(callback: (paths: string[]) => void): () => void {
  const api = pageApi();
  if (!inShell || !api?.onDragDrop) return () => undefined;
  let active = true;
  try {
    const stop = api.onDragDrop((paths) => {
      if (active && Array.isArray(paths) && paths.length > 0) callback(paths);
    });
    return () => {
      active = false;
      if (typeof stop === 'function') stop();
    };
  } catch {
    return () => undefined;
  }
}

/** The last component of a path, after the last "/" or "\". */
export function baseName(path: string): string {
  return path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1);
}
