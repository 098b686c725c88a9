// The People screen: who holds a second key, which actions need two keys,
// how long Korva waits for the second one, and pairing a holder's phone.
import type { VNode } from 'preact';
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';

import type { ScreenProps } from '../../frame/screen';
import { screenHeader } from '../../pieces/layout';
import { obj, str } from '../../pieces/reading';
import { apiPath, type ServicePath } from '../../shell/api-path';
import { serviceCall, type ServiceResult } from '../../shell/bridge';
import { LINK_NOT_RUNNING, pairingError, relayFailure, svgPicture } from '../devices/model';
import { RELAY_URL } from '../devices/relay';
import {
  amountCents,
  amountText,
  copyFromStatus,
  DEFAULT_PAY_OVER,
  FIELD_MAX,
  FIRST_COPY,
  initials,
  MAX_HOLDERS,
  MAX_PEOPLE,
  newHolder,
  readStatus,
  saveBody,
  saveErrorKey,
  WAITS,
  type Holder,
  type KeyStatus,
  type WorkingCopy,
} from './model';
import '../firstrun/setup.css';
import './people.css';

export const POLL_MS = 2000;

interface PairingCode {
  holder: string;
  name: string;
  svg: string;
  link: string;
}

// A call that never reached the service counts as a refusal without a reply.
async function call(method: string, path: ServicePath, body?: unknown): Promise<ServiceResult | null> {
  try {
    return await serviceCall(method, path, body);
  } catch {
    return null;
  }
}

