// The People screen's reading of the second key's settings: the status shown,
// the working copy taken from it, and whether the person's own phone is
// paired.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';

import { obj } from '../../pieces/reading';
import { apiPath, type ServicePath } from '../../shell/api-path';
import { serviceCall, type ServiceResult } from '../../shell/bridge';
import { copyFromStatus, FIRST_COPY, readStatus, type KeyStatus, type WorkingCopy } from './model';

export const POLL_MS = 2000;

// A call that never reached the service counts as a refusal without a reply.
export async function call(method: string, path: ServicePath, body?: unknown): Promise<ServiceResult | null> {
  try {
    return await serviceCall(method, path, body);
  } catch {
    return null;
  }
}

export interface KeySettings {
  status: KeyStatus | null;
  copy: WorkingCopy;
  setCopy: (change: (current: WorkingCopy) => WorkingCopy) => void;
  amountDraft: string | null;
  setAmountDraft: (draft: string | null) => void;
  ownPhone: boolean;
  // False once the screen is gone.
  live: { current: boolean };
  read: (withCopy: boolean) => Promise<void>;
}

export function useKeySettings(): KeySettings {
  const [status, setStatus] = useState<KeyStatus | null>(null);
  const [copy, setCopy] = useState<WorkingCopy>(FIRST_COPY);
  // The amount field's own text while the person types in it, so that a
  // half-typed amount ("12.") is not rewritten under their fingers.
  const [amountDraft, setAmountDraft] = useState<string | null>(null);
  const live = useRef(true);
  const polling = useRef(false);
  // The working copy is taken from the first status read, even when the
  // read at opening failed and a later poll is the first to succeed: a save
  // from a copy that never saw the settings would drop their holders.
  const loaded = useRef(false);
  // Replies are applied in the order their requests were sent, so a slow
  // poll never puts back the status from before a save.
  const sent = useRef(0);
  const applied = useRef(0);

  const read = useCallback(async (withCopy: boolean) => {
    const mine = ++sent.current;
    const reply = await call('GET', apiPath.secondKey);
    // A failed read, or one of another status, leaves the last status shown.
    if (!live.current || reply === null || reply.status !== 200) return;
    const next = readStatus(reply.json);
    if (mine > applied.current) {
      applied.current = mine;
      setStatus(next);
    }
    if (withCopy || !loaded.current) {
      loaded.current = true;
      setCopy((current) => copyFromStatus(next, current));
      setAmountDraft(null);
    }
  }, []);

  const poll = useCallback(async () => {
    if (polling.current) return;
    polling.current = true;
    try {
      await read(false);
    } finally {
      polling.current = false;
    }
  }, [read]);

  // Whether the person's own phone is paired: their line names the phone
  // only then.
  const [ownPhone, setOwnPhone] = useState(false);
  useEffect(() => {
    void call('GET', apiPath.phoneStatus).then((reply) => {
      if (live.current && reply !== null && reply.status === 200) setOwnPhone(obj(reply.json).state === 'paired');
    });
  }, []);

  useEffect(() => {
    live.current = true;
    void read(true);
    const timer = setInterval(() => void poll(), POLL_MS);
    return () => {
      live.current = false;
      clearInterval(timer);
    };
  }, [read, poll]);

  return { status, copy, setCopy, amountDraft, setAmountDraft, ownPhone, live, read };
}
