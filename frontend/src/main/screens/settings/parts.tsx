// Building blocks of the settings screen: the section wrapper, label/value rows and switch rows.
import type { ReactNode } from 'react';
import { Switch } from '../../../ui/controls';

export const settingsSections = [
  'account',
  'features',
  'languages',
  'audio',
  'overlay',
  'hotkeys',
  'ai',
  'byok',
  'privacy',
  'startup',
  'updates',
  'support',
  'about',
] as const;
export type SettingsSectionId = (typeof settingsSections)[number];

export const callDetectionModes = ['off', 'ask', 'auto'] as const;
export const overlayThemes = ['dark', 'light', 'auto'] as const;
export const keyProviders = ['anthropic', 'deepl', 'gemini', 'groq', 'openai'] as const;
export const frontEndVersion = '0.0.1';

/** The address shown for writing to support; a setting of the build (VITE_ORVEK_SUPPORT_EMAIL). */
export const supportEmail: string = import.meta.env.VITE_ORVEK_SUPPORT_EMAIL || 'support@orvek.app';

/** bytes / 1024³ with one decimal from 1 GiB up and two below it: 0.45 GB, 1.5 GB. */
export function formatGigabytes(bytes: number): string {
  const gb = (Number.isFinite(bytes) ? bytes : 0) / 1024 ** 3;
  return `${gb >= 1 ? Number(gb.toFixed(1)) : Number(gb.toFixed(2))} GB`;
}

export function providerName(provider: string): string {
  return provider.charAt(0).toUpperCase() + provider.slice(1);
}

export function SettingsSection({ id, title, children }: { id: SettingsSectionId; title: string; children?: ReactNode }) {
  return (
    <section id={`s-${id}`} aria-labelledby={`s-${id}-title`} className="flex scroll-mt-6 flex-col gap-4">
      <h2 id={`s-${id}-title`} className="text-[17px] font-bold">
        {title}
      </h2>
      {children}
    </section>
  );
}

export function InfoRow({ label, value }: { label: ReactNode; value: ReactNode }) {
  return (
    <div className="grid grid-cols-[180px_minmax(0,1fr)] items-baseline gap-3 text-[14px]">
      <div className="text-mute">{label}</div>
      <div className="min-w-0 break-words">{value}</div>
    </div>
  );
}

export function ToggleRow({
  title,
  description,
  checked,
  onChange,
}: {
  title: string;
  description?: ReactNode;
  checked: boolean;
  onChange: (on: boolean) => void;
}) {
  return (
    <div className="flex items-center justify-between gap-4">
      <div className="min-w-0">
        <div className="text-[14px] font-medium">{title}</div>
        {description !== undefined && <div className="mt-0.5 text-[13px] text-mute">{description}</div>}
      </div>
      <Switch checked={checked} label={title} onChange={onChange} />
    </div>
  );
}
