// The Devices screen: this device, whether Korva runs on it, the phone and
// its pairing, and the device's name on the phone.
import type { VNode } from 'preact';

import type { ScreenProps } from '../../frame/screen';
import { screenHeader } from '../../pieces/layout';
import { DevicesPanel } from './panel';

export { DevicesPanel } from './panel';

export function DevicesScreen({ text }: ScreenProps): VNode {
  return (
    <div class="scr scr-devices">
      {screenHeader({ title: text('devices.title') })}
      <DevicesPanel text={text} />
    </div>
  );
}
