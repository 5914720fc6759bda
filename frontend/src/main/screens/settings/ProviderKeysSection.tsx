// The user's own provider keys: one row per provider with its status, an add/replace form and delete.
import { useCallback, useEffect, useState, type FormEvent } from 'react';
import { coreApi } from '../../../lib/api';
import { showToast } from '../../../lib/toast';
import { useI18n } from '../../../i18n';
import { Panel } from '../../../ui/controls';
import { Button, Input } from '../../../ui';
import { keyProviders, providerName } from './parts';
import type { ProviderKey } from '../../../lib/coreTypes';

function byProvider(answer: unknown): Record<string, ProviderKey> {
  const out: Record<string, ProviderKey> = {};
  if (Array.isArray(answer)) for (const k of answer as ProviderKey[]) if (k && k.provider) out[k.provider] = k;
  return out;
}

export function ProviderKeysSection({ signedIn }: { signedIn: boolean }) {
  const { t } = useI18n();
  const [keys, setKeys] = useState<Record<string, ProviderKey>>({});
  const [open, setOpen] = useState<string | null>(null);
  const [input, setInput] = useState('');
  const [busy, setBusy] = useState(false);

  const reload = useCallback(
    () => coreApi.byokList().then((list) => setKeys(byProvider(list)), () => undefined),
    [],
  );
  useEffect(() => {
    void reload();
  }, [reload]);

  const close = () => {
    setOpen(null);
    setInput('');
  };

  const save = async (provider: string) => {
    if (!signedIn) {
      showToast(t('settings.byok.signInFirst'), 'error');
      return;
    }
    const key = input.trim();
    if (!key) {
      showToast(t('settings.byok.emptyKey'), 'error');
      return;
    }
    setBusy(true);
    try {
      await coreApi.byokSetKey(provider, key);
      close();
      await reload();
      showToast(t('settings.byok.saved', { provider: providerName(provider) }));
    } catch (e) {
      showToast(t('toast.error', { message: String(e) }), 'error');
    } finally {
      setBusy(false);
    }
  };

  const remove = async (provider: string) => {
    if (!window.confirm(t('settings.byok.confirmDelete', { provider: providerName(provider) }))) return;
    setBusy(true);
    try {
      await coreApi.byokDeleteKey(provider);
      await reload();
      showToast(t('settings.byok.deleted', { provider: providerName(provider) }));
    } catch (e) {
      showToast(t('toast.error', { message: String(e) }), 'error');
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="flex flex-col gap-3">
      <div className="flex flex-col gap-1 text-[13px] text-mute">
        <p className="text-[14px] text-ink">{t('settings.byok.lead')}</p>
        <p>{t('settings.byok.proxyExplainer')}</p>
        <p>{t('settings.byok.keychain')}</p>
      </div>
      {keyProviders.map((provider) => {
        const key = keys[provider];
        const status = key
          ? [
              key.hint ? t('settings.byok.configured', { hint: key.hint }) : t('settings.byok.configuredNoHint'),
              key.proxy ? t('settings.byok.onServer') : null,
              key.local ? t('settings.byok.onThisMac') : null,
            ]
              .filter(Boolean)
              .join(' · ')
          : t('settings.byok.notSet');
        return (
          <Panel key={provider} padding="sm" data-provider={provider} className="flex flex-col gap-3">
            <div className="flex items-center justify-between gap-3">
              <div className="min-w-0">
                <div className="text-[14px] font-medium">{providerName(provider)}</div>
                <div className="truncate text-[12px] text-mute">{status}</div>
              </div>
              {open !== provider && (
                <div className="flex shrink-0 gap-2">
                  <Button
                    size="sm"
                    variant={key ? 'ghost' : 'primary'}
                    disabled={busy}
                    onClick={() => {
                      setOpen(provider);
                      setInput('');
                    }}
                  >
                    {t(key ? 'settings.byok.replace' : 'settings.byok.add')}
                  </Button>
                  {key && (
                    <Button size="sm" variant="ghost" disabled={busy} onClick={() => void remove(provider)}>
                      {t('common.delete')}
                    </Button>
                  )}
                </div>
              )}
            </div>
            {open === provider && (
              <form
                className="flex gap-2"
                onSubmit={(e: FormEvent) => {
                  e.preventDefault();
                  void save(provider);
                }}
              >
                <Input
                  type="password"
                  autoComplete="off"
                  spellCheck={false}
                  autoFocus
                  className="font-mono"
                  placeholder={t('settings.byok.placeholder')}
                  aria-label={`${provider} ${t('settings.byok.placeholder')}`}
                  value={input}
                  onChange={(e) => setInput(e.target.value)}
                />
                <Button type="submit" disabled={busy} className="shrink-0">
                  {t('settings.byok.save')}
                </Button>
                <Button variant="ghost" onClick={close} className="shrink-0">
                  {t('settings.byok.cancel')}
                </Button>
              </form>
            )}
          </Panel>
        );
      })}
    </div>
  );
}
