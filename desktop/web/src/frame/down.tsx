// The notice above every screen while the service does not answer, with the
// way forward right there: "Start Korva", wherever the person is.
import type { VNode } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';

import type { Lookup } from '../text/dictionary';

export interface DownNoticeProps {
  sentence: string;
  // False where the screen itself offers the start (Devices), so that one
  // button, not two, says "Start Korva".
  offerStart: boolean;
  start: () => Promise<boolean>;
  pollNow: () => void;
  text: Lookup;
}

export function DownNotice({ sentence, offerStart, start, pollNow, text }: DownNoticeProps): VNode {
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState(false);
  const live = useRef(true);
  useEffect(
    () => () => {
      live.current = false;
    },
    [],
  );
  const onStart = async () => {
    setBusy(true);
    setFailed(false);
    const started = await start().catch(() => false);
    if (!live.current) return;
    setBusy(false);
    if (!started) setFailed(true);
    pollNow();
  };
  return (
    <div class="health-down">
      <p role="alert">{sentence}</p>
      {offerStart ? (
        <button type="button" class="qz-btn" disabled={busy} onClick={() => void onStart()}>
          {text('devices.start')}
        </button>
      ) : null}
      {offerStart && failed ? <p class="health-down-failed">{text('devices.startFailed')}</p> : null}
    </div>
  );
}
