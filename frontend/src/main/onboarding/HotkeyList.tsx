// The five global shortcuts with their key caps, as the onboarding and the settings screen list them.
import { keyLabels, type ShortcutName } from '../../lib/keys';
import { useI18n } from '../../i18n';
import { KeyCap } from '../../ui/controls';

/** The order of the list: show/hide first, then asking, resetting, pausing and scrolling. */
export const hotkeyListOrder: readonly ShortcutName[] = ['toggle', 'suggest', 'reset', 'pause', 'interactive'];

export function HotkeyList() {
  const { t } = useI18n();
  return (
    <ul className="flex flex-col divide-y divide-line" aria-label={t('onboarding.hotkeys.title')}>
      {hotkeyListOrder.map((name) => (
        <li key={name} className="flex items-center justify-between gap-4 py-2.5 first:pt-0 last:pb-0">
          <span className="min-w-0 text-[14px]">{t(`hotkeys.${name}`)}</span>
          <KeyCap text={keyLabels[name]} className="shrink-0" />
        </li>
      ))}
    </ul>
  );
}
