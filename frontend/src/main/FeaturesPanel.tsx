// The feature switches of the main window (home: compact; live and settings: full).
import { useI18n } from '../i18n';
import { classNames } from '../lib/classNames';
import { changeFeature, featureSwitches, featuresStore } from '../lib/features';
import { useStore } from '../lib/store';
import { showToast } from '../lib/toast';
import type { FeatureName } from '../lib/coreTypes';
import { Switch } from '../ui/controls';

export function FeaturesPanel({ compact = false }: { compact?: boolean }) {
  const { t } = useI18n();
  const features = useStore(featuresStore);

  const toggle = (name: FeatureName, on: boolean) => {
    changeFeature(name, on).catch((e: unknown) =>
      showToast(t('toast.error', { message: String(e) }), 'error'),
    );
  };

  const row = (name: FeatureName, indented = false) => {
    const title = t(`features.${name}.title`);
    const desc =
      name === 'translation' && !features.transcript
        ? t('features.translation.needsTranscript')
        : t(`features.${name}.desc`);
    return (
      <div key={name} className={classNames('flex items-start justify-between gap-4', indented && 'pl-6')}>
        <div className="min-w-0">
          <div className="font-medium">{title}</div>
          {!compact && <div className="mt-0.5 text-[13px] text-mute">{desc}</div>}
        </div>
        <Switch checked={features[name]} label={title} onChange={(on) => toggle(name, on)} />
      </div>
    );
  };

  return (
    <div className={classNames(compact ? 'grid grid-cols-2 gap-x-6 gap-y-3' : 'flex flex-col gap-4')}>
      {featureSwitches.flatMap((name) =>
        !compact && name === 'prompter' && features.prompter ? [row(name), row('prompterAuto', true)] : [row(name)],
      )}
    </div>
  );
}
