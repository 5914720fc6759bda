// The shorter onboarding steps: languages, shortcuts with the overlay demo, and the last step.
import { useState } from 'react';
import { keyLabels } from '../../lib/keys';
import { saveSettings, settingsStore } from '../../lib/settings';
import { useStore } from '../../lib/store';
import { useI18n } from '../../i18n';
import { KeyCap, Panel } from '../../ui/controls';
import { languageOptions } from '../languages';
import { Button, Field, Select } from '../../ui';
import { HotkeyList } from './HotkeyList';
import { StepFrame } from './StepFrame';

interface Moves {
  back: () => void;
  next: () => void;
}

export function LanguagesStep({ back, next }: Moves) {
  const { t } = useI18n();
  const languages = useStore(settingsStore, (s) => s.languages);
  const save = (key: 'target' | 'source', value: string) => {
    // a refused save rolls back in the store; nothing else to show here
    saveSettings((s) => ({ ...s, languages: { ...s.languages, [key]: value } })).catch(() => undefined);
  };
  return (
    <StepFrame step="languages" title={t('onboarding.languages.title')} subtitle={t('onboarding.languages.hint')} back={back} next={next}>
      <Field label={t('onboarding.languages.native')} htmlFor="native">
        <Select id="native" value={languages.target} options={languageOptions(t)} onChange={(v) => save('target', v)} />
      </Field>
      <Field label={t('onboarding.languages.source')} htmlFor="source">
        <Select id="source" value={languages.source} options={languageOptions(t, true)} onChange={(v) => save('source', v)} />
      </Field>
    </StepFrame>
  );
}

/** A meeting window with the overlay page replaying its demo over it. */
export function OverlayDemo() {
  const { t } = useI18n();
  return (
    <div className="flex flex-col gap-2">
      <div
        className="relative aspect-[16/10] w-full overflow-hidden rounded-panel border border-line"
        style={{ background: '#05070B' }}
      >
        <div className="flex h-7 items-center gap-1.5 px-3" style={{ background: '#141922' }}>
          {['#ff5f57', '#febc2e', '#28c840'].map((c) => (
            <span key={c} className="size-2.5 rounded-full" style={{ background: c }} />
          ))}
          <span className="ml-2 truncate text-[11px] text-[#8b93a1]">Zoom Meeting — Series A discussion</span>
        </div>
        <div className="absolute inset-x-3 top-10 bottom-3 flex gap-2">
          <div className="relative flex-1 rounded-lg bg-[#1b2130]">
            <span aria-hidden="true" className="pulse absolute inset-0 rounded-lg border-2 border-accent" />
            <span className="absolute bottom-1.5 left-2 rounded bg-black/50 px-1.5 text-[10px] text-white">Jordan Lee</span>
          </div>
          <div className="relative flex-1 rounded-lg border border-white/10 bg-[#1b2130]">
            <span className="absolute bottom-1.5 left-2 rounded bg-black/50 px-1.5 text-[10px] text-white">You</span>
          </div>
        </div>
        <iframe
          title="overlay demo"
          src="/overlay.html?demo=1&w=both&embed=1"
          className="absolute top-0 left-0 border-0 bg-transparent"
          style={{ width: '166.67%', height: '166.67%', transform: 'scale(0.6)', transformOrigin: 'top left' }}
        />
      </div>
      <p className="text-[12px] text-dim">{t('onboarding.hotkeys.demoHint')}</p>
    </div>
  );
}

export function HotkeysStep({ back, next }: Moves) {
  const { t } = useI18n();
  const [demo, setDemo] = useState(false);
  const toggle = (
    <Button variant="ghost" size="sm" onClick={() => setDemo((d) => !d)}>
      {t(demo ? 'onboarding.hotkeys.hideDemo' : 'onboarding.hotkeys.tryNow')}
    </Button>
  );
  return (
    <StepFrame
      step="hotkeys"
      wide={demo}
      title={t('onboarding.hotkeys.title')}
      subtitle={t('onboarding.hotkeys.subtitle')}
      back={back}
      next={next}
    >
      {demo ? (
        <div className="grid grid-cols-[1fr_1.3fr] items-start gap-4">
          <div className="flex flex-col gap-3">
            <Panel>
              <HotkeyList />
            </Panel>
            <div>{toggle}</div>
          </div>
          <OverlayDemo />
        </div>
      ) : (
        <>
          <Panel>
            <HotkeyList />
          </Panel>
          <div>{toggle}</div>
        </>
      )}
    </StepFrame>
  );
}

export function DoneStep({ onHome, onContext }: { onHome: () => void; onContext: () => void }) {
  const { t } = useI18n();
  return (
    <StepFrame step="done" title={t('onboarding.done.title')}>
      <p className="flex flex-wrap items-center gap-2 text-[15px] text-mute">
        {t('onboarding.done.subtitle')}
        <KeyCap text={keyLabels.toggle} className="h-8 px-2.5 text-[15px]" />
      </p>
      <div className="mt-4 flex flex-col gap-3">
        <Button size="lg" className="w-full" onClick={onHome}>
          {t('onboarding.done.goHome')}
        </Button>
        <Button size="lg" variant="ghost" className="w-full" onClick={onContext}>
          {t('onboarding.done.setupContext')}
        </Button>
      </div>
    </StepFrame>
  );
}
