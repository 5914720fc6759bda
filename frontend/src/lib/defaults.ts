// The page's default settings; every value agrees with the core's default for the same key.
import type { Features, Settings } from './coreTypes';

export const defaultFeatures: Features = {
  transcript: true,
  translation: true,
  prompter: true,
  prompterAuto: true,
  recording: true,
};

export const overlayDefaults = { opacity: 85, fontSize: 15, theme: 'dark' } as const;

export const settingsDefaults: Settings = {
  languages: { source: '', target: 'ru' },
  overlay: { ...overlayDefaults },
  features: { ...defaultFeatures },
  ai: { sttMode: 'auto' },
  privacy: { sendTranscriptForSummary: true, telemetry: true },
  callDetection: 'ask',
  autostart: false,
};
