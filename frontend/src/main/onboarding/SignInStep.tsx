// First step: sign-in by an e-mail code, or with Apple or Google in the browser.
import { useEffect, useState, type FormEvent } from 'react';
import { setSignedIn } from '../../lib/account';
import { coreApi } from '../../lib/api';
import { browserSignInCode } from '../../lib/bridge';
import type { Me } from '../../lib/coreTypes';
import { useI18n } from '../../i18n';
import { Button, Field, Input } from '../../ui';
import { StepFrame } from './StepFrame';

const emailPattern = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;
const codePattern = /^\d{6}$/;

/** The code field keeps only digits, at most six. */
export function codeDigits(typed: string): string {
  return typed.replace(/\D/g, '').slice(0, 6);
}

function isAccount(answer: unknown): answer is Me {
  return answer !== null && typeof answer === 'object' && typeof (answer as Me).email === 'string';
}

type Provider = 'apple' | 'google';

export function SignInStep({ onSignedIn }: { onSignedIn: () => void }) {
  const { t } = useI18n();
  const [email, setEmail] = useState('');
  const [code, setCode] = useState('');
  const [mode, setMode] = useState<'email' | 'code'>('email');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [providers, setProviders] = useState({ google: false, apple: false });
  // Only a page without the shell has a code to show: the one its browser backend accepts.
  const browserCode = browserSignInCode();

  useEffect(() => {
    let shown = true;
    coreApi.authProviders().then(
      (p) => {
        const a = (p ?? {}) as { google?: unknown; apple?: unknown };
        if (shown) setProviders({ google: Boolean(a.google), apple: Boolean(a.apple) });
      },
      () => undefined,
    );
    return () => {
      shown = false;
    };
  }, []);

  const sendCode = async (e?: FormEvent) => {
    e?.preventDefault();
    if (!emailPattern.test(email)) {
      setError(t('onboarding.welcome.invalidEmail'));
      return;
    }
    setError('');
    setBusy(true);
    try {
      await coreApi.authRequestCode(email.trim());
      setMode('code');
    } catch (rejection) {
      setError(t('toast.error', { message: String(rejection) }));
    } finally {
      setBusy(false);
    }
  };

  const verify = async (e?: FormEvent) => {
    e?.preventDefault();
    if (!codePattern.test(code)) {
      setError(t('onboarding.welcome.invalidCode'));
      return;
    }
    setError('');
    setBusy(true);
    let account: unknown = null;
    try {
      account = await coreApi.authVerify(email.trim(), code);
    } catch {
      account = null;
    }
    setBusy(false);
    if (isAccount(account)) {
      setSignedIn(account);
      onSignedIn();
    } else {
      setError(t('onboarding.welcome.wrongCode'));
    }
  };

  const withProvider = async (provider: Provider) => {
    setError('');
    setBusy(true);
    let account: unknown = null;
    try {
      account = await (provider === 'apple' ? coreApi.authApple() : coreApi.authGoogle());
    } catch {
      account = null;
    }
    setBusy(false);
    if (isAccount(account)) {
      setSignedIn(account);
      onSignedIn();
    } else {
      setError(t(provider === 'apple' ? 'onboarding.welcome.appleFailed' : 'onboarding.welcome.googleFailed'));
    }
  };

  if (mode === 'code') {
    return (
      <StepFrame step="welcome" codeSent title={t('onboarding.welcome.codeTitle')} subtitle={t('onboarding.welcome.codeSubtitle')}>
        <form className="flex flex-col gap-4" onSubmit={(e) => void verify(e)} noValidate>
          <p className="text-[14px]">{t('onboarding.welcome.codeSent', { email })}</p>
          <Field
            label={t('onboarding.welcome.codeLabel')}
            htmlFor="code"
            error={error || undefined}
            hint={browserCode === undefined ? t('onboarding.welcome.codeHint') : t('onboarding.welcome.mockCode', { code: browserCode })}
          >
            <Input
              id="code"
              autoFocus
              inputMode="numeric"
              autoComplete="one-time-code"
              placeholder="000000"
              className="h-14 text-center font-mono text-[24px] tracking-[0.3em]"
              value={code}
              invalid={Boolean(error)}
              onChange={(e) => setCode(codeDigits(e.target.value))}
            />
          </Field>
          <Button type="submit" size="lg" className="w-full" disabled={busy || code.length !== 6}>
            {t(busy ? 'onboarding.welcome.verifying' : 'onboarding.welcome.verify')}
          </Button>
          <button
            type="button"
            className="self-center text-[13px] text-mute underline-offset-2 hover:text-ink hover:underline disabled:opacity-40"
            disabled={busy}
            onClick={() => {
              setMode('email');
              setCode('');
              setError('');
            }}
          >
            {t('onboarding.welcome.changeEmail')}
          </button>
        </form>
      </StepFrame>
    );
  }

  const providerButton = (provider: Provider) => {
    const label = t(`onboarding.welcome.${provider}`);
    if (!providers[provider]) {
      return (
        <Button variant="ghost" className="flex-1" disabled title={t('common.soon')}>
          {label}
          <span className="rounded-chip border border-line px-1.5 text-[11px] font-medium text-mute">{t('common.soon')}</span>
        </Button>
      );
    }
    return (
      <Button variant="ghost" className="flex-1" disabled={busy} onClick={() => void withProvider(provider)}>
        {busy
          ? t(provider === 'apple' ? 'onboarding.welcome.appleWaiting' : 'onboarding.welcome.googleWaiting')
          : label}
      </Button>
    );
  };

  return (
    <StepFrame step="welcome" title={t('onboarding.welcome.title')} subtitle={t('onboarding.welcome.subtitle')}>
      <form className="flex flex-col gap-4" onSubmit={(e) => void sendCode(e)} noValidate>
        <Field label={t('onboarding.welcome.emailLabel')} htmlFor="email" error={error || undefined}>
          {/* a text input: an e-mail input would trim the address before the pattern sees it as typed */}
          <Input
            id="email"
            type="text"
            inputMode="email"
            spellCheck={false}
            autoFocus
            autoComplete="email"
            placeholder={t('onboarding.welcome.emailPlaceholder')}
            value={email}
            invalid={Boolean(error)}
            onChange={(e) => setEmail(e.target.value)}
          />
        </Field>
        <Button type="submit" size="lg" className="w-full" disabled={busy}>
          {t(busy ? 'onboarding.welcome.sending' : 'onboarding.welcome.sendCode')}
        </Button>
      </form>
      <div className="flex items-center gap-3 text-[12px] text-dim">
        <div className="h-px flex-1 bg-line" />
        {t('onboarding.welcome.or')}
        <div className="h-px flex-1 bg-line" />
      </div>
      <div className="flex gap-3">
        {providerButton('apple')}
        {providerButton('google')}
      </div>
    </StepFrame>
  );
}
