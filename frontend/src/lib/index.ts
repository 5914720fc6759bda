// The library both pages share: bridge, typed commands, stores, settings, texts and primitives.
export { inShell, listenEvent, emitToSelf, openExternal, restartApp, windowLabel } from './bridge';
export { coreApi, type CoreApi } from './api';
export { createStore, createPersistedStore, useStore, type Store } from './store';
export {
  settingsDefaults,
  overlayDefaults,
  defaultFeatures,
  normalizeSettings,
  settingsStore,
  settingsLoaded,
  loadSettings,
  saveSettings,
  saveOverlaySettings,
  startSettingsSync,
  applyTheme,
  followTheme,
} from './settings';
export { featureSwitches, featuresStore, startFeaturesSync, changeFeature } from './features';
export { deviceLocalStore, setDeviceLocal, type DeviceLocal } from './deviceLocal';
export { accountStore, refreshAccount, startOfflinePoll, setSignedIn, signOut, type AccountState } from './account';
export { toastStore, showToast, dismissToast, type Toast, type ToastKind } from './toast';
export { classNames } from './classNames';
export { keyLabels, shortcutOrder, type ShortcutName } from './keys';
export { translate, useI18n, setLocale, currentLocale, detectLocale, locales, type Locale } from '../i18n';
export * from './coreTypes';
