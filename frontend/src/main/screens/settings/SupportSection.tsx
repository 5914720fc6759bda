// Help: the problem report dialog, which sends what the user wrote with the diagnostics the core collects.
import { useEffect, useRef, useState } from 'react';
import { accountStore } from '../../../lib/account';
import { coreApi } from '../../../lib/api';
import { settingsStore } from '../../../lib/settings';
import { useStore } from '../../../lib/store';
import { useI18n } from '../../../i18n';
import { Panel } from '../../../ui/controls';
import { Button, Field, Textarea } from '../../../ui';
import { supportEmail } from './parts';
import type { TicketResult } from '../../../lib/coreTypes';

export const diagnosticsItems = ['app', 'session', 'errors', 'audio', 'settings', 'log'] as const;

export type ReportPhase = 'writing' | 'sending' | 'sent' | 'rateLimited';

export function SupportSection() {
  const { t } = useI18n();
  const [open, setOpen] = useState(false);
  return (
    <div className="flex flex-col gap-3">
      <p className="text-[14px] text-mute">{t('support.lead')}</p>
      <div>
        <Button size="sm" onClick={() => setOpen(true)}>
          {t('support.open')}
        </Button>
      </div>
      <p className="text-[13px] text-dim">{t('support.orEmail', { email: supportEmail })}</p>
      {open && <ReportDialog onClose={() => setOpen(false)} />}
    </div>
  );
}

export function ReportDialog({ onClose }: { onClose: () => void }) {
  const { t } = useI18n();
  const me = useStore(accountStore, (a) => a.me);
  const telemetry = useStore(settingsStore, (s) => s.privacy.telemetry);
  const [what, setWhat] = useState('');
  const [doing, setDoing] = useState('');
  const [phase, setPhase] = useState<ReportPhase>('writing');
  const [error, setError] = useState('');
  const [ticket, setTicket] = useState('');
  const [preview, setPreview] = useState<string | null>(null);
  const shown = useRef(true);
  const close = useRef(onClose);
  close.current = onClose;

  useEffect(() => {
    shown.current = true;
    coreApi.supportDiagnostics().then(
      (text) => shown.current && setPreview(typeof text === 'string' ? text : ''),
      () => shown.current && setPreview(''),
    );
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') close.current();
    };
    window.addEventListener('keydown', onKey);
    return () => {
      shown.current = false;
      window.removeEventListener('keydown', onKey);
    };
  }, []);

  const send = async () => {
    const report = what.trim();
    if (!report) {
      setError(t('support.emptyReport'));
      return;
    }
    setPhase('sending');
    setError('');
    try {
      const answer = ((await coreApi.supportSend(report, doing.trim() || undefined)) as TicketResult | null) ?? {};
      if (!shown.current) return;
      if (answer.rateLimited === true) {
        setPhase('rateLimited');
      } else {
        setTicket(typeof answer.id === 'string' ? answer.id : '');
        setPhase('sent');
      }
    } catch (e) {
      if (!shown.current) return;
      setError(t('support.failed', { message: String(e) }));
      setPhase('writing');
    }
  };

  const editing = phase === 'writing' || phase === 'sending';
  const sending = phase === 'sending';
  return (
    <div className="fixed inset-0 z-50 flex items-start justify-center overflow-y-auto bg-black/50 p-6">
      <div
        role="dialog"
        aria-modal="true"
        aria-labelledby="report-title"
        className="my-auto flex w-[560px] max-w-full flex-col gap-4 rounded-panel border border-line bg-bg-2 p-6 shadow-2xl"
      >
        <h2 id="report-title" className="text-[18px] font-bold">
          {t('support.title')}
        </h2>
        {editing && (
          <>
            <Field label={t('support.what')} htmlFor="report-what" error={error || undefined}>
              <Textarea
                id="report-what"
                autoFocus
                placeholder={t('support.whatPlaceholder')}
                value={what}
                disabled={sending}
                onChange={(e) => setWhat(e.target.value)}
              />
            </Field>
            <Field label={t('support.doing')} htmlFor="report-doing" hint={t('support.doingHint')}>
              <Textarea
                id="report-doing"
                className="min-h-[56px]"
                rows={2}
                placeholder={t('support.doingPlaceholder')}
                value={doing}
                disabled={sending}
                onChange={(e) => setDoing(e.target.value)}
              />
            </Field>
            <Panel padding="sm" className="flex flex-col gap-2 text-[13px]">
              <div className="font-semibold">{t('support.attached')}</div>
              <ul className="list-disc pl-5 text-mute">
                {diagnosticsItems.map((item) => (
                  <li key={item}>{t(`support.items.${item}`)}</li>
                ))}
              </ul>
              <p className="text-mute">{t('support.noContent')}</p>
              {!telemetry && <p className="text-mute">{t('support.telemetryOff')}</p>}
              <details>
                <summary className="cursor-pointer text-ink">{t('support.preview')}</summary>
                <pre
                  data-testid="report-preview"
                  className="scroll mt-2 max-h-[192px] overflow-y-auto font-mono text-[11px] break-words whitespace-pre-wrap text-mute"
                >
                  {preview === null ? t('support.previewLoading') : preview || t('support.previewEmpty')}
                </pre>
              </details>
            </Panel>
            {!me && <p className="text-[13px] text-warn">{t('support.signIn')}</p>}
          </>
        )}
        {phase === 'rateLimited' && <p className="text-[14px]">{t('support.rateLimited', { email: supportEmail })}</p>}
        {phase === 'sent' && (
          <div className="flex flex-col gap-1 text-[14px]">
            <p>{me?.email ? t('support.sent', { email: me.email }) : t('support.sentNoEmail')}</p>
            {ticket && <p className="font-mono text-[13px] text-mute">{t('support.ticket', { id: ticket })}</p>}
          </div>
        )}
        <div className="flex justify-end gap-2">
          <Button variant="ghost" disabled={sending} onClick={onClose}>
            {t(editing ? 'support.cancel' : 'support.close')}
          </Button>
          {editing && (
            <Button disabled={sending || !me} onClick={() => void send()}>
              {t(sending ? 'support.sending' : 'support.send')}
            </Button>
          )}
        </div>
      </div>
    </div>
  );
}
