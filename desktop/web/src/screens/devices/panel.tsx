// The Devices screen's body. The first run shows the phone part of it in a
// compact form; both poll the service while they are shown.
import type { VNode } from 'preact';
import { useEffect, useRef } from 'preact/hooks';

import type { Lookup } from '../../text/dictionary';
import { EngineDown, PhonePart, RenameFold, ThisDevice } from './parts';
import { useDevicesState } from './state';

export { NAME_MAX } from './parts';
export { POLL_MS } from './state';

export interface DevicesPanelProps {
  text: Lookup;
  compact?: boolean;
}

export function DevicesPanel({ text, compact = false }: DevicesPanelProps): VNode {
  const devices = useDevicesState(text);
  const { phone, up, busy, startFailed, pairError, start } = devices;

  // What the click brought, the code or the reason it did not come, is
  // brought into view where the person is looking.
  const outcome = useRef<HTMLDivElement>(null);
  const showsCode = phone.state === 'pairing' && phone.svg !== '';
  useEffect(() => {
    if (pairError !== '' || showsCode) outcome.current?.scrollIntoView?.({ block: 'nearest' });
  }, [pairError, showsCode]);

  const down = up === 'down';
  // While the service is down no phone state is believed.
  const state = down ? 'none' : phone.state;

  const engine = down ? <EngineDown busy={busy} start={start} startFailed={startFailed} text={text} /> : null;

  const phonePart = <PhonePart devices={devices} state={state} down={down} compact={compact} outcome={outcome} text={text} />;

  if (compact) {
    return (
      <div class="qz-devices compact">
        {engine}
        {phonePart}
      </div>
    );
  }

  return (
    <div class="qz-devices">
      <ThisDevice devices={devices} text={text} />
      {engine}
      <section class="qz-row">
        <span class="qz-row-main">
          <b>{text('devices.add')}</b>
          <small>{text('devices.addLine')}</small>
        </span>
      </section>
      {phonePart}
      <RenameFold devices={devices} text={text} />
    </div>
  );
}
