// The first-run flow of the main window: sign-in, languages, recognition, permissions, sound check,
// shortcuts and the way into the application. Progress lives in the onboarding record.
import { useEffect, type Dispatch } from 'react';
import { accountStore } from '../../lib/account';
import { useStore } from '../../lib/store';
import { navigate } from '../nav';
import type { OnboardingAction, OnboardingRecord } from '../onboardingState';
import { PermissionsStep } from './PermissionsStep';
import { PrivacyStep } from './PrivacyStep';
import { SignInStep } from './SignInStep';
import { SoundStep } from './SoundStep';
import { DoneStep, HotkeysStep, LanguagesStep } from './steps';

export { HotkeyList } from './HotkeyList';
export { StepFrame, progressSteps, progressPosition } from './StepFrame';
export { usePermissionPoll } from './PermissionsStep';

export interface OnboardingProps {
  record: OnboardingRecord;
  dispatch: Dispatch<OnboardingAction>;
}

export function OnboardingFlow({ record, dispatch }: OnboardingProps) {
  const signedIn = useStore(accountStore, (a) => a.me !== null);
  const step = signedIn ? record.step : 'welcome';

  useEffect(() => {
    if (!signedIn && record.step !== 'welcome') dispatch({ type: 'goto', step: 'welcome' });
  }, [signedIn, record.step, dispatch]);

  const back = () => dispatch({ type: 'back' });
  const next = () => dispatch({ type: 'next' });
  // Each step is keyed by its name so that leaving it drops its local state.
  switch (step) {
    case 'welcome':
      return <SignInStep key="welcome" onSignedIn={next} />;
    case 'languages':
      return <LanguagesStep key="languages" back={back} next={next} />;
    case 'privacy':
      return <PrivacyStep key="privacy" back={back} next={next} />;
    case 'permissions':
      return <PermissionsStep key="permissions" back={back} next={next} />;
    case 'sound':
      return <SoundStep key="sound" back={back} next={next} onSoundOk={() => dispatch({ type: 'soundOk' })} />;
    case 'hotkeys':
      return <HotkeysStep key="hotkeys" back={back} next={next} />;
    default:
      return (
        <DoneStep
          key="done"
          onHome={() => {
            dispatch({ type: 'finish' });
            navigate('home');
          }}
          onContext={() => {
            dispatch({ type: 'finish' });
            navigate('context', 'new');
          }}
        />
      );
  }
}

/** What the gate mounts while the onboarding is shown. */
export function Onboarding(props: OnboardingProps) {
  return <OnboardingFlow {...props} />;
}
