// The parts of the Devices panel: the notice that the service is down, the
// phone with its pairing, this device's row and its renaming.
import type { ComponentChildren, RefObject, VNode } from 'preact';

import type { Lookup } from '../../text/dictionary';
import { Hinted } from '../firstrun/rows';
import { linkErrorWords, svgPicture } from './model';
import { RELAY_URL } from './relay';
import type { DevicesState } from './state';

export const NAME_MAX = 40;

function Alert({ children }: { children: ComponentChildren }): VNode {
  return (
    <p class="qz-banner warn" role="alert">
      {children}
    </p>
  );
}

export function EngineDown({ busy, start, startFailed, text }: Pick<DevicesState, 'busy' | 'start' | 'startFailed'> & { text: Lookup }): VNode {
  return (
    <div class="qz-engine-down">
      <div class="qz-banner warn" role="status">
        <p>{text('devices.down')}</p>
        <button type="button" class="qz-btn pri" disabled={busy} onClick={() => void start()}>
          {text('devices.start')}
        </button>
      </div>
      {startFailed ? <Alert>{text('devices.startFailed')}</Alert> : null}
    </div>
  );
}

export interface PhonePartProps {
  devices: DevicesState;
  // The phone's state as shown: none while the service is down.
  state: string;
  down: boolean;
  compact: boolean;
  outcome: RefObject<HTMLDivElement>;
  text: Lookup;
}

export function PhonePart({ devices, state, down, compact, outcome, text }: PhonePartProps): VNode {
  const { phone, busy, pairError, connect, disconnect } = devices;
  return (
    <section class="qz-phone" data-phone={state}>
      {compact ? null : <h2>{text('devices.phone')}</h2>}
      <div class="qz-row">
        <span class="qz-row-main">
          <b>{text('devices.yourPhone')}</b>
          <small>{state === 'paired' ? text('devices.phoneConnected') : text('devices.phoneLine')}</small>
        </span>
        <span class="qz-tag" data-tag="phone">
          {text(`devices.tag.${state}`)}
        </span>
      </div>
      {!down && state === 'none' ? (
        <div class="qz-banner" role="status">
          <p>{text('devices.noPhone')}</p>
          <Hinted id="qz-connect-hint" label={text('devices.connect')} hint={text('devices.connectHint')} disabled={busy} primary onClick={() => void connect()} />
        </div>
      ) : null}
      {phone.refusedLimit !== null ? <Alert>{text('devices.refusedLimit', { n: phone.refusedLimit })}</Alert> : null}
      {phone.goneAtRelay ? <Alert>{text('devices.gone')}</Alert> : null}
      <div ref={outcome} class="qz-pair-outcome">
      {pairError !== '' ? <Alert>{pairError}</Alert> : null}
      {state === 'pairing' && phone.svg !== '' ? (
        <div class="qz-card qz-pairing">
          <p>{text('devices.scan')}</p>
          <img class="qz-qr" src={svgPicture(phone.svg)} alt={text('devices.qr')} />
          <p>{text('devices.cannotScan')}</p>
          <code class="qz-mono qz-link">{phone.link}</code>
          <p>{text('devices.once')}</p>
          {phone.error !== '' ? (
            <p class="qz-error" role="alert">
              {linkErrorWords(phone.error, RELAY_URL, text)}
            </p>
          ) : null}
        </div>
      ) : null}
      </div>
      {state === 'paired' ? (
        <div class="qz-card qz-paired">
          <p>{text('devices.paired')}</p>
          <p data-passkey={phone.passkey ? 'yes' : 'no'}>{phone.passkey ? text('devices.passkey') : text('devices.noPasskey')}</p>
          <Hinted id="qz-disconnect-hint" label={text('devices.disconnect')} hint={text('devices.disconnectHint')} onClick={() => void disconnect()} />
        </div>
      ) : null}
    </section>
  );
}

export function ThisDevice({ devices, text }: { devices: DevicesState; text: Lookup }): VNode {
  const { device, up } = devices;
  const tag = up === 'checking' ? 'devices.checking' : up === 'ok' ? 'devices.running' : 'devices.notRunning';
  return (
    <section class="qz-row qz-this-device">
      <span class="qz-row-main">
        <b data-name>{device.name !== '' ? device.name : text('devices.thisDevice')}</b>
        <small>
          {text('devices.runsHere')}
          {text('setup.sep')}
          {text('devices.pc')}
        </small>
      </span>
      <span class="qz-tag" data-tag="engine" data-up={up}>
        {text(tag)}
      </span>
    </section>
  );
}

export function RenameFold({ devices, text }: { devices: DevicesState; text: Lookup }): VNode {
  const { field, setField, setSaved, save, saved, phone } = devices;
  return (
    <details class="qz-fold">
      <summary>{text('devices.rename')}</summary>
      <label for="qz-device-name">{text('devices.nameLabel')}</label>
      <input
        id="qz-device-name"
        type="text"
        maxLength={NAME_MAX}
        value={field}
        aria-describedby="qz-save-hint"
        onInput={(event) => {
          setField(event.currentTarget.value);
          setSaved(false);
        }}
      />
      <Hinted id="qz-save-hint" label={text('devices.save')} hint={text('devices.saveHint')} onClick={() => void save()} />
      {saved ? <p role="status">{text(phone.state === 'paired' ? 'devices.saved' : 'devices.savedNoPhone')}</p> : null}
    </details>
  );
}
