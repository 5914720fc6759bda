// Checking for an update and installing it. Release notes come from outside and are shown as plain text.
import { useState } from 'react';
import { coreApi } from '../../../lib/api';
import { showToast } from '../../../lib/toast';
import { useI18n } from '../../../i18n';
import { Panel } from '../../../ui/controls';
import { Button } from '../../../ui';
import type { UpdateInfo } from '../../../lib/coreTypes';

export function UpdatesSection() {
  const { t } = useI18n();
  const [info, setInfo] = useState<UpdateInfo | null>(null);
  const [checking, setChecking] = useState(false);
  const [installing, setInstalling] = useState(false);

  const check = async () => {
    setChecking(true);
    try {
      const answer = (await coreApi.checkUpdate()) as UpdateInfo | null;
      setInfo(answer ?? { available: false });
      if (answer?.available === false) showToast(t('settings.updates.upToDate'));
    } catch (e) {
      showToast(t('toast.error', { message: String(e) }), 'error');
    } finally {
      setChecking(false);
    }
  };

  const install = async () => {
    if (!window.confirm(t('settings.updates.installConfirm', { version: info?.version ?? '' }))) return;
    setInstalling(true);
    try {
      await coreApi.installUpdate();
    } catch (e) {
      showToast(t('toast.error', { message: String(e) }), 'error');
    } finally {
      setInstalling(false);
    }
  };

  const status =
    info === null
      ? t('settings.updates.desc')
      : info.available
        ? t('settings.updates.available', { version: info.version ?? '' })
        : t('settings.updates.upToDate');
  return (
    <div className="flex flex-col gap-3">
      <div className="flex items-center justify-between gap-4">
        <p className="min-w-0 text-[14px] text-mute" data-testid="update-status">
          {status}
        </p>
        <Button size="sm" variant="ghost" className="shrink-0" disabled={checking || installing} onClick={() => void check()}>
          {t(checking ? 'settings.updates.checking' : 'settings.updates.check')}
        </Button>
      </div>
      {info?.available && (
        <Panel padding="sm" className="flex flex-col gap-3">
          {info.notes && (
            <div data-testid="release-notes" className="scroll max-h-[160px] overflow-y-auto whitespace-pre-wrap break-words text-[13px]">
              {info.notes}
            </div>
          )}
          <div className="flex items-center gap-3">
            <Button size="sm" disabled={installing} onClick={() => void install()}>
              {t(installing ? 'settings.updates.installing' : 'settings.updates.install')}
            </Button>
            <span className="text-[12px] text-dim">{t('settings.updates.restartNote')}</span>
          </div>
        </Panel>
      )}
    </div>
  );
}
