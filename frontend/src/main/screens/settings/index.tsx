// The settings screen: every user choice in sections on one scrolling page, with a side navigation.
import { useEffect, useState } from 'react';
import { accountStore, signOut } from '../../../lib/account';
import { coreApi } from '../../../lib/api';
import { inShell } from '../../../lib/bridge';
import { deviceLocalStore, setDeviceLocal } from '../../../lib/deviceLocal';
import { saveOverlaySettings, saveSettings, settingsStore, type SettingsUpdate } from '../../../lib/settings';
import { useStore } from '../../../lib/store';
import { showToast } from '../../../lib/toast';
import type { OverlaySettings } from '../../../lib/coreTypes';
import { locales, useI18n, type Locale, type Translate } from '../../../i18n';
import { minutesUsedLabel, planLabel } from '../../accountLabels';
import { Chip, Panel, Slider } from '../../../ui/controls';
import { FeaturesPanel } from '../../FeaturesPanel';
import { languageOptions } from '../../languages';
import { navStore } from '../../nav';
import { Button, Field, Select } from '../../../ui';
import { HotkeyList } from '../../onboarding/HotkeyList';
import {
  callDetectionModes,
  frontEndVersion,
  InfoRow,
  overlayThemes,
  SettingsSection,
  settingsSections,
  ToggleRow,
  type SettingsSectionId,
} from './parts';
import { ProviderKeysSection } from './ProviderKeysSection';
import { RecognitionSection } from './RecognitionSection';
import { SupportSection } from './SupportSection';
import { UpdatesSection } from './UpdatesSection';
import type { AudioDevice, AudioDevices } from '../../../lib/coreTypes';

export { ProviderKeysSection, RecognitionSection, SupportSection, UpdatesSection };
export { ReportDialog } from './SupportSection';

function asDevices(answer: unknown): AudioDevices {
  const a = (answer ?? {}) as Partial<AudioDevices>;
  return { inputs: Array.isArray(a.inputs) ? a.inputs : [], outputs: Array.isArray(a.outputs) ? a.outputs : [] };
}

/** Saves through the settings store; a refusal shows the error toast (the store has rolled back). */
function saveWith(t: Translate, update: SettingsUpdate): void {
  saveSettings(update).catch((e) => showToast(t('toast.error', { message: String(e) }), 'error'));
}

function saveOverlay(t: Translate, partial: Partial<OverlaySettings>): void {
  saveOverlaySettings(partial).catch((e) => showToast(t('toast.error', { message: String(e) }), 'error'));
}

