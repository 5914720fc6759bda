// The page's history store: the paged meeting list, the shown meeting, full-text search, and the calls
// that change the local history. It outlives the history screen; the home screen's recent meetings and
// the follower of the "summary" event read the same store.
import { translate } from '../../../i18n';
import { coreApi } from '../../../lib/api';
import { listenEvent } from '../../../lib/bridge';
import { pageApi } from '../../../lib/pageApi';
import { createStore } from '../../../lib/store';
import { showToast } from '../../../lib/toast';
import type {
  ExportFormat,
  MeetingDetail,
  MeetingItem,
  SearchHit,
  SuggestionRow,
  UtteranceRow,
} from '../../../lib/coreTypes';

export type { MeetingDetail, MeetingItem, SearchHit, SuggestionRow, UtteranceRow };

export interface HistoryState {
  list: MeetingItem[];
  hasMore: boolean;
  listLoading: boolean;
  selectedId: string | null;
  record: MeetingDetail | null;
  recordLoading: boolean;
  query: string;
  hits: SearchHit[] | null;
  searching: boolean;
}

export const historyPageSize = 50;
export const searchDelay = 250;

export const initialHistory: HistoryState = {
  list: [],
  hasMore: false,
  listLoading: false,
  selectedId: null,
  record: null,
  recordLoading: false,
  query: '',
  hits: null,
  searching: false,
};

export type HistoryAction =
  | { type: 'listLoading' }
  | { type: 'listLoaded'; items: MeetingItem[]; append: boolean }
  | { type: 'select'; id: string | null }
  | { type: 'recordLoaded'; id: string; record: MeetingDetail | null }
  | { type: 'query'; q: string }
  | { type: 'searchLoaded'; q: string; hits: SearchHit[] }
  | { type: 'deleted'; id: string }
  | { type: 'cleared' }
  | { type: 'summary'; id: string; summary: string }
  | { type: 'accepted'; suggestionId: number; accepted: boolean }
  | { type: 'error' };

const isBlank = (text: string) => text.trim() === '';

