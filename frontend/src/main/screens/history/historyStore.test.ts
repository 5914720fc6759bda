import { afterEach, describe, expect, it, vi } from 'vitest';
import { loadInShell } from '../../../test/fakePageApi';
import {
  exportFileName,
  historyReducer,
  initialHistory,
  parseSummary,
  summaryFirstLine,
  type HistoryState,
  type MeetingDetail,
  type MeetingItem,
  type SearchHit,
} from './historyStore';

afterEach(() => {
  delete window.__ORVEK__;
  vi.useRealTimers();
});

const item = (n: number, extra: Partial<MeetingItem> = {}): MeetingItem => ({
  id: `m${n}`,
  startedAt: new Date(Date.UTC(2025, 2, 14, 9, 0) - n * 60000).toISOString().replace('Z', '+00:00'),
  endedAt: null,
  durationSec: 60,
  langs: { source: 'en', target: 'ru' },
  presetName: '',
  summary: '',
  firstLine: `line ${n}`,
  ...extra,
});
const items = (from: number, count: number) => Array.from({ length: count }, (_, i) => item(from + i));
const detail = (n: number): MeetingDetail => ({
  ...item(n),
  utterances: [],
  suggestions: [
    { id: 7, utteranceId: null, textTarget: 'a', textNative: '', accepted: false },
    { id: 8, utteranceId: null, textTarget: 'b', textNative: '', accepted: true },
  ],
});
const hit = (meetingId: string, utteranceId: number): SearchHit => ({
  meetingId,
  startedAt: '2025-03-14T09:00:00+00:00',
  utteranceId,
  channel: 'speaker',
  tStartMs: 0,
  original: 'budget',
  translation: '',
});

