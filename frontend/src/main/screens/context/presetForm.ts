// What the meeting context screen edits: answer styles, the goal limit, the templates a new preset starts
// from, and whether the working copy differs from the stored preset.
import type { Translate } from '../../../i18n';
import type { GlossaryEntry, Preset } from '../../../lib/coreTypes';

export const answerStyles = ['short', 'detailed', 'formal', 'friendly'] as const;
export const goalLimit = 500;

export const presetTemplates = ['investor', 'sales', 'interview', 'bank', 'supplier', 'blank'] as const;
export type PresetTemplate = (typeof presetTemplates)[number];

interface TemplateValues {
  goal?: string;
  role?: string;
  style?: string;
  glossary?: GlossaryEntry[];
}

/** The fixed values each template puts into a new preset (in English, whatever the interface language). */
export const templateValues: Record<PresetTemplate, TemplateValues> = {
  investor: {
    goal: 'Raise a seed round. Answer investor questions with our numbers, keep it confident and specific.',
    role: 'Founder / CEO',
    style: 'short',
    glossary: [
      { term: 'burn', translation: 'monthly net cash outflow' },
      { term: 'runway', translation: 'months until cash runs out' },
    ],
  },
  sales: {
    goal: 'Show the product, qualify the prospect, agree on a pilot.',
    role: 'Account executive',
    style: 'friendly',
  },
  interview: {
    goal: 'Interview a candidate for an engineering role. Ask follow-ups and probe experience.',
    role: 'Hiring manager',
    style: 'formal',
  },
  bank: {
    goal: 'Resolve an account matter with a bank or government office. Be precise and polite.',
    role: 'Customer',
    style: 'formal',
  },
  supplier: {
    goal: 'Negotiate price and delivery terms with a supplier.',
    role: 'Procurement lead',
    style: 'short',
  },
  blank: {},
};

/** A new, unsaved preset from a template, named with the template's label in the interface language. */
export function presetFromTemplate(template: PresetTemplate, t: Translate, now: Date = new Date()): Preset {
  const values = templateValues[template];
  return {
    id: '',
    name: template === 'blank' ? t('context.newPreset') : t(`context.templates.${template}`),
    goal: values.goal ?? '',
    role: values.role ?? '',
    about: '',
    style: values.style ?? 'short',
    counterpartLang: '',
    glossary: (values.glossary ?? []).map((entry) => ({ ...entry })),
    instructions: '',
    updatedAt: now.toISOString(),
  };
}

/** Whether the working copy has changes: the whole records compared as JSON; no stored preset always differs. */
export function hasUnsavedChanges(working: Preset, stored: Preset | undefined): boolean {
  return !stored || JSON.stringify(working) !== JSON.stringify(stored);
}
