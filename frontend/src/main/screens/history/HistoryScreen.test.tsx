import { act, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { loadInShell, type FakePageApi } from '../../../test/fakePageApi';
import type { MeetingDetail } from './historyStore';

afterEach(() => {
  delete window.__ORVEK__;
  vi.restoreAllMocks();
});

const utterance = (id: number, channel: 'mic' | 'speaker', original: string, translation: string, speaker = '') => ({
  id,
  ord: id,
  channel,
  tStartMs: id * 65000,
  tEndMs: id * 65000 + 3000,
  original,
  translation,
  speaker,
  speakerName: '',
});

const meeting = (over: Partial<MeetingDetail> = {}): MeetingDetail => ({
  id: 'm1',
  startedAt: '2025-03-14T09:05:41+00:00',
  endedAt: '2025-03-14T09:23:46+00:00',
  durationSec: 1085,
  langs: { source: '', target: 'ru' },
  presetName: 'Investor call',
  summary: '# Outcome\n- term sheet on Friday',
  firstLine: 'Outcome',
  utterances: [
    utterance(1, 'speaker', 'What is the runway?', 'Какой запас?', 'S1'),
    utterance(2, 'mic', 'Twenty-two months.', 'Двадцать два месяца.'),
    utterance(3, 'speaker', 'Fine.', 'Хорошо.'),
    utterance(4, 'speaker', 'Agreed.', '', 'S1'),
  ],
  suggestions: [
    { id: 11, utteranceId: 1, textTarget: 'About two years.', textNative: 'Около двух лет.', accepted: false },
    { id: 12, utteranceId: 99, textTarget: 'Orphan answer', textNative: '', accepted: false },
    { id: 13, utteranceId: null, textTarget: 'Asked by hand', textNative: '', accepted: true },
  ],
  ...over,
});

const item = (m: MeetingDetail) => {
  const { utterances: _u, suggestions: _s, ...rest } = m;
  return rest;
};

/** The history screen in shell mode over one stored meeting (or the given answers). */
async function openHistory(record: MeetingDetail, answers: Record<string, (a: Record<string, unknown>) => unknown> = {}) {
  const { api, lib } = await loadInShell();
  const base: Record<string, (a: Record<string, unknown>) => unknown> = {
    history_list: () => [item(record)],
    history_get: () => record,
    history_export: (a) => `export ${String(a.format)}`,
  };
  for (const [k, v] of Object.entries({ ...base, ...answers })) api.answers.set(k, v);
  const { HistoryScreen } = await import('.');
  const { ToastStack } = await import('../../ToastStack');
  render(
    <>
      <HistoryScreen />
      <ToastStack />
    </>,
  );
  await screen.findByRole('heading', { name: /^Session · / });
  return { api, lib };
}

const calls = (api: FakePageApi, cmd: string) => api.calls.filter((c) => c.cmd === cmd).map((c) => c.args);

describe('meeting view', () => {
  it('renders summaries and spoken text as text, never as markup', async () => {
    const markup = '<img src=x onerror="window.__hit=1">';
    await openHistory(meeting({ summary: `## ${markup}\n${markup}`, utterances: [utterance(1, 'speaker', markup, markup)] }));
    const summary = screen.getByTestId('summary');
    expect(within(summary).getByRole('heading', { level: 4 })).toHaveTextContent(markup);
    expect(within(summary).getByText(markup, { selector: 'p' })).toBeInTheDocument();
    expect(screen.getAllByText(markup)).toHaveLength(4);
    expect(document.querySelector('img')).toBeNull();
  });

  it('shows the facts, speakers, answers under their lines and the hand-asked answer last', async () => {
    await openHistory(meeting());
    expect(screen.getByTestId('facts')).toHaveTextContent(
      'Duration: 18:05Languages: AUTO → RUContext: Investor call4 lines',
    );
    const rows = screen.getAllByTestId('utterance');
    expect(within(rows[0]).getByRole('button', { name: 'S1' })).toHaveAttribute('title', 'Click to name this voice');
    expect(within(rows[0]).getByText('1:05')).toBeInTheDocument();
    expect(within(rows[0]).getByTestId('answer-card')).toHaveTextContent('About two years.Около двух лет.');
    expect(within(rows[1]).getByText('You')).toBeInTheDocument();
    expect(within(rows[2]).getByText('Counterpart').tagName).not.toBe('BUTTON');
    const cards = screen.getAllByTestId('answer-card');
    expect(cards.map((c) => c.textContent)).toEqual([
      expect.stringContaining('About two years.'),
      expect.stringContaining('Asked by hand'),
    ]);
    expect(screen.queryByText('Orphan answer')).toBeNull();
  });

  it('names a voice with the trimmed answer and shows the name on every line of it', async () => {
    const user = userEvent.setup();
    let named = '';
    const { api } = await openHistory(meeting(), {
      history_name_speaker: (a) => ((named = String(a.name)), null),
      history_get: () => {
        const m = meeting();
        for (const u of m.utterances) if (u.speaker === 'S1') u.speakerName = named;
        return m;
      },
    });
    const prompt = vi.spyOn(window, 'prompt').mockReturnValueOnce(null).mockReturnValueOnce('  Maria ').mockReturnValueOnce('   ');
    await user.click(screen.getAllByRole('button', { name: 'S1' })[0]);
    expect(calls(api, 'history_name_speaker')).toEqual([]);
    await user.click(screen.getAllByRole('button', { name: 'S1' })[0]);
    expect(await screen.findAllByRole('button', { name: 'Maria' })).toHaveLength(2);
    expect(prompt).toHaveBeenLastCalledWith('Name for S1', '');
    await user.click(screen.getAllByRole('button', { name: 'Maria' })[1]);
    expect(prompt).toHaveBeenLastCalledWith('Name for S1', 'Maria');
    await screen.findAllByRole('button', { name: 'S1' });
    expect(calls(api, 'history_name_speaker')).toEqual([
      { meetingId: 'm1', speaker: 'S1', name: 'Maria' },
      { meetingId: 'm1', speaker: 'S1', name: '' },
    ]);
  });

  it('a refused mark of an answer is undone with the fixed text', async () => {
    const user = userEvent.setup();
    const { api } = await openHistory(meeting(), {
      history_set_accepted: () => {
        throw 'database is locked';
      },
    });
    const chip = screen.getAllByRole('button', { name: 'Mark whether you used this answer' })[0];
    expect(chip).toHaveTextContent('Mark as used');
    await user.click(chip);
    expect(await screen.findByText('Error: could not update the answer')).toBeInTheDocument();
    expect(chip).toHaveAttribute('aria-pressed', 'false');
    expect(calls(api, 'history_set_accepted')).toEqual([{ id: 11, accepted: true }]);
    expect(screen.getAllByRole('button', { name: 'Mark whether you used this answer' })[1]).toHaveTextContent('✓ used');
  });
});

describe('export', () => {
  it('asks the save dialog with the suggested name, writes to the chosen path and names the file written', async () => {
    const user = userEvent.setup();
    const { api } = await openHistory(meeting());
    const save = vi.spyOn(api.dialog, 'save').mockResolvedValueOnce('/home/ada/export-meeting.md').mockResolvedValueOnce(null);
    const write = vi.spyOn(api.fs, 'writeTextFile');
    await user.click(screen.getByRole('button', { name: 'Export .md' }));
    expect(await screen.findByText('Exported export-meeting.md')).toBeInTheDocument();
    expect(screen.queryByText(/orvek-2025-03-14-09-05/)).toBeNull();
    expect(save).toHaveBeenCalledWith({ defaultPath: 'orvek-2025-03-14-09-05.md', filters: [{ name: 'MD', extensions: ['md'] }] });
    expect(write).toHaveBeenCalledWith('/home/ada/export-meeting.md', 'export md');
    await user.click(screen.getByRole('checkbox', { name: 'With translation' }));
    await user.click(screen.getByRole('button', { name: 'Export .txt' }));
    expect(calls(api, 'history_export')).toEqual([
      { id: 'm1', format: 'md', translation: true },
      { id: 'm1', format: 'txt', translation: false },
    ]);
    expect(write).toHaveBeenCalledTimes(1);
    expect(screen.queryByText(/orvek-2025-03-14-09-05\.txt/)).toBeNull();
  });

  it('a meeting without translations offers no checkbox and exports without them', async () => {
    const user = userEvent.setup();
    const bare = meeting({ utterances: [utterance(1, 'mic', 'Hello.', '')], suggestions: [] });
    const { api } = await openHistory(bare);
    vi.spyOn(api.dialog, 'save').mockResolvedValue(null);
    expect(screen.queryByRole('checkbox')).toBeNull();
    await user.click(screen.getByRole('button', { name: 'Export .md' }));
    await vi.waitFor(() => expect(calls(api, 'history_export')).toEqual([{ id: 'm1', format: 'md', translation: false }]));
  });

  it.each([
    ['refused export', { history_export: () => { throw 'meeting not found'; } }, 'Error: meeting not found', false],
    ['failed write', {}, 'Error: Permission denied', true],
  ] as const)('a %s shows the error toast', async (_name, answers, text, dialogShown) => {
    const user = userEvent.setup();
    const { api } = await openHistory(meeting(), answers as never);
    const save = vi.spyOn(api.dialog, 'save').mockResolvedValue('/root/x.md');
    vi.spyOn(api.fs, 'writeTextFile').mockRejectedValue('Permission denied');
    await user.click(screen.getByRole('button', { name: 'Export .md' }));
    expect(await screen.findByText(text)).toBeInTheDocument();
    expect(save).toHaveBeenCalledTimes(dialogShown ? 1 : 0);
    expect(screen.queryByText(/^Exported/)).toBeNull();
  });

  it('without the command nothing is saved', async () => {
    const user = userEvent.setup();
    const { api } = await openHistory(meeting());
    api.answers.delete('history_export');
    const save = vi.spyOn(api.dialog, 'save');
    await user.click(screen.getByRole('button', { name: 'Export .md' }));
    await screen.findByText(/history_export is not available/);
    expect(save).not.toHaveBeenCalled();
  });
});

describe('list, search, delete and clear', () => {
  it('a hit opens its meeting; delete and clear ask first and tell when done', async () => {
    const user = userEvent.setup();
    const other = meeting({ id: 'm2', startedAt: '2025-03-13T08:00:00+00:00', presetName: '', firstLine: 'Hello there' });
    const stored = [meeting(), other];
    const { api } = await openHistory(meeting(), {
      history_list: () => stored.map(item),
      history_get: (a) => stored.find((m) => m.id === a.id) ?? null,
      history_search: () => [
        { meetingId: 'm2', startedAt: other.startedAt, utteranceId: 3, channel: 'mic', tStartMs: 4000, original: 'Fine budget', translation: 'Хороший бюджет' },
      ],
      history_delete: (a) => (stored.splice(stored.findIndex((m) => m.id === a.id), 1), null),
      history_clear: () => null,
    });
    const list = screen.getByRole('list', { name: 'History' });
    expect(within(list).getAllByRole('button')[1]).toHaveTextContent('18:05 · AUTO → RU · No contextHello there');
    await user.type(screen.getByRole('searchbox', { name: 'Search text' }), 'budget');
    const hitButton = await screen.findByRole('button', { name: /Fine budget/ });
    expect(hitButton).toHaveTextContent('0:04 · You');
    await user.click(hitButton);
    await vi.waitFor(() => expect(hitButton).toHaveAttribute('aria-current', 'true'));
    expect(calls(api, 'history_get').at(-1)).toEqual({ id: 'm2' });

    const confirm = vi.spyOn(window, 'confirm').mockReturnValueOnce(false).mockReturnValue(true);
    await user.click(screen.getByRole('button', { name: 'Delete' }));
    expect(calls(api, 'history_delete')).toEqual([]);
    await user.click(screen.getByRole('button', { name: 'Delete' }));
    expect(await screen.findByText('Meeting deleted')).toBeInTheDocument();
    expect(confirm).toHaveBeenCalledWith('Delete this meeting from local history?');
    expect(calls(api, 'history_delete')).toEqual([{ id: 'm2' }]);
    expect(screen.getByText('Nothing found.')).toBeInTheDocument();

    await user.click(screen.getByRole('button', { name: 'Clear all' }));
    expect(await screen.findByText('History cleared')).toBeInTheDocument();
    expect(confirm).toHaveBeenLastCalledWith('Delete the whole local history? This cannot be undone.');
    expect(screen.getByRole('searchbox')).toHaveValue('budget');
    expect(screen.queryByRole('button', { name: 'Clear all' })).toBeNull();
    expect(screen.getByText('Meetings you run with Orvek appear here, with their transcripts and answers.')).toBeInTheDocument();
  });

  it('opens on the meeting the navigation names', async () => {
    const { api } = await loadInShell();
    const older = meeting({ id: 'm9', startedAt: '2025-01-01T10:00:00+00:00' });
    api.answers.set('history_list', () => [item(meeting()), item(older)]);
    api.answers.set('history_get', (a) => (a.id === 'm9' ? older : meeting()));
    const nav = await import('../../nav');
    nav.navigate('history', 'm9');
    const { HistoryScreen } = await import('.');
    render(<HistoryScreen />);
    const list = await screen.findByRole('list', { name: 'History' });
    await vi.waitFor(() => expect(within(list).getAllByRole('button')[1]).toHaveAttribute('aria-current', 'true'));
    await act(() => Promise.resolve());
    expect(screen.getByRole('heading', { name: /^Session · / })).toHaveTextContent('2025');
    expect(calls(api, 'history_get')).toContainEqual({ id: 'm9' });
  });
});
