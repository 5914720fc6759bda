import { act, fireEvent, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { translate } from '../../../i18n';
import type { Preset } from '../../../lib/coreTypes';
import { loadInBrowser, loadInShell, type FakePageApi } from '../../../test/fakePageApi';
import { hasUnsavedChanges, presetFromTemplate, presetTemplates } from './presetForm';

afterEach(() => {
  delete window.__ORVEK__;
  vi.restoreAllMocks();
  vi.useRealTimers();
});

const preset = (over: Partial<Preset> = {}): Preset => ({
  id: 'p1',
  name: 'Board review',
  goal: 'Agree the budget.',
  role: 'CFO',
  about: '',
  style: 'formal',
  counterpartLang: 'de',
  glossary: [{ term: 'capex', translation: 'capital expenditure' }],
  instructions: '',
  updatedAt: '2025-03-01T10:00:00.000Z',
  ...over,
});

describe('templates and changes', () => {
  it.each([
    ['investor', 'Investor call', 'short', 'Founder / CEO', 2],
    ['sales', 'Sales demo', 'friendly', 'Account executive', 0],
    ['interview', 'Candidate interview', 'formal', 'Hiring manager', 0],
    ['bank', 'Bank / government', 'formal', 'Customer', 0],
    ['supplier', 'Supplier negotiation', 'short', 'Procurement lead', 0],
    ['blank', 'New preset', 'short', '', 0],
  ] as const)('%s gives "%s", %s, role %j, %i glossary entries', (template, name, style, role, terms) => {
    const now = new Date('2025-03-14T09:05:00Z');
    const p = presetFromTemplate(template, translate, now);
    expect(p).toMatchObject({ id: '', name, style, role, about: '', counterpartLang: '', instructions: '' });
    expect(p.glossary).toHaveLength(terms);
    expect(p.updatedAt).toBe('2025-03-14T09:05:00.000Z');
    expect(presetTemplates).toContain(template);
  });

  it.each([
    ['no stored preset', preset(), undefined, true],
    ['the same record', preset(), preset(), false],
    ['an edited goal', preset({ goal: 'x' }), preset(), true],
    ['an added empty term', preset({ glossary: [...preset().glossary, { term: '', translation: '' }] }), preset(), true],
  ] as const)('unsaved with %s: %s', (_name, working, stored, unsaved) => {
    expect(hasUnsavedChanges(working, stored)).toBe(unsaved);
  });
});

type Answers = Record<string, (a: Record<string, unknown>) => unknown>;

/** The context screen in shell mode with the stored presets and the navigation parameter. */
async function openContext(list: Preset[], param?: string, answers: Answers = {}) {
  const { api } = await loadInShell();
  const base: Answers = {
    presets_list: () => list,
    presets_save: (a) => ({ ...(a.preset as Preset), id: (a.preset as Preset).id || 'p-new' }),
    presets_delete: () => null,
    files_list: () => [],
  };
  for (const [k, v] of Object.entries({ ...base, ...answers })) api.answers.set(k, v);
  const main = await renderContextScreen(param);
  return { api, main };
}

/** Loads the presets, opens the context screen (with `param`) and renders it with the toasts. */
async function renderContextScreen(param?: string) {
  const main = { ...(await import('../../presets')), ...(await import('../../nav')) };
  await main.loadPresets();
  main.navigate('context', param);
  const { ContextScreen } = await import('.');
  const { ToastStack } = await import('../../ToastStack');
  render(
    <>
      <ContextScreen />
      <ToastStack />
    </>,
  );
  return main;
}

const calls = (api: FakePageApi, cmd: string) => api.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
const saveButton = () => screen.getByRole('button', { name: 'Save' });

describe('preset editing', () => {
  it('"new" shows the templates; the investor template is an unsaved preset without documents', async () => {
    const user = userEvent.setup();
    const { api } = await openContext([preset()], 'new');
    expect(screen.getByText('Start from a template')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Board review' })).not.toHaveAttribute('aria-current');
    await user.click(screen.getByRole('button', { name: /^Investor call/ }));
    expect(screen.getByRole('heading', { name: 'Investor call' })).toBeInTheDocument();
    expect(screen.getByText('Unsaved changes')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Short' })).toHaveAttribute('aria-pressed', 'true');
    const terms = screen.getAllByRole('textbox', { name: 'Term' }).map((i) => (i as HTMLInputElement).value);
    expect(terms).toEqual(['burn', 'runway']);
    expect(screen.getByText('Save the preset first, then add documents.')).toBeInTheDocument();
    expect(screen.queryByRole('button', { name: 'Delete' })).toBeNull();
    expect(calls(api, 'files_list')).toEqual([]);
  });

  it('cuts a goal at 500, keeps save off for a blank name, and the chip follows the edits', async () => {
    const user = userEvent.setup();
    await openContext([preset()]);
    expect(screen.getByRole('button', { name: 'Board review' })).toHaveAttribute('aria-current', 'true');
    expect(screen.queryByText('Unsaved changes')).toBeNull();
    expect(saveButton()).toBeDisabled();

    const goal = screen.getByLabelText('Meeting goal');
    fireEvent.change(goal, { target: { value: 'g'.repeat(600) } });
    expect(goal).toHaveValue('g'.repeat(500));
    expect(screen.getByText('500 / 500')).toBeInTheDocument();
    fireEvent.change(goal, { target: { value: 'Agree the budget.' } });
    expect(screen.queryByText('Unsaved changes')).toBeNull();
    expect(saveButton()).toBeDisabled();

    const name = screen.getByLabelText('Name');
    await user.clear(name);
    await user.type(name, '   ');
    expect(screen.getByText('Unsaved changes')).toBeInTheDocument();
    expect(saveButton()).toBeDisabled();
    expect(screen.getByRole('heading', { level: 1 })).toHaveTextContent('');
    await user.clear(name);
    await user.type(name, 'Board review');
    expect(screen.queryByText('Unsaved changes')).toBeNull();
  });

  it('glossary rows: added empty rows stay and are saved, a row is removed by its ×', async () => {
    const user = userEvent.setup();
    const { api, main } = await openContext([preset()]);
    await user.click(screen.getByRole('button', { name: '+ Add term' }));
    await user.click(screen.getByRole('button', { name: '+ Add term' }));
    const translations = screen.getAllByRole('textbox', { name: 'Translation / explanation' });
    await user.type(translations[1], 'a note');
    await user.click(screen.getAllByRole('button', { name: 'Remove term' })[0]);
    expect(screen.getAllByTestId('glossary-row')).toHaveLength(2);
    await user.click(screen.getByRole('button', { name: 'Formal' }));
    await user.click(screen.getByRole('button', { name: 'Detailed' }));
    await user.selectOptions(screen.getByLabelText('Counterpart language'), '');
    await user.click(saveButton());
    expect(await screen.findByText('Preset saved')).toBeInTheDocument();
    const sent = calls(api, 'presets_save')[0]!.preset as Preset;
    expect(sent.glossary).toEqual([
      { term: '', translation: 'a note' },
      { term: '', translation: '' },
    ]);
    expect(sent).toMatchObject({ id: 'p1', style: 'detailed', counterpartLang: '' });
    expect(sent.updatedAt).not.toBe(preset().updatedAt);
    expect(main.presetsStore.get().list).toEqual([sent]);
    expect(screen.queryByText('Unsaved changes')).toBeNull();
    expect(saveButton()).toBeDisabled();
  });

  it('a first save selects the id the service gave and offers documents; a refused save keeps the edits', async () => {
    const user = userEvent.setup();
    let refuse = true;
    const { api } = await openContext([], undefined, {
      presets_save: (a) => {
        if (refuse) throw 'name already taken';
        return { ...(a.preset as Preset), id: 'p-new' };
      },
    });
    expect(screen.getByText('Pick a preset on the left or create a new one.')).toBeInTheDocument();
    await user.click(screen.getByRole('button', { name: /^Blank/ }));
    expect(screen.getByLabelText('Name')).toHaveValue('New preset');
    await user.type(screen.getByLabelText('My role'), 'Analyst');
    await user.click(saveButton());
    expect(await screen.findByText('Error: name already taken')).toBeInTheDocument();
    expect(screen.getByLabelText('My role')).toHaveValue('Analyst');
    refuse = false;
    await user.click(saveButton());
    expect(await screen.findByRole('button', { name: 'New preset' })).toHaveAttribute('aria-current', 'true');
    expect(screen.getByText('Up to 10 files (pdf, docx, txt, md, csv). The AI quotes them when answering.')).toBeInTheDocument();
    await vi.waitFor(() => expect(calls(api, 'files_list')).toEqual([{ presetId: 'p-new' }]));
    expect(screen.getByLabelText('My role')).toHaveValue('Analyst');
  });

  it('switching presets drops edits; delete asks and ends on the empty chooser', async () => {
    const user = userEvent.setup();
    const { api } = await openContext([preset(), preset({ id: 'p2', name: 'Weekly sync' })], 'p2', {
      presets_delete: (a) => {
        if (a.id === 'p1') throw 'not found';
        return null;
      },
    });
    expect(screen.getByLabelText('Name')).toHaveValue('Weekly sync');
    await user.type(screen.getByLabelText('My role'), ' and more');
    await user.click(screen.getByRole('button', { name: 'Board review' }));
    await user.click(screen.getByRole('button', { name: 'Weekly sync' }));
    expect(screen.getByLabelText('My role')).toHaveValue('CFO');

    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(true);
    await user.click(screen.getByRole('button', { name: 'Delete' }));
    expect(await screen.findByText('Preset deleted')).toBeInTheDocument();
    expect(confirm).toHaveBeenCalledWith('Delete this preset?');
    expect(screen.getByText('Pick a preset on the left or create a new one.')).toBeInTheDocument();
    expect(screen.queryByRole('button', { name: 'Weekly sync' })).toBeNull();

    await user.click(screen.getByRole('button', { name: 'Board review' }));
    await user.click(screen.getByRole('button', { name: 'Delete' }));
    expect(calls(api, 'presets_delete')).toEqual([{ id: 'p2' }, { id: 'p1' }]);
    expect(screen.getByLabelText('Name')).toHaveValue('Board review');
    expect(screen.queryByText(/Error/)).toBeNull();
  });
});

const doc = (id: string, status = 'ready', extra: object = {}) => ({
  id,
  filename: `${id}.pdf`,
  mime: 'application/pdf',
  size: 1536,
  status,
  ...extra,
});

describe('documents panel', () => {
  it('shows sizes, statuses and a failure reason; a refused removal keeps the row', async () => {
    const user = userEvent.setup();
    const { api } = await openContext([preset()], undefined, {
      files_list: () => [doc('deck'), doc('scan', 'failed', { reason: 'No text layer' }), doc('notes', 'ready', { size: 1023 })],
      files_delete: (a) => {
        if (a.fileId === 'deck') throw 'busy';
        return null;
      },
    });
    const rows = await screen.findAllByTestId('document');
    expect(rows.map((r) => r.textContent)).toEqual([
      'deck.pdf2 KBReady×',
      'scan.pdf2 KB · No text layerFailed×',
      'notes.pdf1023 BReady×',
    ]);
    await user.click(within(rows[0]).getByRole('button', { name: 'Remove file' }));
    await user.click(within(rows[2]).getByRole('button', { name: 'Remove file' }));
    expect(screen.getAllByTestId('document')).toHaveLength(2);
    expect(calls(api, 'files_delete')).toEqual([
      { presetId: 'p1', fileId: 'deck' },
      { presetId: 'p1', fileId: 'notes' },
    ]);
  });

  it('uploads dropped files while there is room, each with its toast', async () => {
    let deliver: (paths: string[]) => void = () => undefined;
    const listed = Array.from({ length: 8 }, (_, i) => doc(`d${i}`));
    const { api } = await loadInShell();
    api.onDragDrop = (cb) => ((deliver = cb), () => undefined);
    await openContextWith(api, {
      files_list: () => listed,
      files_upload: (a) => doc(String(a.path).split('/').pop()!.replace('.pdf', ''), 'processing'),
    });
    await screen.findAllByTestId('document');
    act(() => deliver(['/in/one.pdf', '/in/two.pdf', '/in/three.pdf', '/in/four.pdf', '/in/five.pdf']));
    expect(await screen.findByText('two.pdf uploaded — indexing')).toBeInTheDocument();
    expect(screen.getByText('one.pdf uploaded — indexing')).toBeInTheDocument();
    expect(calls(api, 'files_upload')).toEqual([
      { presetId: 'p1', path: '/in/one.pdf' },
      { presetId: 'p1', path: '/in/two.pdf' },
    ]);
    expect(screen.getByText('Limit reached — 10 files per preset. Remove one to add another.')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Choose files…' })).toBeDisabled();
  });

  it('the second of three chosen files fails: one toast, the error, the third not tried', async () => {
    const user = userEvent.setup();
    const { api } = await loadInShell();
    vi.spyOn(api.dialog, 'open').mockResolvedValue(['/a.pdf', '/b.pdf', '/c.pdf']);
    await openContextWith(api, {
      files_upload: (a) => {
        if (a.path === '/b.pdf') throw 'file too large';
        return doc('a', 'processing');
      },
    });
    await user.click(await screen.findByRole('button', { name: 'Choose files…' }));
    expect(await screen.findByText('Error: file too large')).toBeInTheDocument();
    expect(screen.getByText('a.pdf uploaded — indexing')).toBeInTheDocument();
    expect(screen.getByRole('alert')).toHaveTextContent('file too large');
    expect(calls(api, 'files_upload').map((c) => c!.path)).toEqual(['/a.pdf', '/b.pdf']);
    expect(within(screen.getByTestId('document')).getByText('Indexing…')).toBeInTheDocument();
  });

  it('a plain browser without a file dialog says so', async () => {
    const user = userEvent.setup();
    await loadInBrowser();
    localStorage.setItem('orvek.mock.presets', JSON.stringify([preset()]));
    await renderContextScreen();
    await user.click(await screen.findByRole('button', { name: 'Choose files…' }));
    expect(await screen.findByText('The file dialog is not available here.')).toBeInTheDocument();
    localStorage.clear();
  });
});

/** Like openContext, over a page API the test prepared (one preset "p1"). */
async function openContextWith(api: FakePageApi, answers: Answers) {
  const base: Answers = { presets_list: () => [preset()], files_list: () => [], files_upload: () => null };
  for (const [k, v] of Object.entries({ ...base, ...answers })) api.answers.set(k, v);
  await renderContextScreen();
}
