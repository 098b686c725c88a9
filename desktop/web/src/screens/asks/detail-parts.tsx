// The parts of an ask's card: its heading and suggestion, the two keys, the
// answer buttons, the further choices and the evidence.
import type { VNode } from 'preact';

import { folderApplies } from '../../pieces/actions';
import { alwaysSentence, countdown, sourceText, suggestion, visibleControls, whyKey } from '../../pieces/texts';
import type { Lookup } from '../../text/dictionary';
import { askSummary, detailTitle, isRawCall, offersAlways, ruleLine, str, WAIT_CHOICES, type Obj } from './logic';

export interface CardHeadProps {
  ask: Obj;
  who: string;
  title: { lead: string; code: string };
  keyIn: boolean;
  left: number | null;
  answered: string | null;
  text: Lookup;
}

export function CardHead({ ask, who, title, keyIn, left, answered, text }: CardHeadProps): VNode {
  return (
    <>
      <p class="asks-from">{text('asks.from', { who })}</p>
      <h2 class="asks-card-title" id="asks-card-title">
        {title.lead}
        {title.code !== '' ? (
          <>
            {' '}
            <code class="qz-mono asks-command">{title.code}</code>
          </>
        ) : null}
      </h2>
      {/* A payment or a message already says what goes where in the line above. */}
      {askSummary(ask) === '' ? <p class="asks-title">{detailTitle(ask, text)}</p> : null}
      <p class="asks-why">{text(whyKey(ask))}</p>
      {!keyIn ? (
        <>
          <p class="asks-suggest" data-suggest={suggestion(ask)}>
            {text(suggestion(ask) === 'yes' ? 'asks.suggest.yes' : 'asks.suggest.no')}
          </p>
          {str(ask.wait_text) !== '' ? <p class="asks-wait-text">{str(ask.wait_text)}</p> : null}
          {left !== null && answered === null ? (
            <p class="asks-left" data-left={left}>
              {text('asks.timeLeft', { time: countdown(left) })}
            </p>
          ) : null}
        </>
      ) : null}
    </>
  );
}

export function KeysBox({ ask, keyIn, holders, text }: { ask: Obj; keyIn: boolean; holders: string; text: Lookup }): VNode {
  return (
    <div class="asks-keys">
      <p class={`asks-key${keyIn ? ' in' : ''}`}>
        <span aria-hidden="true">{keyIn ? '✓' : '1'}</span> {text(keyIn ? 'asks.key.mineIn' : 'asks.key.mineWaiting')}
      </p>
      <p class="asks-key">
        <span aria-hidden="true">2</span> {text('asks.key.other', { name: holders })}
      </p>
      <p>
        {text('asks.key.needsTwo')} {keyIn ? text('asks.key.inSentence', { name: holders }) : (ruleLine(ask, text) ?? '')}
      </p>
    </div>
  );
}

export interface AnswerButtonsProps {
  keyIn: boolean;
  primary: string;
  answerable: boolean;
  down: boolean;
  more: boolean;
  setMore: (more: boolean) => void;
  answer: (yes: boolean, always: boolean) => Promise<void>;
  text: Lookup;
}

export function AnswerButtons({ keyIn, primary, answerable, down, more, setMore, answer, text }: AnswerButtonsProps): VNode {
  return (
    <>
      <div class="asks-btns">
        {!keyIn ? (
          <button type="button" class={`qz-btn${primary === 'allow' ? ' pri' : ''}`} data-primary={primary === 'allow' ? '1' : '0'} disabled={!answerable} aria-describedby="asks-btn-hint" onClick={() => answer(true, false)}>
            {text('asks.allowOnce')}
          </button>
        ) : null}
        <button type="button" class={`qz-btn${primary === 'no' ? ' pri' : ''}`} data-primary={primary === 'no' ? '1' : '0'} disabled={!answerable} aria-describedby="asks-btn-hint" onClick={() => answer(false, false)}>
          {text(keyIn ? 'asks.noStop' : 'asks.no')}
        </button>
        <button type="button" class="qz-btn quiet" aria-expanded={more ? 'true' : 'false'} aria-describedby="asks-toggle-hint" onClick={() => setMore(!more)}>
          {text(more ? 'asks.less' : 'asks.more')}
        </button>
      </div>
      <p id="asks-btn-hint" class="asks-hint">
        {text(down ? 'asks.hint.down' : keyIn ? 'asks.hint.keyIn' : 'asks.hint.plain')}
      </p>
      <p id="asks-toggle-hint" class="qz-sr" hidden>
        {text('asks.hint.toggle')}
      </p>
    </>
  );
}

