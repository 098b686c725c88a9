// What the People screen's buttons do: edits of the working copy, saving it,
// adding and removing holders, pairing a holder's phone, turning the second
// key off.
import { useState } from 'preact/hooks';

import { obj, str } from '../../pieces/reading';
import { apiPath } from '../../shell/api-path';
import type { Lookup } from '../../text/dictionary';
import { LINK_NOT_RUNNING, pairingError, relayFailure } from '../devices/model';
import { RELAY_URL } from '../devices/relay';
import { call, type KeySettings } from './key-status';
import { newHolder, saveBody, saveErrorKey, type Holder, type WorkingCopy } from './model';

export interface PairingCode {
  holder: string;
  name: string;
  svg: string;
  link: string;
}

export interface PeopleForm {
  code: PairingCode | null;
  error: string;
  // A pairing that did not start, told beside the list where it was asked.
  pairFailed: string;
  saved: boolean;
  name: string;
  setName: (name: string) => void;
  role: string;
  setRole: (role: string) => void;
  busy: boolean;
}

export interface PeopleActions {
  edit: (change: Partial<WorkingCopy>) => void;
  save: (holders: Holder[]) => Promise<void>;
  add: () => void;
  remove: (at: number) => void;
  pair: (holder: Holder & { id: string }) => Promise<void>;
  turnOff: () => Promise<void>;
}

export function usePeopleForm(): PeopleForm & { set: PeopleSetters } {
  const [code, setCode] = useState<PairingCode | null>(null);
  const [error, setError] = useState('');
  const [pairFailed, setPairFailed] = useState('');
  const [saved, setSaved] = useState(false);
  const [name, setName] = useState('');
  const [role, setRole] = useState('');
  const [busy, setBusy] = useState(false);
  return { code, error, pairFailed, saved, name, setName, role, setRole, busy, set: { setCode, setError, setPairFailed, setSaved, setBusy } };
}

interface PeopleSetters {
  setCode: (code: PairingCode | null) => void;
  setError: (error: string) => void;
  setPairFailed: (failed: string) => void;
  setSaved: (saved: boolean) => void;
  setBusy: (busy: boolean) => void;
}

export function peopleActions(keys: KeySettings, form: PeopleForm & { set: PeopleSetters }, text: Lookup, pollNow: () => void): PeopleActions {
  const { copy, setCopy, live, read } = keys;
  const { setCode, setError, setPairFailed, setSaved, setBusy } = form.set;

  const edit = (change: Partial<WorkingCopy>) => {
    setCopy((current) => ({ ...current, ...change, changed: true }));
    // A line saying all is saved would be wrong beside unsaved edits.
    setSaved(false);
  };

  const save = async (holders: Holder[]) => {
    setError('');
    setSaved(false);
    setBusy(true);
    try {
      const reply = await call('PUT', apiPath.secondKey, saveBody(holders, copy));
      if (!live.current) return;
      if (reply !== null && reply.status === 200) {
        setCopy((current) => ({ ...current, changed: false }));
        setSaved(true);
        await read(true);
        pollNow();
      } else {
        // The working copy and its changed mark stay, to be put right.
        setError(text(saveErrorKey(reply?.json)));
      }
    } finally {
      if (live.current) setBusy(false);
    }
  };

  const add = () => {
    const holder = newHolder(form.name, form.role);
    if (holder === null) return;
    form.setName('');
    form.setRole('');
    void save([...copy.holders, holder]);
  };

  // By place in the list, so that exactly this row goes even when a holder
  // came without an id.
  const remove = (at: number) => void save(copy.holders.filter((_, i) => i !== at));

  const pair = async (holder: Holder & { id: string }) => {
    setError('');
    setPairFailed('');
    setBusy(true);
    try {
      const reply = await call('POST', apiPath.secondKeyPair, { holder: holder.id, relay: RELAY_URL });
      if (!live.current) return;
      const o = obj(reply?.json);
      if (reply !== null && reply.status === 200 && str(o.svg) !== '') {
        setCode({ holder: holder.id, name: holder.name, svg: str(o.svg), link: str(o.link) });
      } else {
        // Said where the person clicked: the relay tried and what to do,
        // else the service's own words, a link that does not run included.
        setCode(null);
        setPairFailed(
          (reply !== null ? relayFailure(reply.status, reply.json, RELAY_URL, text) : null) ??
            pairingError(reply?.json, text('people.pairFailed'), LINK_NOT_RUNNING),
        );
      }
      pollNow();
    } finally {
      if (live.current) setBusy(false);
    }
  };

  const turnOff = async () => {
    setError('');
    setSaved(false);
    setBusy(true);
    try {
      const reply = await call('DELETE', apiPath.secondKey);
      if (!live.current) return;
      if (reply === null || reply.status !== 200) setError(text(saveErrorKey(reply?.json)));
      setCopy((current) => ({ ...current, holders: [] }));
      await read(true);
      pollNow();
    } finally {
      if (live.current) setBusy(false);
    }
  };

  return { edit, save, add, remove, pair, turnOff };
}