export function SettingsScreen({ onSignedOut }: { onSignedOut: () => void }) {
  const { t, locale, setLocale } = useI18n();
  const settings = useStore(settingsStore);
  const me = useStore(accountStore, (a) => a.me);
  const local = useStore(deviceLocalStore);
  const param = useStore(navStore, (n) => n.param);
  const [devices, setDevices] = useState<AudioDevices>({ inputs: [], outputs: [] });

  const refreshDevices = () => coreApi.listAudioDevices().then((d) => setDevices(asDevices(d)), () => undefined);
  useEffect(() => {
    void refreshDevices();
  }, []);
  useEffect(() => {
    if (param && (settingsSections as readonly string[]).includes(param)) {
      document.getElementById(`s-${param}`)?.scrollIntoView?.({ block: 'start' });
    }
  }, [param]);

  const logout = () =>
    signOut().then(
      () => {
        showToast(t('settings.account.signedOut'));
        onSignedOut();
      },
      () => undefined,
    );

  const deviceOptions = (list: AudioDevice[]) => [
    { value: '', label: t('settings.audio.default') },
    ...list.map((d) => ({ value: d.id, label: d.name })),
  ];
  const title = (id: SettingsSectionId) => t(`settings.sections.${id}`);

  return (
    <div className="mx-auto flex max-w-[900px] gap-8 px-6 pt-6 pb-16">
      <nav aria-label={t('settings.title')} className="sticky top-6 hidden w-[180px] shrink-0 self-start md:block">
        <ul className="flex flex-col gap-0.5">
          {settingsSections.map((id) => (
            <li key={id}>
              <a
                href={`#s-${id}`}
                className="block rounded-btn px-3 py-1.5 text-[13px] leading-snug break-words text-mute hover:bg-ink/4 hover:text-ink"
              >
                {title(id)}
              </a>
            </li>
          ))}
        </ul>
      </nav>
      <div className="flex max-w-[672px] min-w-0 flex-1 flex-col gap-10">
        <h1 className="text-[26px] font-extrabold">{t('settings.title')}</h1>

        <SettingsSection id="account" title={title('account')}>
          {me ? (
            <div className="flex flex-col gap-2">
              <InfoRow label={t('settings.account.email')} value={me.email} />
              <InfoRow label={t('settings.account.plan')} value={planLabel(t, me.plan)} />
              <InfoRow label={t('settings.account.minutes')} value={minutesUsedLabel(t, me)} />
              <div className="pt-2">
                <Button size="sm" variant="ghost" onClick={() => void logout()}>
                  {t('settings.account.logout')}
                </Button>
              </div>
            </div>
          ) : (
            <p className="text-[14px] text-mute">{t('settings.account.notSignedIn')}</p>
          )}
        </SettingsSection>

        <SettingsSection id="features" title={title('features')}>
          <p className="text-[14px] text-mute">{t('features.intro')}</p>
          <FeaturesPanel />
        </SettingsSection>

        <SettingsSection id="languages" title={title('languages')}>
          <Field label={t('settings.languages.ui')} htmlFor="ui-lang" hint={t('settings.languages.uiLocal')}>
            <Select
              id="ui-lang"
              value={locale}
              options={locales.map((l) => ({ value: l, label: t(`langs.${l}`) }))}
              onChange={(v) => setLocale(v as Locale)}
            />
          </Field>
          <Field label={t('settings.languages.native')} htmlFor="native">
            <Select
              id="native"
              value={settings.languages.target}
              options={languageOptions(t)}
              onChange={(v) => saveWith(t, (s) => ({ ...s, languages: { ...s.languages, target: v } }))}
            />
          </Field>
          <Field label={t('settings.languages.source')} htmlFor="source">
            <Select
              id="source"
              value={settings.languages.source}
              options={languageOptions(t, true)}
              onChange={(v) => saveWith(t, (s) => ({ ...s, languages: { ...s.languages, source: v } }))}
            />
          </Field>
        </SettingsSection>

        <SettingsSection id="audio" title={title('audio')}>
          <Field label={t('settings.audio.input')} htmlFor="in-dev">
            <Select
              id="in-dev"
              value={local.inputDevice}
              options={deviceOptions(devices.inputs)}
              onChange={(v) => setDeviceLocal({ inputDevice: v })}
            />
          </Field>
          <Field label={t('settings.audio.output')} htmlFor="out-dev">
            <Select
              id="out-dev"
              value={local.outputDevice}
              options={deviceOptions(devices.outputs)}
              onChange={(v) => setDeviceLocal({ outputDevice: v })}
            />
          </Field>
          <div className="flex gap-2">
            <Button size="sm" variant="ghost" onClick={() => void refreshDevices()}>
              {t('settings.audio.refresh')}
            </Button>
            <Button size="sm" variant="ghost" onClick={() => coreApi.audioTestStart().catch(() => undefined)}>
              {t('settings.audio.test')}
            </Button>
          </div>
        </SettingsSection>

        <SettingsSection id="overlay" title={title('overlay')}>
          <div className="flex items-center justify-between gap-4">
            <div className="min-w-0">
              <div className="text-[14px] font-medium">{t('settings.overlay.windows')}</div>
              <div className="mt-0.5 text-[13px] text-mute">{t('settings.overlay.windowsDesc')}</div>
            </div>
            <Button
              size="sm"
              variant="ghost"
              className="shrink-0"
              onClick={() =>
                coreApi.resetOverlayLayout().catch((e) => showToast(t('toast.error', { message: String(e) }), 'error'))
              }
            >
              {t('live.resetWindows')}
            </Button>
          </div>
          <Field label={t('settings.overlay.opacity')}>
            <Slider
              min={30}
              max={100}
              value={settings.overlay.opacity}
              label={t('settings.overlay.opacity')}
              display={`${settings.overlay.opacity} %`}
              onChange={(opacity) => saveOverlay(t, { opacity })}
            />
          </Field>
          <Field label={t('settings.overlay.fontSize')}>
            <Slider
              min={12}
              max={24}
              value={settings.overlay.fontSize}
              label={t('settings.overlay.fontSize')}
              display={`${settings.overlay.fontSize} px`}
              onChange={(fontSize) => saveOverlay(t, { fontSize })}
            />
          </Field>
          <Field label={t('settings.overlay.theme')}>
            <div className="flex flex-wrap gap-2">
              {overlayThemes.map((theme) => (
                <Chip key={theme} active={settings.overlay.theme === theme} onClick={() => saveOverlay(t, { theme })}>
                  {t(`settings.overlay.themes.${theme}`)}
                </Chip>
              ))}
            </div>
          </Field>
        </SettingsSection>

        <SettingsSection id="hotkeys" title={title('hotkeys')}>
          <p className="text-[14px] text-mute">{t('settings.hotkeys.desc')}</p>
          <Panel>
            <HotkeyList />
          </Panel>
        </SettingsSection>

        <SettingsSection id="ai" title={title('ai')}>
          <RecognitionSection
            mode={settings.ai.sttMode}
            onMode={(sttMode) => saveWith(t, (s) => ({ ...s, ai: { ...s.ai, sttMode } }))}
          />
        </SettingsSection>

        <SettingsSection id="byok" title={title('byok')}>
          <ProviderKeysSection signedIn={me !== null} />
        </SettingsSection>

        <SettingsSection id="privacy" title={title('privacy')}>
          <InfoRow label={t('settings.privacy.history')} value={t('settings.privacy.historyLocal')} />
          <ToggleRow
            title={t('settings.privacy.summary')}
            description={t('settings.privacy.summaryDesc')}
            checked={settings.privacy.sendTranscriptForSummary}
            onChange={(on) =>
              saveWith(t, (s) => ({ ...s, privacy: { ...s.privacy, sendTranscriptForSummary: on } }))
            }
          />
          <ToggleRow
            title={t('settings.privacy.telemetry')}
            description={t('settings.privacy.telemetryDesc')}
            checked={settings.privacy.telemetry}
            onChange={(on) => saveWith(t, (s) => ({ ...s, privacy: { ...s.privacy, telemetry: on } }))}
          />
        </SettingsSection>

        <SettingsSection id="startup" title={title('startup')}>
          <ToggleRow
            title={t('settings.startup.autostart')}
            description={t('settings.startup.autostartDesc')}
            checked={settings.autostart}
            onChange={(autostart) => saveWith(t, { autostart })}
          />
          <Field
            label={t('settings.startup.callDetection')}
            hint={
              (callDetectionModes as readonly string[]).includes(settings.callDetection)
                ? t(`settings.startup.callDetectionHints.${settings.callDetection}`)
                : undefined
            }
          >
            <div className="flex flex-wrap gap-2">
              {callDetectionModes.map((mode) => (
                <Chip
                  key={mode}
                  active={settings.callDetection === mode}
                  onClick={() => saveWith(t, { callDetection: mode })}
                >
                  {t(`settings.startup.callDetectionModes.${mode}`)}
                </Chip>
              ))}
            </div>
          </Field>
        </SettingsSection>

        <SettingsSection id="updates" title={title('updates')}>
          <UpdatesSection />
        </SettingsSection>

        <SettingsSection id="support" title={title('support')}>
          <SupportSection />
        </SettingsSection>

        <SettingsSection id="about" title={title('about')}>
          <InfoRow label={t('settings.about.version')} value={<span className="font-mono">{frontEndVersion}</span>} />
          <InfoRow
            label={t('settings.about.mode')}
            value={t(inShell ? 'settings.about.desktop' : 'settings.about.browser')}
          />
        </SettingsSection>
      </div>
    </div>
  );
}
