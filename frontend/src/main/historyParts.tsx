// The parts of the history screen the frame and the home screen show. The history module is read as a
// namespace so that the frame keeps working while that module does not offer them.
import type { ComponentType } from 'react';
import * as history from './screens/history';

const parts = history as Record<string, unknown>;

/** The history store follows the "summary" event while the frame is shown. */
export function followSummaries(): () => void {
  const follow = parts.followSummaries;
  if (typeof follow !== 'function') return () => undefined;
  const stop = (follow as () => unknown)();
  return typeof stop === 'function' ? (stop as () => void) : () => undefined;
}

/** The recent-meetings block of the home screen. */
export function RecentMeetings() {
  const Block = parts.RecentMeetings as ComponentType | undefined;
  return Block ? <Block /> : null;
}
