// The Devices screen's body. The first run shows the phone part of it in a
// compact form; both poll the service while they are shown.
import type { ComponentChildren, VNode } from 'preact';
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';

import type { Up } from '../../frame/screen';
import { apiPath } from '../../shell/api-path';
import { serviceCall, startService } from '../../shell/bridge';
import type { Lookup } from '../../text/dictionary';
import { linkErrorWords, NO_DEVICE, NO_PHONE, pairingError, readDevice, relayFailure, readPhone, svgPicture, type DeviceView, type PhoneView } from './model';
import { Hinted } from '../firstrun/rows';
import { RELAY_URL } from './relay';

export const POLL_MS = 1500;
export const NAME_MAX = 40;

export interface DevicesPanelProps {
  text: Lookup;
  compact?: boolean;
}

function Alert({ children }: { children: ComponentChildren }): VNode {
  return (
    <p class="qz-banner warn" role="alert">
      {children}
    </p>
  );
}

export function DevicesPanel({ text, compact = false }: DevicesPanelProps): VNode {
  const [phone, setPhone] = useState<PhoneView>(NO_PHONE);
  const [device, setDevice] = useState<DeviceView>(NO_DEVICE);
  const [up, setUp] = useState<Up>('checking');
  const [busy, setBusy] = useState(false);
  const [startFailed, setStartFailed] = useState(false);
  const [pairError, setPairError] = useState('');
  const [field, setField] = useState('');
  const [saved, setSaved] = useState(false);
  const live = useRef(true);
  const polling = useRef(false);

  const poll = useCallback(async () => {
    // A poll still waiting for the service is not started twice.
    if (polling.current) return;
    polling.current = true;
    try {
      let ok = false;
      let status: PhoneView | null = null;
      try {
        const reply = await serviceCall('GET', apiPath.phoneStatus);
        if (reply.status === 200) {
          ok = true;
          status = readPhone(reply.json);
        }
      } catch {
        ok = false;
      }
      let record: DeviceView | null = null;
      try {
        const reply = await serviceCall('GET', apiPath.device);
        if (reply.status === 200) record = readDevice(reply.json);
      } catch {
        ok = false;
      }
      if (!live.current) return;
      if (status !== null) setPhone(status);
      setUp(ok ? 'ok' : 'down');
      if (ok) setStartFailed(false);
      if (record !== null) {
        const name = record.name;
        setDevice(record);
        setField((current) => (current === '' ? name : current));
      }
    } finally {
      polling.current = false;
    }
  }, []);

  useEffect(() => {
    live.current = true;
    void poll();
    const timer = setInterval(() => void poll(), POLL_MS);
    return () => {
      live.current = false;
      clearInterval(timer);
    };
  }, [poll]);

  const start = async () => {
    setBusy(true);
    try {
      const started = await startService();
      if (!started && live.current) setStartFailed(true);
      await poll();
    } finally {
      if (live.current) setBusy(false);
    }
  };

  const connect = async () => {
    setBusy(true);
    setPairError('');
    const fallback = text('devices.pairFailed');
    try {
      const reply = await serviceCall('POST', apiPath.phonePair, { relay: RELAY_URL });
      if (reply.status !== 200 && live.current) {
        setPairError(relayFailure(reply.status, reply.json, RELAY_URL, text) ?? pairingError(reply.json, fallback, text('devices.pairUnavailable')));
      }
      await poll();
    } catch {
      // The request never reached the service: the person learns that the
      // pairing did not start rather than seeing nothing happen.
      if (live.current) setPairError(fallback);
    } finally {
      if (live.current) setBusy(false);
    }
  };

  const disconnect = async () => {
    try {
      await serviceCall('POST', apiPath.phoneUnpair, {});
    } catch {
      // The next poll shows the phone's real state.
    }
    await poll();
  };

  const save = async () => {
    try {
      const reply = await serviceCall('POST', apiPath.device, { name: field });
      if (reply.status !== 200 || !live.current) return;
      const record = readDevice(reply.json);
      setDevice(record);
      setField(record.name);
      setSaved(true);
    } catch {
      // A rename that did not reach the service leaves the field as typed.
    }
  };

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

  const engine = down ? (
    <div class="qz-engine-down">
      <div class="qz-banner warn" role="status">
        <p>{text('devices.down')}</p>
        <button type="button" class="qz-btn pri" disabled={busy} onClick={() => void start()}>
          {text('devices.start')}
        </button>
      </div>
      {startFailed ? <Alert>{text('devices.startFailed')}</Alert> : null}
    </div>
  ) : null;

  const phonePart = (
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

  if (compact) {
    return (
      <div class="qz-devices compact">
        {engine}
        {phonePart}
      </div>
    );
  }

  const tag = up === 'checking' ? 'devices.checking' : up === 'ok' ? 'devices.running' : 'devices.notRunning';
  return (
    <div class="qz-devices">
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
      {engine}
      <section class="qz-row">
        <span class="qz-row-main">
          <b>{text('devices.add')}</b>
          <small>{text('devices.addLine')}</small>
        </span>
      </section>
      {phonePart}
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
    </div>
  );
}