export interface MoreBoxProps {
  ask: Obj;
  id: string;
  chip: number | null;
  wait: (index: number) => Promise<void>;
  answerable: boolean;
  sheet: boolean;
  setSheet: (sheet: boolean) => void;
  answer: (yes: boolean, always: boolean) => Promise<void>;
  text: Lookup;
}

export function MoreBox({ ask, id, chip, wait, answerable, sheet, setSheet, answer, text }: MoreBoxProps): VNode {
  return (
    <div class="asks-more">
      <p class="asks-label">{text('asks.waitLonger')}</p>
      <div class="asks-chips" role="group" aria-label={text('asks.waitLonger')}>
        {WAIT_CHOICES.map((choice, index) => (
          <button type="button" class={`qz-chip${chip === index ? ' on' : ''}`} aria-pressed={chip === index ? 'true' : 'false'} disabled={id === ''} onClick={() => wait(index)}>
            {text(choice.key)}
          </button>
        ))}
      </div>
      {offersAlways(ask) ? (
        <>
          <button type="button" class="qz-btn quiet" aria-describedby="asks-always-hint" disabled={!answerable} onClick={() => setSheet(true)}>
            {text('asks.always')}
          </button>
          <p id="asks-always-hint" class="qz-sr" hidden>
            {text('asks.always.hint')}
          </p>
          {sheet ? (
            <div class="asks-sheet" role="group">
              <p>{visibleControls(alwaysSentence(ask, text))}</p>
              <p>{text('asks.always.undo')}</p>
              <button type="button" class="qz-btn pri" disabled={!answerable} onClick={() => answer(true, true)}>
                {text('asks.always.save')}
              </button>
            </div>
          ) : null}
        </>
      ) : null}
    </div>
  );
}

export interface EvidenceProps {
  ask: Obj;
  what: string;
  more: boolean;
  values: string[];
  folder: string;
  reason: string | null;
  provenance: unknown[];
  text: Lookup;
}

export function Evidence({ ask, what, more, values, folder, reason, provenance, text }: EvidenceProps): VNode {
  return (
    <section class="asks-evidence" aria-label={text('asks.ev.title')}>
      <h3>{text('asks.ev.title')}</h3>
      <dl>
        <dt>{text('asks.ev.command')}</dt>
        <dd>
          {what === '' ? (
            text('asks.ev.noText')
          ) : isRawCall(ask) && !more ? (
            text('asks.ev.underMore')
          ) : (
            <code class="qz-mono">{what}</code>
          )}
        </dd>
        {values.length > 0 ? (
          <>
            <dt>{text('asks.ev.values')}</dt>
            <dd>{values.join(', ')}</dd>
          </>
        ) : null}
        {folderApplies(ask) ? (
          <>
            <dt>{text('asks.ev.folder')}</dt>
            <dd>{folder !== '' ? <code class="qz-mono">{folder}</code> : text('asks.ev.noFolder')}</dd>
          </>
        ) : null}
        {reason !== null ? (
          <>
            <dt>{text('asks.ev.why')}</dt>
            <dd>{reason}</dd>
          </>
        ) : null}
        {provenance.length > 0 ? (
          <>
            <dt>{text('asks.ev.source')}</dt>
            <dd>
              {provenance.map((p) => (
                <p class="asks-source">{sourceText(p, text)}</p>
              ))}
            </dd>
          </>
        ) : null}
      </dl>
    </section>
  );
}
