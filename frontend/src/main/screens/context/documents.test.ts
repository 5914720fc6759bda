import { afterEach, describe, expect, it, vi } from 'vitest';
import { loadInShell } from '../../../test/fakePageApi';
import { baseName, documentsReducer, initialDocuments, type DocumentsState, type PresetFile } from './documents';

afterEach(() => {
  delete window.__ORVEK__;
  vi.useRealTimers();
});

const file = (id: string, status: PresetFile['status'] = 'ready'): PresetFile => ({
  id,
  filename: `${id}.pdf`,
  mime: 'application/pdf',
  size: 1000,
  status,
});
const shown = (extra: Partial<DocumentsState> = {}): DocumentsState => ({
  ...initialDocuments,
  presetId: 'p1',
  files: [file('a'), file('b')],
  ...extra,
});

describe('documentsReducer', () => {
  it.each([
    ['opening the shown preset keeps its list', shown(), { type: 'open', presetId: 'p1' }, shown()],
    [
      'opening another preset starts empty and loading',
      shown({ error: 'x' }),
      { type: 'open', presetId: 'p2' },
      { ...initialDocuments, presetId: 'p2', loading: true },
    ],
    ['opening no preset loads nothing', shown(), { type: 'open', presetId: null }, initialDocuments],
    [
      'a list of the shown preset replaces the files and the error',
      shown({ loading: true, error: 'x' }),
      { type: 'loaded', presetId: 'p1', files: [file('c')] },
      shown({ files: [file('c')] }),
    ],
    ['a late list of another preset is dropped', shown(), { type: 'loaded', presetId: 'p2', files: [] }, shown()],
    [
      'starting an upload clears the error',
      shown({ error: 'x' }),
      { type: 'uploading', value: true },
      shown({ uploading: true }),
    ],
    [
      'an uploaded file replaces its entry',
      shown({ uploading: true }),
      { type: 'uploaded', presetId: 'p1', file: file('b', 'processing') },
      shown({ files: [file('a'), file('b', 'processing')] }),
    ],
    [
      'a new uploaded file is appended',
      shown({ uploading: true }),
      { type: 'uploaded', presetId: 'p1', file: file('c', 'processing') },
      shown({ files: [file('a'), file('b'), file('c', 'processing')] }),
    ],
    [
      'an upload answer for another preset is dropped',
      shown({ uploading: true }),
      { type: 'uploaded', presetId: 'p2', file: file('c') },
      shown({ uploading: true }),
    ],
    ['a removed file leaves', shown(), { type: 'removed', id: 'a' }, shown({ files: [file('b')] })],
    [
      'a failure ends loading and uploading',
      shown({ loading: true, uploading: true }),
      { type: 'error', message: 'quota exceeded' },
      shown({ error: 'quota exceeded' }),
    ],
  ] as const)('%s', (_name, state, action, want) => {
    expect(documentsReducer(state as DocumentsState, action as never)).toEqual(want);
  });

  it.each([
    ['/home/ada/deck.pdf', 'deck.pdf'],
    ['C:\\Users\\ada\\notes.md', 'notes.md'],
    ['plain.txt', 'plain.txt'],
  ])('baseName(%j) = %j', (path, name) => expect(baseName(path)).toBe(name));
});

describe('document calls', () => {
  it('reads the list every 2 s while a document is indexing, and stops with the screen', async () => {
    vi.useFakeTimers();
    const { api } = await loadInShell();
    const answers = [[file('a', 'processing')], [file('a', 'processing')], [file('a', 'ready')]];
    api.answers.set('files_list', () => answers.shift() ?? []);
    const docs = await import('./documents');
    docs.openDocuments('p1');
    const lists = () => api.calls.filter((c) => c.cmd === 'files_list');
    await vi.advanceTimersByTimeAsync(0);
    expect(lists()).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1999);
    expect(lists()).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(lists()).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(2000);
    expect(lists()).toHaveLength(3);
    expect(docs.documentsStore.get().files[0].status).toBe('ready');
    await vi.advanceTimersByTimeAsync(10000);
    expect(lists()).toHaveLength(3);
    expect(lists()[0].args).toEqual({ presetId: 'p1' });

    answers.push([file('a', 'processing')], [file('a', 'processing')]);
    const stop = docs.openDocuments('p2');
    await vi.advanceTimersByTimeAsync(0);
    stop();
    await vi.advanceTimersByTimeAsync(10000);
    expect(lists()).toHaveLength(4);
  });

  it('a refused list shows its text and goes on while the last list has a document indexing', async () => {
    vi.useFakeTimers();
    const { api } = await loadInShell();
    const answers: Array<() => unknown> = [
      () => [file('a', 'processing')],
      () => {
        throw 'service unavailable';
      },
      () => [file('a')],
    ];
    api.answers.set('files_list', () => answers.shift()!());
    const docs = await import('./documents');
    docs.openDocuments('p1');
    await vi.advanceTimersByTimeAsync(2000);
    expect(docs.documentsStore.get()).toMatchObject({ error: 'service unavailable', files: [file('a', 'processing')] });
    await vi.advanceTimersByTimeAsync(2000);
    expect(docs.documentsStore.get()).toMatchObject({ error: null, files: [file('a')] });
  });

  it('the file dialog offers the five document types; one path or a cancel become lists', async () => {
    const { api } = await loadInShell();
    const docs = await import('./documents');
    const open = vi
      .spyOn(api.dialog, 'open')
      .mockResolvedValueOnce(['/a.pdf', '/b.md'])
      .mockResolvedValueOnce('/c.csv' as never)
      .mockResolvedValueOnce(null);
    expect(await docs.pickDocuments()).toEqual(['/a.pdf', '/b.md']);
    expect(await docs.pickDocuments()).toEqual(['/c.csv']);
    expect(await docs.pickDocuments()).toEqual([]);
    expect(open).toHaveBeenCalledWith({
      multiple: true,
      filters: [{ name: 'Documents', extensions: ['pdf', 'docx', 'txt', 'md', 'csv'] }],
    });
  });

  it('follows drops that carry paths in the shell, nothing in a plain browser', async () => {
    const { api } = await loadInShell();
    let deliver: (paths: string[]) => void = () => undefined;
    const stopped = vi.fn();
    api.onDragDrop = (cb) => ((deliver = cb), stopped);
    const docs = await import('./documents');
    const seen: string[][] = [];
    const stop = docs.followDroppedFiles((paths) => seen.push(paths));
    deliver([]);
    deliver(['/home/ada/deck.pdf']);
    stop();
    deliver(['/late.pdf']);
    expect(seen).toEqual([['/home/ada/deck.pdf']]);
    expect(stopped).toHaveBeenCalled();

    delete window.__ORVEK__;
    vi.resetModules();
    const browser = await import('./documents');
    expect(await browser.pickDocuments()).toBeUndefined();
    expect(() => browser.followDroppedFiles(() => undefined)()).not.toThrow();
  });
});
