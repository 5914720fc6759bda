export { navStore, navigate, screens, type Screen, type NavState } from './nav';
export { presetsStore, loadPresets, savePreset, deletePreset, type PresetsState } from './presets';
export { languageCodes, languageOptions } from './languages';
export { planLabel, isUnlimited, minutesLeftLabel, minutesUsedLabel, unlimitedMinutes } from './accountLabels';
export { formatClock, formatBytes } from './format';
export { Chip, Panel, Switch, Slider, KeyCap } from './controls';
export { FeaturesPanel } from './FeaturesPanel';
