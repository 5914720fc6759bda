// What the home screen shows about the machine: the audio devices, the permissions and the speech recognition's
// status, loaded when the screen opens, and the sound test with its outcome from the "audio_test" event.
import { useCallback, useEffect, useState } from 'react';
import { coreApi } from '../../lib/api';
import { listenEvent } from '../../lib/bridge';
import type { AudioDevices, AudioTestPayload, PermissionsStatus, SttStatus } from '../../lib/coreTypes';

export type SoundTest = 'idle' | 'playing' | 'ok' | 'failed';

export interface HomeStatus {
  devices: AudioDevices | null;
  perms: PermissionsStatus | null;
  stt: SttStatus | null;
  test: SoundTest;
  /** Starts the sound test; the "audio_test" event tells how it went. */
  startSoundTest(): void;
  /** Asks the speech status again (after the recognition mode changed). */
  refreshStt(): void;
}

const isRecord = (answer: unknown): answer is object => answer != null && typeof answer === 'object';

export function useHomeStatus(): HomeStatus {
  const [devices, setDevices] = useState<AudioDevices | null>(null);
  const [perms, setPerms] = useState<PermissionsStatus | null>(null);
  const [stt, setStt] = useState<SttStatus | null>(null);
  const [test, setTest] = useState<SoundTest>('idle');

  useEffect(() => {
    let shown = true;
    const keep =
      <T,>(set: (v: T) => void) =>
      (answer: T | undefined) => {
        if (shown && isRecord(answer)) set(answer);
      };
    coreApi.listAudioDevices().then(keep(setDevices), () => undefined);
    coreApi.permissionsStatus().then(keep(setPerms), () => undefined);
    coreApi.sttStatus().then(keep(setStt), () => undefined);
    const off = listenEvent<AudioTestPayload | null>('audio_test', (payload) => {
      setTest(payload?.ok === true ? 'ok' : 'failed');
    });
    return () => {
      shown = false;
      off();
    };
  }, []);

  const startSoundTest = useCallback(() => {
    setTest('playing');
    coreApi.audioTestStart().catch(() => setTest('failed'));
  }, []);

  const refreshStt = useCallback(() => {
    coreApi.sttStatus().then(
      (answer) => isRecord(answer) && setStt(answer),
      () => undefined,
    );
  }, []);

  return { devices, perms, stt, test, startSoundTest, refreshStt };
}