export function PeopleScreen({ text, pollNow }: ScreenProps): VNode {
  const [status, setStatus] = useState<KeyStatus | null>(null);
  const [copy, setCopy] = useState<WorkingCopy>(FIRST_COPY);
  const [code, setCode] = useState<PairingCode | null>(null);
  const [error, setError] = useState('');
  // A pairing that did not start, told beside the list where it was asked.
  const [pairFailed, setPairFailed] = useState('');
  const pairOutcome = useRef<HTMLDivElement>(null);
  const [saved, setSaved] = useState(false);
  const [name, setName] = useState('');
  const [role, setRole] = useState('');
  // The amount field's own text while the person types in it, so that a
  // half-typed amount ("12.") is not rewritten under their fingers.
  const [amountDraft, setAmountDraft] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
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
    const holder = newHolder(name, role);
    if (holder === null) return;
    setName('');
    setRole('');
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

  // The code card or the reason it did not come is brought into view where
  // the person clicked, not left below the fold.
  useEffect(() => {
    if (pairFailed !== '' || code !== null) pairOutcome.current?.scrollIntoView?.({ block: 'nearest' });
  }, [pairFailed, code]);

  const paired = (holder: Holder) => holder.id !== undefined && status !== null && status.paired.includes(holder.id);
  const holders = copy.holders;
  const threshold = copy.payOver !== null;

  return (
    <div class="scr scr-people">
      {screenHeader({ title: text('people.title'), subtitle: text('people.lead') })}
      {status?.state === 'broken' ? (
        <p class="qz-banner warn" data-banner="broken">
          {text('people.broken')}
        </p>
      ) : null}
      {(status?.stopped ?? []).map((who, i) => (
        <p key={`${i}-${who}`} class="qz-banner warn" data-banner="stopped">
          {text('people.stopped', { name: who })}
        </p>
      ))}

      <section class="ppl-holders" aria-labelledby="ppl-holders-title">
        <div class="ppl-head">
          <h2 id="ppl-holders-title">{text('people.holders')}</h2>
          <small class="ppl-count">{text('people.count', { n: holders.length + 1, max: MAX_PEOPLE })}</small>
        </div>
        <ul class="qz-rows">
          <li class="qz-row" data-owner>
            <span class="qz-initials" aria-hidden="true">
              Y
            </span>
            <span class="qz-row-main">
              <b>{text('people.you')}</b>
              <small>{text(ownPhone ? 'people.youLine' : 'people.youLine.noPhone')}</small>
            </span>
            <span class="qz-tag">{text('people.firstKey')}</span>
          </li>
          {holders.map((holder, at) => {
            const on = paired(holder);
            const id = holder.id;
            return (
              <li key={`${at}-${id ?? ''}-${holder.name}`} class="qz-row" data-holder={id ?? ''}>
                <span class="qz-initials" aria-hidden="true">
                  {initials(holder.name)}
                </span>
                <span class="qz-row-main">
                  <b>{holder.name}</b>
                  <small>
                    {holder.role !== '' ? holder.role + text('setup.sep') : ''}
                    {text(on ? 'people.phoneConnected' : 'people.phoneNotConnected')}
                  </small>
                </span>
                <span class="ppl-acts">
                  {id !== undefined && !on ? (
                    <button type="button" class="qz-btn sm" disabled={busy} onClick={() => void pair({ ...holder, id })}>
                      {text('people.connect')}
                    </button>
                  ) : null}
                  <button type="button" class="qz-btn sm" disabled={busy} onClick={() => remove(at)}>
                    {text('people.remove')}
                  </button>
                  <span class="qz-tag" data-marked={on ? 'true' : 'false'}>
                    {text('people.secondKey')}
                  </span>
                </span>
              </li>
            );
          })}
        </ul>

        <div ref={pairOutcome} class="ppl-pair-outcome">
        {pairFailed !== '' ? (
          <p class="qz-banner warn ppl-pair-error" role="alert">
            {pairFailed}
          </p>
        ) : null}
        {code !== null ? (
          <div class="qz-card qz-pairing" data-holder={code.holder}>
            <p>{text('people.scan', { name: code.name })}</p>
            <img class="qz-qr" src={svgPicture(code.svg)} alt={text('devices.qr')} />
            <p>{text('devices.cannotScan')}</p>
            <code class="qz-mono qz-link">{code.link}</code>
            <p>{text('devices.once')}</p>
          </div>
        ) : null}
        </div>

        {holders.length < MAX_HOLDERS ? (
          <div class="ppl-add">
            <span class="ppl-field">
              <label for="ppl-name">{text('people.name')}</label>
              <input id="ppl-name" type="text" maxLength={FIELD_MAX} value={name} onInput={(event) => setName(event.currentTarget.value)} />
            </span>
            <span class="ppl-field">
              <label for="ppl-role">{text('people.role')}</label>
              <input id="ppl-role" type="text" maxLength={FIELD_MAX} value={role} onInput={(event) => setRole(event.currentTarget.value)} />
            </span>
            <button type="button" class="qz-btn sm pri" disabled={busy || name.trim() === ''} onClick={add}>
              {text('people.add')}
            </button>
          </div>
        ) : null}
        <p class="qz-hint">{text('people.facts')}</p>
      </section>

      <section class="ppl-rules">
        <h2>{text('people.rules')}</h2>
        <div class="ppl-rule">
          <label id="ppl-pay-label">
            <input
              type="checkbox"
              checked={threshold}
              onChange={(event) => {
                setAmountDraft(null);
                edit({ payOver: event.currentTarget.checked ? DEFAULT_PAY_OVER : null });
              }}
            />{' '}
            {text('people.payOver')}
          </label>
          <span class="ppl-amount">
            <input
              type="number"
              min={0}
              step={1}
              aria-labelledby="ppl-pay-label"
              disabled={!threshold}
              value={amountDraft ?? amountText(copy.payOver)}
              onInput={(event) => {
                const typed = event.currentTarget.value;
                setAmountDraft(typed);
                edit({ payOver: amountCents(typed) });
              }}
              onBlur={() => setAmountDraft(null)}
            />
            {text('people.unit')}
          </span>
        </div>
        <label class="ppl-rule">
          <input type="checkbox" checked={copy.newPayee} onChange={(event) => edit({ newPayee: event.currentTarget.checked })} />{' '}
          {text('people.newPayee')}
        </label>
        <label class="ppl-rule">
          <input type="checkbox" checked={copy.publishOrSend} onChange={(event) => edit({ publishOrSend: event.currentTarget.checked })} />{' '}
          {text('people.publish')}
        </label>
      </section>

      <section class="ppl-wait">
        <h2 id="ppl-wait-title">{text('people.wait')}</h2>
        <div class="qz-btns" role="group" aria-labelledby="ppl-wait-title">
          {WAITS.map((n) => (
            <button key={n} type="button" class="qz-btn" aria-pressed={copy.wait === n ? 'true' : 'false'} onClick={() => edit({ wait: n })}>
              {text('people.minutes', { n })}
            </button>
          ))}
        </div>
        <p class="qz-hint">{text('people.waitLine', { n: copy.wait })}</p>
      </section>

      <div class="qz-btns ppl-save">
        <button type="button" class="qz-btn pri" disabled={busy || !copy.changed || holders.length === 0} onClick={() => void save(holders)}>
          {text('people.save')}
        </button>
        {status?.state === 'on' ? (
          <button type="button" class="qz-btn danger" disabled={busy} onClick={() => void turnOff()}>
            {text('people.turnOff')}
          </button>
        ) : null}
      </div>
      {holders.length === 0 ? <p class="qz-hint">{text('people.addFirst')}</p> : null}
      {saved ? <p role="status">{text('people.saved')}</p> : null}
      {error !== '' ? (
        <p class="qz-banner warn" role="alert">
          {error}
        </p>
      ) : null}
    </div>
  );
}
