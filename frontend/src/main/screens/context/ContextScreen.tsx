// The meeting context screen: the presets on the left, and either the template chooser or the form over a
// working copy of one preset, saved whole.
import { useEffect, useState, type FormEvent } from 'react';
import { useI18n } from '../../../i18n';
import { classNames } from '../../../lib/classNames';
import { useStore } from '../../../lib/store';
import { showToast } from '../../../lib/toast';
import type { GlossaryEntry, Preset } from '../../../lib/coreTypes';
import { Chip } from '../../../ui/controls';
import { languageOptions } from '../../languages';
import { navStore } from '../../nav';
import { deletePreset, presetsStore, savePreset } from '../../presets';
import { Button } from '../../../ui/Button';
import { Field } from '../../../ui/Field';
import { Input, Textarea } from '../../../ui/Input';
import { Select } from '../../../ui/Select';
import { documentLimits } from './documents';
import { DocumentsPanel } from './DocumentsPanel';
import {
  answerStyles,
  goalLimit,
  hasUnsavedChanges,
  presetFromTemplate,
  presetTemplates,
  templateValues,
  type PresetTemplate,
} from './presetForm';

const copyOf = (p: Preset): Preset => ({ ...p, glossary: p.glossary.map((g) => ({ ...g })) });

function TemplateChooser({ line, onChoose }: { line: string; onChoose: (template: PresetTemplate) => void }) {
  const { t } = useI18n();
  return (
    <div className="flex flex-col gap-4">
      <div>
        <h1 className="text-[22px] font-bold text-ink">{t('context.title')}</h1>
        <p className="mt-1 text-[14px] text-mute">{line}</p>
      </div>
      <div className="grid grid-cols-3 gap-3">
        {presetTemplates.map((template) => (
          <button
            key={template}
            type="button"
            onClick={() => onChoose(template)}
            className={classNames(
              'flex min-h-[96px] flex-col gap-1 rounded-panel border border-line bg-ink/[0.03] p-4 text-left transition-colors',
              'outline-none hover:border-accent/60 hover:bg-ink/6 focus-visible:ring-2 focus-visible:ring-accent/60',
            )}
          >
            <span className="text-[15px] font-semibold text-ink">{t(`context.templates.${template}`)}</span>
            {templateValues[template].role && (
              <span className="text-[12px] text-dim">{templateValues[template].role}</span>
            )}
          </button>
        ))}
      </div>
    </div>
  );
}

