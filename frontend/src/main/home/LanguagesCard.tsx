// The home screen's languages card: the counterpart's language and the user's, each saved as chosen, and a swap.
import { useI18n } from '../../i18n';
import { saveSettings, settingsStore } from '../../lib/settings';
import { useStore } from '../../lib/store';
import { showToast } from '../../lib/toast';
import { Button } from '../../ui/Button';
import { Select } from '../../ui/Select';
import { languageOptions } from '../languages';
import { Card } from './Card';

export function LanguagesCard({ active }: { active: boolean }) {
  const { t } = useI18n();
  const languages = useStore(settingsStore, (s) => s.languages);

  const saveLanguage = (key: 'source' | 'target', value: string) => {
    saveSettings((s) => ({ ...s, languages: { ...s.languages, [key]: value } })).catch(() => undefined);
  };
  const swap = () => {
    const { source, target } = settingsStore.get().languages;
    saveSettings((s) => ({ ...s, languages: { ...s.languages, source: target, target: source } })).catch((e: unknown) =>
      showToast(t('toast.error', { message: String(e) }), 'error'),
    );
  };

  return (
    <Card title={t('home.languages')}>
      <div className="flex items-center gap-2">
        <div className="min-w-0 flex-1">
          <Select
            aria-label={t('live.from')}
            options={languageOptions(t, true)}
            value={languages.source ?? ''}
            disabled={active}
            onChange={(v) => saveLanguage('source', v)}
          />
        </div>
        <Button
          variant="ghost"
          size="sm"
          title={t('home.swap')}
          aria-label={t('home.swap')}
          disabled={!languages.source || active}
          onClick={swap}
        >
          ⇄
        </Button>
        <div className="min-w-0 flex-1">
          <Select
            aria-label={t('live.to')}
            options={languageOptions(t)}
            value={languages.target}
            disabled={active}
            onChange={(v) => saveLanguage('target', v)}
          />
        </div>
      </div>
    </Card>
  );
}
