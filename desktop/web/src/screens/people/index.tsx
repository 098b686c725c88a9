// The People screen: who holds a second key, which actions need two keys,
// how long Korva waits for the second one, and pairing a holder's phone.
import type { VNode } from 'preact';
import { useEffect, useRef } from 'preact/hooks';

import type { ScreenProps } from '../../frame/screen';
import { screenHeader } from '../../pieces/layout';
import '../firstrun/setup.css';
import './people.css';
import { peopleActions, usePeopleForm } from './actions';
import { HoldersSection } from './holders';
import { useKeySettings } from './key-status';
import type { Holder } from './model';
import { RulesSection, WaitSection } from './settings';

export { POLL_MS } from './key-status';

export function PeopleScreen({ text, pollNow }: ScreenProps): VNode {
  const keys = useKeySettings();
  const form = usePeopleForm();
  const pairOutcome = useRef<HTMLDivElement>(null);
  const { status, copy, amountDraft, setAmountDraft, ownPhone } = keys;
  const { code, error, pairFailed, saved, busy } = form;
  const actions = peopleActions(keys, form, text, pollNow);
  const { edit, save, turnOff } = actions;

  // The code card or the reason it did not come is brought into view where
  // the person clicked, not left below the fold.
  useEffect(() => {
    if (pairFailed !== '' || code !== null) pairOutcome.current?.scrollIntoView?.({ block: 'nearest' });
  }, [pairFailed, code]);

  const paired = (holder: Holder) => holder.id !== undefined && status !== null && status.paired.includes(holder.id);
  const holders = copy.holders;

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

      <HoldersSection holders={holders} paired={paired} ownPhone={ownPhone} form={form} actions={actions} pairOutcome={pairOutcome} text={text} />

      <RulesSection copy={copy} edit={edit} amountDraft={amountDraft} setAmountDraft={setAmountDraft} text={text} />

      <WaitSection copy={copy} edit={edit} text={text} />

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