describe('historyReducer', () => {
  const listed = (ids: number[], extra: Partial<HistoryState> = {}): HistoryState => ({
    ...initialHistory,
    list: ids.map((n) => item(n)),
    ...extra,
  });

  it.each([
    {
      name: 'a first page selects the first meeting and asks for its record',
      state: initialHistory,
      action: { type: 'listLoaded', items: items(1, 3), append: false },
      expect: { selectedId: 'm1', recordLoading: true, hasMore: false, listLoading: false },
    },
    {
      name: 'a full page offers more',
      state: initialHistory,
      action: { type: 'listLoaded', items: items(1, 50), append: false },
      expect: { hasMore: true },
    },
    {
      name: 'a first page keeps a selection that is in it, with its record',
      state: listed([1, 2], { selectedId: 'm2', record: detail(2) }),
      action: { type: 'listLoaded', items: items(1, 3), append: false },
      expect: { selectedId: 'm2', record: detail(2), recordLoading: false },
    },
    {
      name: 'a first page without the selected older meeting moves to the newest',
      state: listed([], { selectedId: 'm70', record: detail(70) }),
      action: { type: 'listLoaded', items: items(1, 50), append: false },
      expect: { selectedId: 'm1', record: null, recordLoading: true },
    },
    {
      name: 'an empty first page selects nothing and loads nothing',
      state: listed([1], { selectedId: 'm1', record: detail(1) }),
      action: { type: 'listLoaded', items: [], append: false },
      expect: { selectedId: null, record: null, recordLoading: false, list: [] },
    },
    {
      name: 'selecting the selected meeting changes nothing',
      state: listed([1], { selectedId: 'm1', record: detail(1) }),
      action: { type: 'select', id: 'm1' },
      expect: { record: detail(1), recordLoading: false },
    },
    {
      name: 'a late record of another meeting is dropped',
      state: listed([1, 2], { selectedId: 'm2', recordLoading: true }),
      action: { type: 'recordLoaded', id: 'm1', record: detail(1) },
      expect: { record: null, recordLoading: true },
    },
    {
      name: 'a blank query clears the hits at once',
      state: listed([], { query: 'bud', hits: [hit('m1', 1)], searching: true }),
      action: { type: 'query', q: '   ' },
      expect: { query: '   ', hits: null, searching: false },
    },
    {
      name: 'a new query keeps the old hits until its result',
      state: listed([], { query: 'bud', hits: [hit('m1', 1)] }),
      action: { type: 'query', q: 'budget' },
      expect: { hits: [hit('m1', 1)], searching: true },
    },
    {
      name: 'a search result for an earlier query is dropped',
      state: listed([], { query: 'budget', searching: true }),
      action: { type: 'searchLoaded', q: 'bud', hits: [hit('m1', 1)] },
      expect: { hits: null, searching: true },
    },
    {
      name: 'deleting the selected meeting selects the next, its hits go',
      state: listed([1, 2, 3], { selectedId: 'm1', record: detail(1), hits: [hit('m1', 1), hit('m2', 2)] }),
      action: { type: 'deleted', id: 'm1' },
      expect: { selectedId: 'm2', record: null, recordLoading: true, hits: [hit('m2', 2)] },
    },
    {
      name: 'deleting another meeting keeps the selection',
      state: listed([1, 2, 3], { selectedId: 'm1', record: detail(1) }),
      action: { type: 'deleted', id: 'm3' },
      expect: { selectedId: 'm1', record: detail(1), list: [item(1), item(2)] },
    },
    {
      name: 'clearing keeps only the search text',
      state: listed([1], { selectedId: 'm1', record: detail(1), query: 'x', hits: [hit('m1', 1)], hasMore: true }),
      action: { type: 'cleared' },
      expect: { ...initialHistory, query: 'x' },
    },
    {
      name: 'a failure ends every loading mark',
      state: listed([], { listLoading: true, recordLoading: true, searching: true }),
      action: { type: 'error' },
      expect: { listLoading: false, recordLoading: false, searching: false },
    },
  ] as const)('$name', ({ state, action, expect: want }) => {
    expect(historyReducer(state as HistoryState, action as never)).toMatchObject(want);
  });

  it('an appended page follows the list', () => {
    const state = historyReducer(listed([1, 2], { selectedId: 'm1' }), {
      type: 'listLoaded',
      items: items(3, 12),
      append: true,
    });
    expect(state.list.map((m) => m.id)).toEqual(items(1, 14).map((m) => m.id));
    expect(state.hasMore).toBe(false);
    expect(state.selectedId).toBe('m1');
  });

  it('a summary gives the list and the record a first line, unless it has no text', () => {
    const state = listed([1, 2], { selectedId: 'm1', record: detail(1) });
    const next = historyReducer(state, { type: 'summary', id: 'm1', summary: '\n## Key points\n- budget' });
    expect(next.list[0]).toMatchObject({ summary: '\n## Key points\n- budget', firstLine: 'Key points' });
    expect(next.record).toMatchObject({ firstLine: 'Key points' });
    expect(next.list[1]).toBe(state.list[1]);
    const blank = historyReducer(state, { type: 'summary', id: 'm1', summary: ' \n\n  ' });
    expect(blank.list[0].firstLine).toBe('line 1');
  });

  it('marks one suggestion of the shown record', () => {
    const next = historyReducer(listed([1], { selectedId: 'm1', record: detail(1) }), {
      type: 'accepted',
      suggestionId: 7,
      accepted: true,
    });
    expect(next.record!.suggestions.map((s) => s.accepted)).toEqual([true, true]);
  });
});

