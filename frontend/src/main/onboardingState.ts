// The onboarding record kept on this device, its actions, and the gate that picks what the main window shows.
import type { AccountState } from '../lib/account';

export const onboardingSteps = ['welcome', 'languages', 'privacy', 'permissions', 'sound', 'hotkeys', 'done'] as const;
export type OnboardingStep = (typeof onboardingSteps)[number];

export interface OnboardingRecord {
  step: OnboardingStep;
  completed: boolean;
  legalAccepted: boolean;
  soundOk: boolean;
}

export type OnboardingAction =
  | { type: 'next' }
  | { type: 'back' }
  | { type: 'goto'; step: OnboardingStep }
  | { type: 'soundOk' }
  | { type: 'finish' }
  | { type: 'acceptLegal' }
  | { type: 'reset' };

export const onboardingKey = 'orvek.onboarding';

export const onboardingDefaults: OnboardingRecord = {
  step: 'welcome',
  completed: false,
  legalAccepted: false,
  soundOk: false,
};

function isStep(v: unknown): v is OnboardingStep {
  return typeof v === 'string' && (onboardingSteps as readonly string[]).includes(v);
}

export function loadOnboarding(): OnboardingRecord {
  let stored: unknown;
  try {
    const text = globalThis.localStorage?.getItem(onboardingKey);
    if (text == null) return { ...onboardingDefaults };
    stored = JSON.parse(text);
  } catch {
    return { ...onboardingDefaults };
  }
  if (stored === null || typeof stored !== 'object' || Array.isArray(stored)) return { ...onboardingDefaults };
  const record = { ...onboardingDefaults, ...(stored as Partial<OnboardingRecord>) };
  if (!isStep(record.step)) record.step = 'welcome';
  return record;
}

export function saveOnboarding(record: OnboardingRecord): void {
  try {
    globalThis.localStorage?.setItem(onboardingKey, JSON.stringify(record));
  } catch {
    // storage unavailable: the record lives on in memory
  }
}

export function onboardingReducer(record: OnboardingRecord, action: OnboardingAction): OnboardingRecord {
  const at = onboardingSteps.indexOf(record.step);
  switch (action.type) {
    case 'next':
      return { ...record, step: onboardingSteps[Math.min(at + 1, onboardingSteps.length - 1)] };
    case 'back':
      return { ...record, step: onboardingSteps[Math.max(at - 1, 0)] };
    case 'goto':
      return isStep(action.step) ? { ...record, step: action.step } : record;
    case 'soundOk':
      return { ...record, soundOk: true };
    case 'finish':
      return { ...record, completed: true, step: 'done' };
    case 'acceptLegal':
      return { ...record, legalAccepted: true };
    case 'reset':
      return { ...onboardingDefaults };
    default:
      return record;
  }
}

export type GateView = 'onboarding' | 'legal' | 'app';

export function gateView(record: OnboardingRecord, account: Pick<AccountState, 'me' | 'offline'>): GateView {
  if (!record.completed || (account.me === null && !account.offline)) return 'onboarding';
  if (!record.legalAccepted) return 'legal';
  return 'app';
}
