// The history screen, the home screen's recent meetings and the followers of the "summary" event and of a
// meeting's end.
export { HistoryScreen, RecentMeetings } from './HistoryScreen';
export { followMeetingEnds, followSummaries } from './historyStore';
