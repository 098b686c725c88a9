// The side navigation's hold-to-stop control: the state emblem inside a ring
// that fills while the mark is held. A completed hold asks the service to
// stop every agent; whether it did is left to the next poll, so a failed
// stop is never shown as one.
import type { VNode } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';

import { StateEmblem } from '../pieces/layout';
import { holdController, type HoldController } from '../pieces/hold';
import type { Lookup } from '../text/dictionary';
import type { ServiceCall } from './state';
import type { StateWords } from './words';
import { apiPath } from '../shell/api-path';

export const RING = 141.4;

export interface SideHoldProps {
  words: StateWords;
  text: Lookup;
  call: ServiceCall;
  pollNow: () => void;
}

function isHoldKey(event: KeyboardEvent): boolean {
  return event.key === ' ' || event.key === 'Enter';
}

export function SideHold({ words, text, call, pollNow }: SideHoldProps): VNode {
  const [progress, setProgress] = useState(0);
  const hold = useRef<HoldController | null>(null);
  const latest = useRef({ call, pollNow });
  latest.current = { call, pollNow };

  useEffect(() => {
    hold.current = holdController({
      duration: 2000,
      now: () => performance.now(),
      requestFrame: (cb) => requestAnimationFrame(cb),
      cancelFrame: (id) => cancelAnimationFrame(id),
      onProgress: setProgress,
      onStop: () => {
        setProgress(0);
        const { call: send, pollNow: poll } = latest.current;
        send('POST', apiPath.kill, {}).then(poll, poll);
      },
    });
    return () => hold.current?.up();
  }, []);

  // Once everything is stopped there is nothing left to stop: the control
  // only says where to start the Agents again.
  const stopped = words.state === 'stopped';
  const down = () => {
    if (!stopped) hold.current?.down();
  };
  const up = () => hold.current?.up();
  const holding = progress > 0 && progress < 1;

  return (
    <div class="side-hold">
      <button
        type="button"
        class="hold-mark"
        aria-label={text(stopped ? 'state.stopped.tip' : 'hold.side.aria')}
        aria-disabled={stopped ? 'true' : undefined}
        onPointerDown={down}
        onPointerUp={up}
        onPointerLeave={up}
        onPointerCancel={up}
        onKeyDown={(event) => {
          if (!isHoldKey(event)) return;
          event.preventDefault();
          if (!event.repeat) down();
        }}
        onKeyUp={(event) => {
          if (!isHoldKey(event)) return;
          event.preventDefault();
          up();
        }}
        onBlur={up}
      >
        <svg class="ring" viewBox="0 0 48 48" width="48" height="48" aria-hidden="true">
          <circle class="ring-track" cx="24" cy="24" r="22.5" />
          <circle
            class="ring-fill"
            cx="24"
            cy="24"
            r="22.5"
            stroke-dasharray={String(RING)}
            stroke-dashoffset={String(RING * (1 - progress))}
          />
        </svg>
        <span class="mk">
          <StateEmblem state={words.emblem} size={40} holding={holding} />
        </span>
      </button>
      <div class="hold-words">
        <b class="hold-state">{text(words.chip)}</b>
        <span class="hold-hint">{text(stopped ? 'state.stopped.tip' : 'hold.side.hint')}</span>
      </div>
    </div>
  );
}
