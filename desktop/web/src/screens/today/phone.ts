// The phone's pairing state, read while the Today screen is shown.
import { useEffect, useState } from 'preact/hooks';

import { apiPath } from '../../shell/api-path';
import { serviceCall } from '../../shell/bridge';
import { obj } from './logic';

const PHONE_POLL_MS = 5000;

export function usePhoneState(): string {
  const [phone, setPhone] = useState('');
  useEffect(() => {
    let alive = true;
    const read = async () => {
      try {
        const reply = await serviceCall('GET', apiPath.phoneStatus);
        const value = obj(reply.json).state;
        if (alive && reply.status === 200 && typeof value === 'string') setPhone(value);
      } catch {
        // The last phone state stays.
      }
    };
    void read();
    const timer = setInterval(read, PHONE_POLL_MS);
    return () => {
      alive = false;
      clearInterval(timer);
    };
  }, []);
  return phone;
}
