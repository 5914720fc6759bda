// The overlay page: the transcript panel, the suggestions panel, or both side by side.
import { useMemo } from 'react';
import { classNames } from '../lib/classNames';
import { PanelEnvContext } from './chrome';
import { PrompterPanel, SpeechPanel } from './panels';
import { useOverlayState, type OverlayMode } from './useOverlayState';

export function OverlayApp({ mode }: { mode: OverlayMode }) {
  const { state, dispatch, unlocked } = useOverlayState(mode);
  const env = useMemo(() => ({ engine: state.engine, unlocked, inert: mode.inert }), [state.engine, unlocked, mode.inert]);
  const panels = mode.query.panels;
  return (
    <PanelEnvContext.Provider value={env}>
      <div
        className={classNames('ov-root', panels === 'both' && 'ov-both', mode.reporting && 'ov-shell')}
        data-panels={panels}
      >
        {panels !== 'prompter' && <SpeechPanel state={state} dispatch={dispatch} />}
        {panels !== 'speech' && <PrompterPanel state={state} dispatch={dispatch} />}
      </div>
    </PanelEnvContext.Provider>
  );
}
