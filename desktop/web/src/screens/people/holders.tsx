// The People screen's list of key holders: the person first, then each
// holder with its phone, the pairing code or why it did not come, and the
// fields for a new holder.
import type { RefObject, VNode } from 'preact';

import type { Lookup } from '../../text/dictionary';
import { svgPicture } from '../devices/model';
import type { PairingCode, PeopleActions, PeopleForm } from './actions';
import { FIELD_MAX, initials, MAX_HOLDERS, MAX_PEOPLE, type Holder } from './model';

interface HolderRowProps {
  holder: Holder;
  at: number;
  on: boolean;
  busy: boolean;
  actions: PeopleActions;
  text: Lookup;
}

function HolderRow({ holder, at, on, busy, actions, text }: HolderRowProps): VNode {
  const id = holder.id;
  return (
    <li class="qz-row" data-holder={id ?? ''}>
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
          <button type="button" class="qz-btn sm" disabled={busy} onClick={() => void actions.pair({ ...holder, id })}>
            {text('people.connect')}
          </button>
        ) : null}
        <button type="button" class="qz-btn sm" disabled={busy} onClick={() => actions.remove(at)}>
          {text('people.remove')}
        </button>
        <span class="qz-tag" data-marked={on ? 'true' : 'false'}>
          {text('people.secondKey')}
        </span>
      </span>
    </li>
  );
}

function PairOutcome({ host, pairFailed, code, text }: { host: RefObject<HTMLDivElement>; pairFailed: string; code: PairingCode | null; text: Lookup }): VNode {
  return (
    <div ref={host} class="ppl-pair-outcome">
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
  );
}

function AddHolder({ form, add, text }: { form: PeopleForm; add: () => void; text: Lookup }): VNode {
  const { name, setName, role, setRole, busy } = form;
  return (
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
  );
}

export interface HoldersSectionProps {
  holders: Holder[];
  paired: (holder: Holder) => boolean;
  ownPhone: boolean;
  form: PeopleForm;
  actions: PeopleActions;
  pairOutcome: RefObject<HTMLDivElement>;
  text: Lookup;
}

export function HoldersSection({ holders, paired, ownPhone, form, actions, pairOutcome, text }: HoldersSectionProps): VNode {
  return (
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
        {holders.map((holder, at) => (
          <HolderRow key={`${at}-${holder.id ?? ''}-${holder.name}`} holder={holder} at={at} on={paired(holder)} busy={form.busy} actions={actions} text={text} />
        ))}
      </ul>

      <PairOutcome host={pairOutcome} pairFailed={form.pairFailed} code={form.code} text={text} />

      {holders.length < MAX_HOLDERS ? <AddHolder form={form} add={actions.add} text={text} /> : null}
      <p class="qz-hint">{text('people.facts')}</p>
    </section>
  );
}
