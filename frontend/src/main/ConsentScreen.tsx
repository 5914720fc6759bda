// The recording-consent notice shown once before the first call.
import { useState } from 'react';
import { useI18n } from '../i18n';
import { openExternal } from '../lib/bridge';
import { recordingConsentUrl } from '../lib/links';
import { Panel } from '../ui/controls';
import { Button } from '../ui/Button';
import { Wordmark } from './LogoMark';

export function ConsentScreen({ onAccept }: { onAccept: () => void }) {
  const { t } = useI18n();
  const [ticked, setTicked] = useState(false);
  const url = recordingConsentUrl();
  return (
    <main className="flex min-h-full items-center justify-center p-6">
      <Panel padding="lg" className="flex w-full max-w-[480px] flex-col gap-5">
        <Wordmark />
        <h1 className="text-2xl font-extrabold">{t('legal.title')}</h1>
        <p className="leading-relaxed text-mute">
          {t('legal.body')}{' '}
          <a
            href={url}
            target="_blank"
            rel="noopener noreferrer"
            className="text-accent underline-offset-2 hover:underline"
            onClick={(e) => {
              // Never inside a view of the application: the system browser opens it.
              e.preventDefault();
              openExternal(url).catch(() => undefined);
            }}
          >
            {t('legal.more')}
          </a>
        </p>
        <label className="flex cursor-pointer items-center gap-3 font-medium">
          <input
            type="checkbox"
            className="size-4 accent-[var(--accent)]"
            checked={ticked}
            onChange={(e) => setTicked(e.target.checked)}
          />
          {t('legal.ack')}
        </label>
        <Button size="lg" className="w-full" disabled={!ticked} onClick={onAccept}>
          {t('legal.continue')}
        </Button>
      </Panel>
    </main>
  );
}