describe('summary texts', () => {
  it.each([
    ['\n## Key points\nmore', 'Key points'],
    ['  - * item', 'item'],
    ['#hash', 'hash'],
    ['\n \n', ''],
  ])('summaryFirstLine(%j) = %j', (summary, first) => {
    expect(summaryFirstLine(summary)).toBe(first);
  });

  it('parses headings, one list of three items and a paragraph without markers', () => {
    const summary = ['# Outcome', '- budget approved', '* hire two', '3) ship in May', '', 'It was a **good** call.'].join(
      '\r\n',
    );
    expect(parseSummary(summary)).toEqual([
      { kind: 'heading', level: 1, text: 'Outcome' },
      { kind: 'list', items: ['budget approved', 'hire two', 'ship in May'] },
      { kind: 'paragraph', text: 'It was a good call.' },
    ]);
  });

  it.each([
    ['#### Deep', [{ kind: 'paragraph', text: '#### Deep' }]],
    ['### Three\n• dot', [{ kind: 'heading', level: 3, text: 'Three' }, { kind: 'list', items: ['dot'] }]],
    ['one\ntwo  \n\nthree', [{ kind: 'paragraph', text: 'one two' }, { kind: 'paragraph', text: 'three' }]],
    ['- a\ntext\n- b', [{ kind: 'list', items: ['a'] }, { kind: 'paragraph', text: 'text' }, { kind: 'list', items: ['b'] }]],
    ['__under__ and `code`', [{ kind: 'paragraph', text: 'under and code' }]],
    ['## ****\n- ``', []],
    ['<img src=x onerror=alert(1)>', [{ kind: 'paragraph', text: '<img src=x onerror=alert(1)>' }]],
  ])('parseSummary(%j)', (summary, blocks) => {
    expect(parseSummary(summary)).toEqual(blocks);
  });
});

describe('exportFileName', () => {
  it.each([
    ['2025-03-14T09:05:41+00:00', 'md', 'orvek-2025-03-14-09-05.md'],
    ['2025-03-14T11:05:00+02:00', 'txt', 'orvek-2025-03-14-09-05.txt'],
    ['not a time', 'md', 'orvek-meeting.md'],
    ['', 'txt', 'orvek-meeting.txt'],
  ])('%j as %s gives %s', (startedAt, ext, name) => {
    expect(exportFileName(startedAt, ext)).toBe(name);
  });
});

/** The store module in shell mode over a recording page API. */
async function shellStore(answers: Record<string, (a: Record<string, unknown>) => unknown>) {
  const { api } = await loadInShell();
  for (const [k, v] of Object.entries(answers)) api.answers.set(k, v);
  const store = await import('./historyStore');
  const calls = (cmd: string) => api.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  return { api, store, calls };
}

describe('history calls', () => {
  it('pages with the cursor of the last listed meeting and loads the selected record once', async () => {
    const pages = [items(1, 50), items(51, 12)];
    const { store, calls } = await shellStore({
      history_list: () => pages.shift(),
      history_get: (a) => detail(Number(String(a.id).slice(1))),
    });
    await store.loadHistoryPage();
    expect(store.historyStore.get()).toMatchObject({ hasMore: true, selectedId: 'm1', record: detail(1) });
    await store.loadHistoryPage(true);
    expect(calls('history_list')).toEqual([{ limit: 50 }, { limit: 50, cursor: item(50).startedAt }]);
    expect(calls('history_get')).toEqual([{ id: 'm1' }]);
    expect(store.historyStore.get()).toMatchObject({ hasMore: false });
    expect(store.historyStore.get().list).toHaveLength(62);
  });

  it('a refused list only ends the loading mark', async () => {
    const { store } = await shellStore({
      history_list: () => {
        throw 'database is locked';
      },
    });
    await store.loadHistoryPage();
    expect(store.historyStore.get()).toEqual(store.initialHistory);
  });

  it('searches once for the last text typed within 250 ms, trimmed; erasing sends nothing', async () => {
    vi.useFakeTimers();
    const { store, calls } = await shellStore({ history_search: () => [hit('m1', 1)] });
    for (const q of ['bud', 'budg', 'budget ']) {
      store.searchHistory(q);
      await vi.advanceTimersByTimeAsync(100);
    }
    expect(calls('history_search')).toEqual([]);
    await vi.advanceTimersByTimeAsync(150);
    expect(calls('history_search')).toEqual([{ q: 'budget' }]);
    expect(store.historyStore.get()).toMatchObject({ query: 'budget ', hits: [hit('m1', 1)], searching: false });
    store.searchHistory('x');
    store.searchHistory('');
    await vi.advanceTimersByTimeAsync(1000);
    expect(calls('history_search')).toHaveLength(1);
    expect(store.historyStore.get()).toMatchObject({ query: '', hits: null, searching: false });
  });

  it('deleting the selected meeting loads the record of the next', async () => {
    const { store, calls } = await shellStore({
      history_list: () => items(1, 3),
      history_get: (a) => detail(Number(String(a.id).slice(1))),
      history_delete: () => null,
    });
    await store.loadHistoryPage();
    await store.deleteMeeting('m1');
    expect(calls('history_get')).toEqual([{ id: 'm1' }, { id: 'm2' }]);
    expect(store.historyStore.get()).toMatchObject({ selectedId: 'm2', record: detail(2) });
    await store.deleteMeeting('m3');
    expect(calls('history_get')).toHaveLength(2);
  });

  it('a refused mark is undone and passed on', async () => {
    const { store, calls } = await shellStore({
      history_list: () => [item(1)],
      history_get: () => detail(1),
      history_set_accepted: () => {
        throw 'disk I/O error';
      },
    });
    await store.loadHistoryPage();
    const marking = store.setSuggestionUsed(7, true);
    expect(store.historyStore.get().record!.suggestions[0].accepted).toBe(true);
    await expect(marking).rejects.toBe('disk I/O error');
    expect(store.historyStore.get().record!.suggestions[0].accepted).toBe(false);
    expect(calls('history_set_accepted')).toEqual([{ id: 7, accepted: true }]);
  });

  it('a summary event updates the meeting, reloads the first page and tells the user', async () => {
    const { api, store, calls } = await shellStore({ history_list: () => [item(1)], history_get: () => detail(1) });
    const lib = await import('../../../lib');
    await store.loadHistoryPage();
    const stop = store.followSummaries();
    await Promise.resolve();
    api.dispatch('summary', { meetingId: 'm1', summary: '# Done' });
    expect(store.historyStore.get().record!.summary).toBe('# Done');
    expect(lib.toastStore.get().map((t) => t.text)).toEqual(['Summary is ready in History.']);
    await vi.waitFor(() => expect(calls('history_list')).toHaveLength(2));
    stop();
    expect(api.listenerCount('summary')).toBe(0);
  });
});

