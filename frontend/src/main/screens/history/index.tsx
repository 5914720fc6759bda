// The history screen, the home screen's recent meetings and the follower of the "summary" event.
export { HistoryScreen, RecentMeetings } from './HistoryScreen';
export { followSummaries } from './historyStore';
