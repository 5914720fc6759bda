export function ContextScreen() { return null; }