function GlossaryTable({ entries, onChange }: { entries: GlossaryEntry[]; onChange: (next: GlossaryEntry[]) => void }) {
  const { t } = useI18n();
  const update = (index: number, change: Partial<GlossaryEntry>) =>
    onChange(entries.map((entry, i) => (i === index ? { ...entry, ...change } : entry)));
  return (
    <div className="flex flex-col gap-2">
      {entries.length > 0 && (
        <table className="w-full border-separate border-spacing-y-1.5 text-left">
          <thead>
            <tr className="text-[12px] text-dim">
              <th className="w-[38%] pr-2 font-medium">{t('context.term')}</th>
              <th className="pr-2 font-medium">{t('context.translation')}</th>
              <th className="w-9" />
            </tr>
          </thead>
          <tbody>
            {entries.map((entry, i) => (
              <tr key={i} data-testid="glossary-row">
                <td className="pr-2">
                  <Input
                    aria-label={t('context.term')}
                    value={entry.term}
                    onChange={(e) => update(i, { term: e.target.value })}
                  />
                </td>
                <td className="pr-2">
                  <Input
                    aria-label={t('context.translation')}
                    value={entry.translation}
                    onChange={(e) => update(i, { translation: e.target.value })}
                  />
                </td>
                <td>
                  <button
                    type="button"
                    aria-label={t('context.removeTerm')}
                    title={t('context.removeTerm')}
                    onClick={() => onChange(entries.filter((_, j) => j !== i))}
                    className="flex size-9 items-center justify-center rounded-btn text-[18px] text-mute hover:bg-ink/6 hover:text-ink"
                  >
                    ×
                  </button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      <div>
        <Button variant="ghost" size="sm" onClick={() => onChange([...entries, { term: '', translation: '' }])}>
          + {t('context.addTerm')}
        </Button>
      </div>
    </div>
  );
}

interface EditorProps {
  working: Preset;
  stored: Preset | undefined;
  saving: boolean;
  onChange: (next: Preset) => void;
  onSave: () => void;
  onDelete: () => void;
}

function PresetEditor({ working, stored, saving, onChange, onSave, onDelete }: EditorProps) {
  const { t } = useI18n();
  const unsaved = hasUnsavedChanges(working, stored);
  const saved = stored !== undefined && stored.id !== '';
  const canSave = !saving && working.name.trim() !== '' && !(saved && !unsaved);
  const set = <K extends keyof Preset>(key: K, value: Preset[K]) => onChange({ ...working, [key]: value });
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (canSave) onSave();
  };
  return (
    <form onSubmit={submit} className="flex flex-col gap-5" aria-label={working.name || t('context.newPreset')}>
      <header className="flex items-center gap-3">
        <h1 className="min-w-0 truncate text-[22px] font-bold text-ink" title={working.name}>
          {working.name || t('context.newPreset')}
        </h1>
        {unsaved && (
          <span className="inline-flex h-6 shrink-0 items-center rounded-chip border border-warn/50 px-2.5 text-[12px] font-medium text-warn">
            {t('context.unsaved')}
          </span>
        )}
        <div className="ml-auto flex shrink-0 gap-2">
          {saved && (
            <Button variant="danger" size="sm" onClick={onDelete}>
              {t('common.delete')}
            </Button>
          )}
          <Button type="submit" size="sm" disabled={!canSave}>
            {saving ? t('common.saving') : t('common.save')}
          </Button>
        </div>
      </header>

      <Field label={t('context.name')} htmlFor="p-name">
        <Input id="p-name" value={working.name} onChange={(e) => set('name', e.target.value)} />
      </Field>

      <Field label={t('context.goal')} htmlFor="p-goal" hint={t('context.goalHint', { n: working.goal.length })}>
        <Textarea
          id="p-goal"
          rows={3}
          maxLength={goalLimit}
          value={working.goal}
          onChange={(e) => set('goal', e.target.value.slice(0, goalLimit))}
        />
      </Field>

      <div className="grid grid-cols-2 gap-4">
        <Field label={t('context.role')} htmlFor="p-role">
          <Input id="p-role" value={working.role} onChange={(e) => set('role', e.target.value)} />
        </Field>
        <Field label={t('context.counterpartLang')} htmlFor="p-lang">
          <Select
            id="p-lang"
            options={languageOptions(t, true)}
            value={working.counterpartLang}
            onChange={(value) => set('counterpartLang', value)}
          />
        </Field>
      </div>

      <Field label={t('context.about')} htmlFor="p-about">
        <Textarea id="p-about" rows={3} value={working.about} onChange={(e) => set('about', e.target.value)} />
      </Field>

      <Field label={t('context.style')}>
        <div className="flex flex-wrap gap-2" role="group" aria-label={t('context.style')}>
          {answerStyles.map((style) => (
            <Chip key={style} active={working.style === style} onClick={() => set('style', style)}>
              {t(`context.styles.${style}`)}
            </Chip>
          ))}
        </div>
      </Field>

      <Field
        label={t('context.files')}
        hint={
          saved
            ? t('context.filesHint', { n: documentLimits.maxFiles, types: documentLimits.extensions.join(', ') })
            : undefined
        }
      >
        {saved ? (
          <DocumentsPanel presetId={stored.id} />
        ) : (
          <div className="rounded-panel border border-dashed border-line px-4 py-4 text-[14px] text-mute">
            {t('context.filesSaveFirst')}
          </div>
        )}
      </Field>

      <Field label={t('context.glossary')}>
        <GlossaryTable entries={working.glossary} onChange={(glossary) => set('glossary', glossary)} />
      </Field>

      <details className="group rounded-panel border border-line px-4 py-3">
        <summary className="cursor-pointer text-[14px] font-medium text-ink select-none">{t('context.advanced')}</summary>
        <Field label={t('context.instructions')} htmlFor="p-instr" className="mt-3">
          <Textarea
            id="p-instr"
            rows={4}
            placeholder={t('context.instructionsPlaceholder')}
            value={working.instructions}
            onChange={(e) => set('instructions', e.target.value)}
          />
        </Field>
      </details>
    </form>
  );
}

/** Where the screen starts: the chooser for "new", else the preset the parameter names or the first one. */
function initialView(param: string | undefined, list: Preset[]) {
  if (param === 'new') return { chooser: true, selectedId: null, working: null };
  const preset = param ? list.find((p) => p.id === param) : list[0];
  const selectedId = param ?? list[0]?.id ?? null;
  return { chooser: false, selectedId, working: preset ? copyOf(preset) : null };
}

export function ContextScreen() {
  const { t } = useI18n();
  const presets = useStore(presetsStore);
  const [view] = useState(() => initialView(navStore.get().param, presetsStore.get().list));
  const [chooser, setChooser] = useState(view.chooser);
  const [selectedId, setSelectedId] = useState<string | null>(view.selectedId);
  const [working, setWorking] = useState<Preset | null>(view.working);
  const [saving, setSaving] = useState(false);

  // Presets that arrive after the screen opened: the first one is taken when nothing was asked for.
  const first = presets.list[0]?.id;
  useEffect(() => {
    if (!chooser && selectedId === null && working === null && first !== undefined && !navStore.get().param) {
      setSelectedId(first);
    }
  }, [first]);

  // A newly selected or newly stored preset replaces the working copy.
  const selected = selectedId === null ? undefined : presets.list.find((p) => p.id === selectedId);
  useEffect(() => {
    if (selected && !chooser) setWorking(copyOf(selected));
  }, [selected]);

  const choosePreset = (id: string) => {
    setChooser(false);
    if (id !== selectedId) setSelectedId(id);
    else if (chooser && selected) setWorking(copyOf(selected));
  };
  const chooseTemplate = (template: PresetTemplate) => {
    setChooser(false);
    setSelectedId(null);
    setWorking(presetFromTemplate(template, t));
  };

  const save = async () => {
    if (!working || saving) return;
    setSaving(true);
    try {
      const stored = await savePreset({ ...working, updatedAt: new Date().toISOString() });
      setSelectedId(stored.id);
      setWorking(copyOf(stored));
      showToast(t('context.saved'));
    } catch (e) {
      showToast(t('toast.error', { message: String(e) }), 'error');
    } finally {
      setSaving(false);
    }
  };

  const remove = async () => {
    if (!selected || !window.confirm(t('context.deleteConfirm'))) return;
    try {
      await deletePreset(selected.id);
    } catch {
      return;
    }
    setSelectedId(null);
    setWorking(null);
    showToast(t('context.deleted'));
  };

  const showForm = !chooser && working !== null;
  return (
    <div className="flex h-full min-h-0">
      <aside className="flex w-[220px] shrink-0 flex-col gap-1 border-r border-line px-2 py-5">
        <h2 className="px-3 pb-2 text-[12px] font-semibold tracking-wide text-mute uppercase">{t('context.presets')}</h2>
        <ul className="scroll flex min-h-0 flex-col gap-0.5 overflow-y-auto" aria-label={t('context.presets')}>
          {presets.list.map((p) => {
            const current = !chooser && p.id === selectedId;
            return (
              <li key={p.id}>
                <button
                  type="button"
                  aria-current={current ? 'true' : undefined}
                  title={p.name}
                  onClick={() => choosePreset(p.id)}
                  className={classNames(
                    'block h-9 w-full truncate rounded-btn px-3 text-left text-[14px] transition-colors',
                    current ? 'bg-ink/8 font-medium text-ink' : 'text-mute hover:bg-ink/4 hover:text-ink',
                  )}
                >
                  {p.name}
                </button>
              </li>
            );
          })}
        </ul>
        <div className="px-1 pt-2">
          <Button variant="ghost" size="sm" className="w-full" onClick={() => setChooser(true)}>
            + {t('context.newPreset')}
          </Button>
        </div>
      </aside>
      <section className="scroll min-w-0 flex-1 overflow-y-auto">
        <div className="mx-auto max-w-[760px] px-6 py-6">
          {showForm ? (
            <PresetEditor
              working={working}
              stored={selected}
              saving={saving}
              onChange={setWorking}
              onSave={() => void save()}
              onDelete={() => void remove()}
            />
          ) : (
            <TemplateChooser
              line={chooser ? t('context.fromTemplate') : t('context.empty')}
              onChoose={chooseTemplate}
            />
          )}
        </div>
      </section>
    </div>
  );
}
