import { afterEach, describe, expect, it } from 'vitest';
import { gateView, loadOnboarding, onboardingDefaults, onboardingKey, onboardingReducer, type OnboardingRecord } from './onboardingState';

afterEach(() => localStorage.clear());

const me = { email: 'a@b.c', plan: 'free', minutesUsed: 1, minutesLimit: 40, periodEnd: null };

describe('onboarding record', () => {
  it.each<[string, string | null, Partial<OnboardingRecord>]>([
    ['no entry', null, {}],
    ['invalid JSON', '{oops', {}],
    ['not an object', '[1,2]', {}],
    ['an unknown step with its flags', '{"step":"nowhere","completed":true,"soundOk":true}', { completed: true, soundOk: true }],
    ['a known step', '{"step":"sound"}', { step: 'sound' }],
  ])('loads %s', (_name, stored, expected) => {
    if (stored !== null) localStorage.setItem(onboardingKey, stored);
    expect(loadOnboarding()).toEqual({ ...onboardingDefaults, ...expected });
  });

  it('steps forward and back within the seven steps', () => {
    let r = onboardingReducer(onboardingDefaults, { type: 'back' });
    expect(r.step).toBe('welcome');
    for (let i = 0; i < 9; i++) r = onboardingReducer(r, { type: 'next' });
    expect(r.step).toBe('done');
    r = onboardingReducer(onboardingReducer(r, { type: 'goto', step: 'privacy' }), { type: 'soundOk' });
    expect(r).toMatchObject({ step: 'privacy', soundOk: true });
    r = onboardingReducer(onboardingReducer(r, { type: 'finish' }), { type: 'acceptLegal' });
    expect(r).toEqual({ step: 'done', completed: true, legalAccepted: true, soundOk: true });
    expect(onboardingReducer(r, { type: 'reset' })).toEqual(onboardingDefaults);
  });
});

describe('gate', () => {
  const rec = (completed: boolean, legalAccepted: boolean) => ({ ...onboardingDefaults, completed, legalAccepted });
  it.each<[string, OnboardingRecord, { me: typeof me | null; offline: boolean }, string]>([
    ['first start, signed out, online', rec(false, false), { me: null, offline: false }, 'onboarding'],
    ['not completed, signed in', rec(false, true), { me, offline: false }, 'onboarding'],
    ['completed and accepted, sign-in lapsed, online', rec(true, true), { me: null, offline: false }, 'onboarding'],
    ['completed, not accepted, offline without account', rec(true, false), { me: null, offline: true }, 'legal'],
    ['completed, not accepted, signed in', rec(true, false), { me, offline: false }, 'legal'],
    ['completed and accepted, offline without account', rec(true, true), { me: null, offline: true }, 'app'],
    ['completed and accepted, signed in', rec(true, true), { me, offline: false }, 'app'],
  ])('%s → %s', (_name, record, account, view) => {
    expect(gateView(record, account)).toBe(view);
  });
});
