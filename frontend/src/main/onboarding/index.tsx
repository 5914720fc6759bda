export function Onboarding(_props: { record: unknown; dispatch: (action: never) => void }) { return null; }