/** The first line that is not blank, trimmed, without its leading run of "#", "-", "*" and white space. */
export function summaryFirstLine(summary: string): string {
  for (const line of summary.split(/\r?\n/)) {
    if (isBlank(line)) continue;
    return line.trim().replace(/^[#*\-\s]+/, '');
  }
  return '';
}

/** Moves the selection to the first meeting of the list; the record of the new selection is to be loaded. */
function selectFirst(state: HistoryState, list: MeetingItem[]): HistoryState {
  const selectedId = list[0]?.id ?? null;
  return { ...state, list, selectedId, record: null, recordLoading: selectedId !== null };
}

export function historyReducer(state: HistoryState, action: HistoryAction): HistoryState {
  switch (action.type) {
    case 'listLoading':
      return { ...state, listLoading: true };
    case 'listLoaded': {
      const list = action.append ? [...state.list, ...action.items] : action.items;
      const next = { ...state, hasMore: action.items.length >= historyPageSize, listLoading: false };
      if (state.selectedId !== null && list.some((m) => m.id === state.selectedId)) return { ...next, list };
      return selectFirst(next, list);
    }
    case 'select':
      if (action.id === state.selectedId) return state;
      return { ...state, selectedId: action.id, record: null, recordLoading: action.id !== null };
    case 'recordLoaded':
      if (action.id !== state.selectedId) return state;
      return { ...state, record: action.record, recordLoading: false };
    case 'query': {
      const blank = isBlank(action.q);
      return { ...state, query: action.q, searching: !blank, hits: blank ? null : state.hits };
    }
    case 'searchLoaded':
      if (action.q !== state.query) return state;
      return { ...state, hits: action.hits, searching: false };
    case 'deleted': {
      const list = state.list.filter((m) => m.id !== action.id);
      const hits = state.hits && state.hits.filter((h) => h.meetingId !== action.id);
      if (state.selectedId === action.id) return { ...selectFirst(state, list), hits };
      return { ...state, list, hits };
    }
    case 'cleared':
      return { ...initialHistory, query: state.query };
    case 'summary': {
      const first = summaryFirstLine(action.summary);
      const withSummary = <T extends MeetingItem>(m: T): T =>
        m.id === action.id ? { ...m, summary: action.summary, firstLine: first || m.firstLine } : m;
      return {
        ...state,
        list: state.list.map(withSummary),
        record: state.record && withSummary(state.record),
      };
    }
    case 'accepted':
      if (!state.record) return state;
      return {
        ...state,
        record: {
          ...state.record,
          suggestions: state.record.suggestions.map((s) =>
            s.id === action.suggestionId ? { ...s, accepted: action.accepted } : s,
          ),
        },
      };
    case 'error':
      return { ...state, listLoading: false, recordLoading: false, searching: false };
  }
}

export const historyStore = createStore<HistoryState>(initialHistory);

export function dispatchHistory(action: HistoryAction): void {
  historyStore.set((s) => historyReducer(s, action));
}

const asList = <T>(answer: unknown): T[] => (Array.isArray(answer) ? (answer as T[]) : []);

export async function loadMeeting(id: string): Promise<void> {
  try {
    const answer = await coreApi.historyGet(id);
    dispatchHistory({ type: 'recordLoaded', id, record: (answer as MeetingDetail | null | undefined) ?? null });
  } catch {
    dispatchHistory({ type: 'error' });
  }
}

/** Loads the record of the selected meeting when the store has none for it. */
function loadMissingRecord(): Promise<void> {
  const { selectedId, record } = historyStore.get();
  return selectedId !== null && record === null ? loadMeeting(selectedId) : Promise.resolve();
}

export async function loadHistoryPage(append = false): Promise<void> {
  dispatchHistory({ type: 'listLoading' });
  const last = historyStore.get().list.at(-1);
  try {
    const answer = await coreApi.historyList({
      limit: historyPageSize,
      cursor: append && last ? last.startedAt : undefined,
    });
    dispatchHistory({ type: 'listLoaded', items: asList<MeetingItem>(answer), append });
  } catch {
    dispatchHistory({ type: 'error' });
    return;
  }
  await loadMissingRecord();
}

export function selectMeeting(id: string | null): Promise<void> {
  dispatchHistory({ type: 'select', id });
  return id === null ? Promise.resolve() : loadMeeting(id);
}

let pendingSearch: ReturnType<typeof setTimeout> | undefined;

/** Only the last text typed within the search delay is searched for; a blank text clears the hits. */
export function searchHistory(text: string): void {
  dispatchHistory({ type: 'query', q: text });
  clearTimeout(pendingSearch);
  pendingSearch = undefined;
  if (isBlank(text)) return;
  pendingSearch = setTimeout(() => {
    pendingSearch = undefined;
    coreApi.historySearch(text.trim()).then(
      (answer) => dispatchHistory({ type: 'searchLoaded', q: text, hits: asList<SearchHit>(answer) }),
      () => dispatchHistory({ type: 'error' }),
    );
  }, searchDelay);
}

export async function deleteMeeting(id: string): Promise<void> {
  await coreApi.historyDelete(id);
  dispatchHistory({ type: 'deleted', id });
  await loadMissingRecord();
}

export async function clearHistory(): Promise<void> {
  await coreApi.historyClear();
  dispatchHistory({ type: 'cleared' });
}

/** Marks an answer at once; a refusal undoes the mark and reaches the caller. */
export async function setSuggestionUsed(suggestionId: number, accepted: boolean): Promise<void> {
  dispatchHistory({ type: 'accepted', suggestionId, accepted });
  try {
    await coreApi.historySetAccepted(suggestionId, accepted);
  } catch (rejection) {
    dispatchHistory({ type: 'accepted', suggestionId, accepted: !accepted });
    throw rejection;
  }
}

/** The exported document; empty when the command is not available. */
export async function exportMeeting(id: string, format: ExportFormat, translation = true): Promise<string> {
  const answer = await coreApi.historyExport(id, format, translation);
  return typeof answer === 'string' ? answer : '';
}

/** "orvek-2025-03-14-09-05.md": the start in UTC to the minute; "orvek-meeting.md" when it does not parse. */
export function exportFileName(startedAt: string, extension: string): string {
  const time = Date.parse(startedAt);
  const stamp = Number.isNaN(time) ? 'meeting' : new Date(time).toISOString().slice(0, 16).replace(/[:T]/g, '-');
  return `orvek-${stamp}.${extension}`;
}

const downloadTypes: Record<string, string> = { md: 'text/markdown', json: 'application/json' };

/** The last part of a file path: the file's own name. */
function baseName(path: string): string {
  return path.slice(path.lastIndexOf('/') + 1);
}

/**
 * Saves a text file the user names. In the shell the native save dialog chooses the path, offering `fileName`,
 * and the text is written to exactly that path (the shell writes nowhere else). In a plain browser the text
 * becomes a download named `fileName`. Gives the name of the file written (the one the user chose), or null
 * when the dialog was cancelled.
 */
export async function saveTextFile(fileName: string, text: string): Promise<string | null> {
  const dot = fileName.lastIndexOf('.');
  const extension = dot >= 0 ? fileName.slice(dot + 1).toLowerCase() : 'txt';
  const api = pageApi();
  if (api?.dialog?.save && api.fs?.writeTextFile) {
    const path = await api.dialog.save({
      defaultPath: fileName,
      filters: [{ name: extension.toUpperCase(), extensions: [extension] }],
    });
    if (typeof path !== 'string' || path === '') return null;
    await api.fs.writeTextFile(path, text);
    return baseName(path);
  }
  const type = `${downloadTypes[extension] ?? 'text/plain'};charset=utf-8`;
  const url = URL.createObjectURL(new Blob([text], { type }));
  const link = document.createElement('a');
  link.href = url;
  link.download = fileName;
  link.style.display = 'none';
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
  return fileName;
}

/** Follows the "summary" event: the meeting gets its summary, the first page is read again, a toast tells. */
export function followSummaries(): () => void {
  return listenEvent<{ meetingId?: unknown; summary?: unknown } | null>('summary', (payload) => {
    if (!payload || typeof payload.meetingId !== 'string') return;
    dispatchHistory({
      type: 'summary',
      id: payload.meetingId,
      summary: typeof payload.summary === 'string' ? payload.summary : '',
    });
    void loadHistoryPage();
    showToast(translate('callDetect.summaryReady'));
  });
}

/**
 * Follows the end of every meeting ("state" becomes "stopped"), with or without a summary: the first page is read
 * again, one reading after the other, so the last one shows the meeting as its end left it.
 */
export function followMeetingEnds(): () => void {
  let reading: Promise<void> = Promise.resolve();
  return listenEvent<{ state?: unknown } | null>('state', (payload) => {
    if (payload?.state !== 'stopped') return;
    reading = reading.then(() => loadHistoryPage());
  });
}

export type SummaryBlock =
  | { kind: 'heading'; level: 1 | 2 | 3; text: string }
  | { kind: 'paragraph'; text: string }
  | { kind: 'list'; items: string[] };

/** Drops the emphasis and code markers of a text: **bold**, __bold__ and `code` keep only their words. */
function plainText(text: string): string {
  return text
    .replace(/\*\*(.*?)\*\*/g, '$1')
    .replace(/__(.*?)__/g, '$1')
    .replace(/`(.*?)`/g, '$1')
    .trim();
}

const headingLine = /^(#{1,3})\s+(.*\S)$/;
const itemLine = /^\s*(?:[-*•]|\d+[.)])\s+(.*\S)$/;

/** The blocks of a summary in its small Markdown subset: headings, bulleted or numbered lists, paragraphs. */
export function parseSummary(summary: string): SummaryBlock[] {
  const blocks: SummaryBlock[] = [];
  let paragraph: string[] | null = null;
  let list: string[] | null = null;
  const endParagraph = () => {
    if (paragraph) blocks.push({ kind: 'paragraph', text: paragraph.join(' ') });
    paragraph = null;
  };
  const endList = () => {
    if (list) blocks.push({ kind: 'list', items: list });
    list = null;
  };
  for (const raw of summary.split(/\r?\n/)) {
    const line = raw.trimEnd();
    if (line.trim() === '') {
      endParagraph();
      continue;
    }
    const heading = headingLine.exec(line.trim());
    const item = heading ? null : itemLine.exec(line);
    if (heading) {
      endParagraph();
      endList();
      blocks.push({ kind: 'heading', level: heading[1].length as 1 | 2 | 3, text: heading[2] });
    } else if (item) {
      endParagraph();
      (list ??= []).push(item[1]);
    } else {
      endList();
      (paragraph ??= []).push(line.trim());
    }
  }
  endParagraph();
  endList();
  const out: SummaryBlock[] = [];
  for (const block of blocks) {
    if (block.kind === 'list') {
      const items = block.items.map(plainText).filter((t) => t !== '');
      if (items.length) out.push({ kind: 'list', items });
    } else {
      const text = plainText(block.text);
      if (text) out.push({ ...block, text });
    }
  }
  return out;
}
