// The People screen's settings: which actions need the second key, and how
// long Korva waits for it.
import type { VNode } from 'preact';

import type { Lookup } from '../../text/dictionary';
import { amountCents, amountText, DEFAULT_PAY_OVER, WAITS, type WorkingCopy } from './model';

export interface SettingsProps {
  copy: WorkingCopy;
  edit: (change: Partial<WorkingCopy>) => void;
  amountDraft: string | null;
  setAmountDraft: (draft: string | null) => void;
  text: Lookup;
}

export function RulesSection({ copy, edit, amountDraft, setAmountDraft, text }: SettingsProps): VNode {
  const threshold = copy.payOver !== null;
  return (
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
  );
}

export function WaitSection({ copy, edit, text }: Pick<SettingsProps, 'copy' | 'edit' | 'text'>): VNode {
  return (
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
  );
}
