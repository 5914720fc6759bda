// The root of the main window's page: starts the page's stores and shows the onboarding, the consent notice
// or the application, as the gate decides.
import { useEffect, useReducer } from 'react';
import { accountStore, refreshAccount, startOfflinePoll } from '../lib/account';
import { startFeaturesSync } from '../lib/features';
import { followTheme, loadSettings, settingsLoaded } from '../lib/settings';
import { useStore } from '../lib/store';
import { navStore } from './nav';
import { loadPresets } from './presets';
import { CallPrompt } from './CallPrompt';
import { ConsentScreen } from './ConsentScreen';
import { AppFrame } from './Frame';
import { HomeScreen } from './home/HomeScreen';
import { LiveScreen } from './live/LiveScreen';
import { Onboarding } from './onboarding';
import { gateView, loadOnboarding, onboardingReducer, saveOnboarding } from './onboardingState';
import { ContextScreen } from './screens/context';
import { HistoryScreen } from './screens/history';
import { SettingsScreen } from './screens/settings';
import { startSessionEvents } from './sessionStore';
import { ToastStack } from './ToastStack';

function CurrentScreen({ onSignedOut }: { onSignedOut: () => void }) {
  const screen = useStore(navStore, (n) => n.screen);
  switch (screen) {
    case 'live':
      return <LiveScreen />;
    case 'context':
      return <ContextScreen />;
    case 'history':
      return <HistoryScreen />;
    case 'settings':
      return <SettingsScreen onSignedOut={onSignedOut} />;
    default:
      return <HomeScreen />;
  }
}

export function MainRoot() {
  const [record, dispatch] = useReducer(onboardingReducer, undefined, loadOnboarding);
  const account = useStore(accountStore);
  const settingsReady = useStore(settingsLoaded);

  useEffect(() => saveOnboarding(record), [record]);

  useEffect(() => {
    loadSettings().catch(() => undefined);
    void refreshAccount();
    loadPresets().catch(() => undefined);
    const stops = [startFeaturesSync(), startSessionEvents(), startOfflinePoll(20000), followTheme()];
    return () => stops.forEach((stop) => stop());
  }, []);

  if (!account.loaded || !settingsReady) return null;
  switch (gateView(record, account)) {
    case 'onboarding':
      return (
        <>
          <Onboarding record={record} dispatch={dispatch} />
          <ToastStack />
        </>
      );
    case 'legal':
      return (
        <>
          <ConsentScreen onAccept={() => dispatch({ type: 'acceptLegal' })} />
          <ToastStack />
        </>
      );
    default:
      return (
        <>
          <AppFrame>
            <CurrentScreen onSignedOut={() => dispatch({ type: 'reset' })} />
          </AppFrame>
          <CallPrompt />
        </>
      );
  }
}
