// The Devices panel's reading of the service: the phone's pairing, this
// device's record and whether the service runs, polled while shown, and what
// its buttons send.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';

import type { Up } from '../../frame/screen';
import { apiPath } from '../../shell/api-path';
import { serviceCall, startService } from '../../shell/bridge';
import type { Lookup } from '../../text/dictionary';
import { NO_DEVICE, NO_PHONE, pairingError, readDevice, readPhone, relayFailure, type DeviceView, type PhoneView } from './model';
import { RELAY_URL } from './relay';

export const POLL_MS = 1500;

export interface DevicesState {
  phone: PhoneView;
  device: DeviceView;
  up: Up;
  busy: boolean;
  startFailed: boolean;
  pairError: string;
  field: string;
  setField: (field: string) => void;
  saved: boolean;
  setSaved: (saved: boolean) => void;
  start: () => Promise<void>;
  connect: () => Promise<void>;
  disconnect: () => Promise<void>;
  save: () => Promise<void>;
}

export function useDevicesState(text: Lookup): DevicesState {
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

  return { phone, device, up, busy, startFailed, pairError, field, setField, saved, setSaved, start, connect, disconnect, save };
}
