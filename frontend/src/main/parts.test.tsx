import { act, fireEvent, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { translate } from '../i18n';
import type { Me, Preset } from '../lib/coreTypes';
import { loadInShell } from '../test/fakePageApi';
import { formatBytes, formatClock } from '../lib/format';
import { isUnlimited, minutesLeftLabel, minutesUsedLabel, planLabel } from './accountLabels';
import { languageOptions } from './languages';

afterEach(() => {
  delete window.__ORVEK__;
});

const preset = (id: string, name: string): Preset => ({
  id,
  name,
  goal: '',
  role: '',
  about: '',
  style: 'short',
  counterpartLang: '',
  glossary: [],
  instructions: '',
  updatedAt: '2026-01-01T00:00:00Z',
});

describe('navigation', () => {
  it('navigate without a param clears it', async () => {
    const { main } = await loadInShell();
    expect(main.navStore.get()).toEqual({ screen: 'home' });
    main.navigate('history', 'm1');
    main.navigate('history');
    expect(main.navStore.get()).toEqual({ screen: 'history' });
  });
});

describe('presets', () => {
  it('load, replace in place, append the sent preset on an empty answer, delete', async () => {
    const { api, main } = await loadInShell();
    api.answers.set('presets_list', () => [preset('a', 'A'), preset('b', 'B')]);
    await main.loadPresets();
    api.answers.set('presets_save', (a) => ({ ...(a.preset as Preset), name: 'A2' }));
    await main.savePreset(preset('a', 'A*'));
    api.answers.set('presets_save', () => null);
    const stored = await main.savePreset(preset('', 'New'));
    expect(stored.id).toBe('');
    expect(main.presetsStore.get().list.map((p) => [p.id, p.name])).toEqual([
      ['a', 'A2'],
      ['b', 'B'],
      ['', 'New'],
    ]);
    api.answers.set('presets_delete', () => null);
    await main.deletePreset('b');
    expect(main.presetsStore.get().list.map((p) => p.id)).toEqual(['a', '']);
  });

  it('refusals leave the store untouched', async () => {
    const { api, main } = await loadInShell();
    api.answers.set('presets_list', () => {
      throw 'http 500';
    });
    await expect(main.loadPresets()).rejects.toBe('http 500');
    expect(main.presetsStore.get()).toEqual({ list: [], loaded: false });
    api.answers.set('presets_save', () => {
      throw 'name taken';
    });
    await expect(main.savePreset(preset('x', 'X'))).rejects.toBe('name taken');
    expect(main.presetsStore.get().list).toEqual([]);
  });
});

describe('labels and formatters', () => {
  const me = (plan: string, minutesLimit: number): Me => ({ email: '', plan, minutesUsed: 12, minutesLimit, periodEnd: null });

  it('language options: 30 codes, 31 with the auto option first', () => {
    expect(languageOptions(translate)).toHaveLength(30);
    const withAuto = languageOptions(translate, true);
    expect(withAuto).toHaveLength(31);
    expect(withAuto[0]).toEqual({ value: '', label: 'Auto-detect' });
    expect(withAuto.find((o) => o.value === 'de')!.label).toBe('German · DE');
  });

  it.each([
    ['pro', 'Pro'],
    ['pro_byok', 'Pro · your key'],
    ['unlimited', 'Unlimited'],
    ['team', 'Free'],
  ])('plan %s → %s', (plan, text) => expect(planLabel(translate, plan)).toBe(text));

  it('unlimited by plan or by a limit of at least 100000', () => {
    expect(isUnlimited(me('pro', 100000))).toBe(true);
    expect(isUnlimited(me('pro', 99999))).toBe(false);
    expect(isUnlimited(me('unlimited', 0))).toBe(true);
    expect(minutesLeftLabel(translate, 5, me('unlimited', 0))).toBeUndefined();
    expect(minutesLeftLabel(translate, 5, null)).toBe('5 min');
    expect(minutesUsedLabel(translate, me('free', 40))).toBe('12 / 40 min');
    expect(minutesUsedLabel(translate, me('pro', 100000))).toBe('12 min used');
  });

  it.each([
    [0.4, '0:00'],
    [59.6, '1:00'],
    [425, '7:05'],
    [4503, '75:03'],
    [-3, '0:00'],
  ])('formatClock(%s) = %s', (s, text) => expect(formatClock(s)).toBe(text));

  it.each([
    [1023, '1023 B'],
    [1536, '2 KB'],
    [1572864, '1.5 MB'],
  ])('formatBytes(%s) = %s', (b, text) => expect(formatBytes(b)).toBe(text));
});

describe('FeaturesPanel', () => {
  it('full form: descriptions, the automatic row only while the prompter is on, switches call set_feature', async () => {
    const { api, lib, main } = await loadInShell();
    api.answers.set('set_feature', (a) => ({ ...lib.featuresStore.get(), [a.name as string]: a.on }));
    render(<main.FeaturesPanel />);
    expect(screen.getByRole('switch', { name: 'Suggest automatically' })).toBeInTheDocument();
    await userEvent.click(screen.getByRole('switch', { name: 'Prompter' }));
    expect(api.calls).toContainEqual({ cmd: 'set_feature', args: { name: 'prompter', on: false } });
    expect(screen.queryByRole('switch', { name: 'Suggest automatically' })).toBeNull();
    await userEvent.click(screen.getByRole('switch', { name: 'Transcript' }));
    expect(screen.getByText('Shown in the transcript window — turn that on to see it.')).toBeInTheDocument();
    expect(screen.getByRole('switch', { name: 'Translation' })).toBeEnabled();
  });

  it('compact form: four switches without descriptions; a refusal shows the error toast and rolls back', async () => {
    const { api, lib, main } = await loadInShell();
    api.answers.set('set_feature', () => {
      throw 'settings locked';
    });
    render(<main.FeaturesPanel compact />);
    expect(screen.getAllByRole('switch')).toHaveLength(4);
    expect(screen.queryByText('Suggested answers in the prompter window.')).toBeNull();
    await userEvent.click(screen.getByRole('switch', { name: 'Save to history' }));
    await act(() => Promise.resolve());
    expect(screen.getByRole('switch', { name: 'Save to history' })).toHaveAttribute('aria-checked', 'true');
    expect(lib.toastStore.get().map((t) => [t.text, t.kind])).toEqual([['Error: settings locked', 'error']]);
  });
});

describe('controls', () => {
  it('Slider hands on a number and fills the track up to the value; Chip shows its state', async () => {
    const { main } = await loadInShell();
    const onChange = vi.fn();
    render(
      <>
        <main.Slider value={40} min={30} max={130} label="Opacity" display="40 %" onChange={onChange} />
        <main.Chip active>Auto</main.Chip>
        <main.KeyCap text="Super+Alt+S" />
      </>,
    );
    const slider = screen.getByRole('slider', { name: 'Opacity' });
    expect(slider).toHaveClass('orvek-range');
    expect(slider.style.getPropertyValue('--range-fill')).toBe(
      'linear-gradient(to right, var(--accent) 10%, var(--line) 10%)',
    );
    fireEvent.change(slider, { target: { value: '55' } });
    expect(onChange).toHaveBeenCalledWith(55);
    expect(screen.getByText('40 %')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Auto' })).toHaveAttribute('aria-pressed', 'true');
    expect(screen.getByText('Super+Alt+S').tagName).toBe('KBD');
  });
});
