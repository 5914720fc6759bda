export function SettingsScreen(_props: { onSignedOut: () => void }) { return null; }
