// The hold-to-stop mark's behaviour: the hold's progress, the kill it sends
// when the hold completes, and starting the agents again.
import { useMemo, useRef, useState } from 'preact/hooks';

import { holdController } from '../../pieces/hold';
import { apiPath } from '../../shell/api-path';
import { serviceCall } from '../../shell/bridge';
import { killTaken } from './logic';

const HOLD_MS = 2000;

export interface StopHold {
  progress: number;
  stopping: boolean;
  stopFailed: boolean;
  holding: boolean;
  press: () => void;
  release: () => void;
  keyDown: (event: KeyboardEvent) => void;
  keyUp: (event: KeyboardEvent) => void;
  resume: () => Promise<void>;
}

export function useStopHold(pollNow: () => void): StopHold {
  const [progress, setProgress] = useState(0);
  const [stopping, setStopping] = useState(false);
  const [stopFailed, setStopFailed] = useState(false);

  // The latest poll callback, for the hold's completion which outlives renders.
  const poll = useRef(pollNow);
  poll.current = pollNow;

  const hold = useMemo(
    () =>
      holdController({
        duration: HOLD_MS,
        now: () => performance.now(),
        requestFrame: (cb) => requestAnimationFrame(cb),
        cancelFrame: (id) => cancelAnimationFrame(id),
        onProgress: setProgress,
        onStop: () => {
          setStopping(true);
          setStopFailed(false);
          void kill();
        },
      }),
    [],
  );
  const [holding, setHolding] = useState(false);

  async function kill(): Promise<void> {
    let taken = false;
    try {
      taken = killTaken(await serviceCall('POST', apiPath.kill, {}));
    } catch {
      taken = false;
    }
    if (!taken) {
      // The emergency control must not claim a stop that did not happen.
      setStopping(false);
      setProgress(0);
      setStopFailed(true);
    }
    poll.current();
  }

  const press = () => {
    hold.down();
    setHolding(hold.holding());
  };
  const release = () => {
    hold.up();
    setHolding(false);
  };

  const resume = async () => {
    try {
      await serviceCall('POST', apiPath.resume, {});
    } catch {
      // The next poll shows whether the agents run again.
    }
    setStopping(false);
    setProgress(0);
    setStopFailed(false);
    pollNow();
  };

  const keyDown = (event: KeyboardEvent) => {
    if ((event.key === ' ' || event.key === 'Enter') && !event.repeat) {
      event.preventDefault();
      press();
    }
  };
  const keyUp = (event: KeyboardEvent) => {
    if (event.key === ' ' || event.key === 'Enter') {
      event.preventDefault();
      release();
    }
  };

  return { progress, stopping, stopFailed, holding, press, release, keyDown, keyUp, resume };
}
