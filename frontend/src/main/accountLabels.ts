// Texts about the account's plan and minutes.
import type { Translate } from '../i18n';
import type { Me } from '../lib/coreTypes';

export const unlimitedMinutes = 100000;

export function planLabel(t: Translate, plan: string | undefined): string {
  switch (plan) {
    case 'pro':
      return t('common.pro');
    case 'pro_byok':
      return t('common.proByok');
    case 'unlimited':
      return t('common.unlimited');
    default:
      return t('common.free');
  }
}

export function isUnlimited(me: Pick<Me, 'plan' | 'minutesLimit'>): boolean {
  return me.plan === 'unlimited' || me.minutesLimit >= unlimitedMinutes;
}

/** "{n} min", or nothing for an unlimited account. */
export function minutesLeftLabel(t: Translate, n: number, me: Me | null | undefined): string | undefined {
  if (me && isUnlimited(me)) return undefined;
  return t('common.min', { n });
}

export function minutesUsedLabel(t: Translate, me: Me): string {
  return isUnlimited(me)
    ? t('common.minutesUsed', { used: me.minutesUsed })
    : t('common.minutesOf', { used: me.minutesUsed, limit: me.minutesLimit });
}
