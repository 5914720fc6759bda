// The common layout of every onboarding step: header with the step count, progress bar, title, content
// and the footer with Back and the next button.
import type { ReactNode } from 'react';
import { classNames } from '../../lib/classNames';
import { useI18n } from '../../i18n';
import { Button } from '../../ui';
import { Wordmark } from '../LogoMark';
import type { OnboardingStep } from '../onboardingState';

export const progressSteps = ['signin', 'code', 'languages', 'privacy', 'permissions', 'sound', 'hotkeys', 'done'] as const;

/** The 1-based position of a step in the progress header; "welcome" counts as sign-in or code. */
export function progressPosition(step: OnboardingStep, codeSent = false): number {
  const name = step === 'welcome' ? (codeSent ? 'code' : 'signin') : step;
  return progressSteps.indexOf(name as (typeof progressSteps)[number]) + 1;
}

export interface StepFrameProps {
  step: OnboardingStep;
  title: ReactNode;
  subtitle?: ReactNode;
  children?: ReactNode;
  back?: () => void;
  next?: () => void;
  nextLabel?: string;
  nextDisabled?: boolean;
  footerExtra?: ReactNode;
  codeSent?: boolean;
  wide?: boolean;
}

export function StepFrame({
  step,
  title,
  subtitle,
  children,
  back,
  next,
  nextLabel,
  nextDisabled,
  footerExtra,
  codeSent,
  wide,
}: StepFrameProps) {
  const { t } = useI18n();
  const n = progressPosition(step, codeSent);
  const total = progressSteps.length;
  return (
    <div className="scroll h-full overflow-y-auto" data-testid="onboarding">
      <div className={classNames('mx-auto flex min-h-full w-full flex-col px-6 py-8', wide ? 'max-w-[768px]' : 'max-w-[576px]')}>
        <header className="flex items-center justify-between gap-4">
          <Wordmark />
          <span className="text-[13px] text-mute" data-testid="step-of">
            {t('onboarding.stepOf', { n, total })}
          </span>
        </header>
        <div className="mt-4 flex gap-1" aria-hidden="true">
          {progressSteps.map((s, i) => (
            <div key={s} className={classNames('h-1 flex-1 rounded-full', i < n ? 'bg-accent' : 'bg-ink/10')} />
          ))}
        </div>
        <h1 className="mt-10 text-[30px] leading-tight font-extrabold">{title}</h1>
        {subtitle !== undefined && <p className="mt-2 max-w-[52ch] text-[15px] text-mute">{subtitle}</p>}
        <div className="mt-8 flex flex-col gap-4">{children}</div>
        {(back || next || footerExtra) && (
          <footer className="mt-10 flex items-center justify-between gap-3 pb-2">
            <div>
              {back && (
                <Button variant="ghost" onClick={back}>
                  {t('common.back')}
                </Button>
              )}
            </div>
            <div className="flex flex-wrap items-center justify-end gap-2">
              {footerExtra}
              {next && (
                <Button onClick={next} disabled={nextDisabled}>
                  {nextLabel ?? t('common.continue')}
                </Button>
              )}
            </div>
          </footer>
        )}
      </div>
    </div>
  );
}