describe('saveTextFile', () => {
  it('writes only to the path the save dialog chose; a cancelled dialog writes nothing', async () => {
    const { api, store } = await shellStore({});
    const chosen: Array<string | null> = ['/home/ada/Documents/notes.md', null];
    const save = vi.spyOn(api.dialog, 'save').mockImplementation(() => Promise.resolve(chosen.shift() ?? null));
    const write = vi.spyOn(api.fs, 'writeTextFile');
    await expect(store.saveTextFile('orvek-2025-03-14-09-05.md', '# text')).resolves.toBe('notes.md');
    expect(save).toHaveBeenCalledWith({
      defaultPath: 'orvek-2025-03-14-09-05.md',
      filters: [{ name: 'MD', extensions: ['md'] }],
    });
    expect(write).toHaveBeenCalledWith('/home/ada/Documents/notes.md', '# text');
    await expect(store.saveTextFile('notes', 'x')).resolves.toBeNull();
    expect(save).toHaveBeenLastCalledWith({ defaultPath: 'notes', filters: [{ name: 'TXT', extensions: ['txt'] }] });
    expect(write).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['a.md', 'text/markdown;charset=utf-8'],
    ['a.json', 'application/json;charset=utf-8'],
    ['a.TXT', 'text/plain;charset=utf-8'],
  ])('in a plain browser %s becomes a download of %s', async (name, type) => {
    vi.useFakeTimers();
    delete window.__ORVEK__;
    vi.resetModules();
    const store = await import('./historyStore');
    const blobs: Blob[] = [];
    URL.createObjectURL = vi.fn((b: Blob) => (blobs.push(b), 'blob:x'));
    URL.revokeObjectURL = vi.fn();
    const click = vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function (this: HTMLAnchorElement) {
      expect(this.download).toBe(name);
    });
    await expect(store.saveTextFile(name, 'body')).resolves.toBe(name);
    expect(click).toHaveBeenCalledTimes(1);
    expect(blobs[0].type).toBe(type);
    expect(URL.revokeObjectURL).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1000);
    expect(URL.revokeObjectURL).toHaveBeenCalledWith('blob:x');
    click.mockRestore();
  });
});
