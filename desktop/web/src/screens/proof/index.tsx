// The proof screen: the state of the hash-chained ledger, the monthly
// report, the latest signed week, the stops in the signed day records and a
// place to check any record file. Every record shown has passed the page's
// own check first.
import type { VNode } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';

import { screenHeader } from '../../pieces/layout';
import { activityLine, clock, proofOutcome, reasonText, sentDetail } from '../../pieces/texts';
import type { Screen, ScreenProps } from '../../frame/screen';
import { notCurrentWords, nothingRead } from '../../frame/state';
import { apiPath } from '../../shell/api-path';
import { serviceCall } from '../../shell/bridge';
import type { Lookup } from '../../text/dictionary';
import { HistorySection } from '../agents/history';
import { panelId, TabBar, tabId } from '../agents/tabbar';
import { MonthCard } from './month-card';
import { groupDigits } from './records';
import { StopsTab } from './stops';
import { VerifyView } from './verify';
import { WeekTab } from './week';
import './proof.css';

type Chain = null | 'checking' | Record<string, unknown>;
type Tab = 'log' | 'week' | 'stops' | 'verify';

function chainLine(chain: Chain, activityCount: number, text: Lookup): { line: string; bad: boolean } {
  if (chain === 'checking') return { line: text('proof.chain.checking'), bad: false };
  if (chain === null) return { line: text('proof.chain.none', { n: activityCount }), bad: false };
  const time = clock(chain.checked_at);
  if (chain.ok === true) {
    const n = typeof chain.entries === 'number' && Number.isFinite(chain.entries) ? chain.entries : 0;
    return { line: text('proof.chain.ok', { time, n: groupDigits(n) }), bad: false };
  }
  return { line: text('proof.chain.bad', { time }), bad: true };
}

function LogTab({ props, chain }: { props: ScreenProps; chain: Chain }): VNode {
  const { text, state, names } = props;
  const status = chainLine(chain, state.activity.length, text);
  // While the service cannot be reached the record cannot be counted or its
  // reports listed: entries read before keep their time instead.
  const notCurrent = notCurrentWords(state, text);
  if (notCurrent !== null && nothingRead(state)) {
    return (
      <section class="qz-log">
        <p class="qz-unknown" role="status">
          {notCurrent}
        </p>
      </section>
    );
  }
  return (
    <section class="qz-log">
      {notCurrent !== null ? (
        <p class="qz-unknown" role="status">
          {notCurrent}
        </p>
      ) : (
        <>
          <p class="qz-chain" data-bad={status.bad ? 'yes' : 'no'} role="status">
            {status.line}
          </p>
          <MonthCard text={text} />
        </>
      )}
      {state.activity.length === 0 ? (
        <p>{text('proof.log.empty')}</p>
      ) : (
        <ol class="qz-timeline">
          {state.activity.map((item, i) => {
            const outcome = proofOutcome(item);
            const reason = reasonText(item, text);
            // A decision's sentence names only its category, and an answer's
            // a tool call's action: what the agent sent is shown beside it.
            const sent = item.kind === 'decision' && item.agent === 'demo' ? null : sentDetail(item);
            const beside = sent !== null && (item.kind === 'decision' || sent.kind === 'target') ? sent.text : null;
            return (
              <li key={i} data-outcome={outcome?.cls ?? 'none'}>
                <span class="qz-clock">{clock(item.ts)}</span>{' '}
                <span class={`qz-mark ${outcome?.cls ?? ''}`} aria-hidden="true" />{' '}
                <span>{activityLine(item, text, names, outcome !== null)}</span>
                {beside !== null ? (
                  <>
                    {' '}
                    <code class="qz-sent">{beside}</code>
                  </>
                ) : null}
                {reason ? <small> {reason}</small> : null}
                {outcome ? <b> {text(outcome.key)}</b> : null}
              </li>
            );
          })}
        </ol>
      )}
    </section>
  );
}

export const ProofScreen: Screen = (props: ScreenProps) => {
  const { text } = props;
  const [tab, setTab] = useState<Tab>('log');
  const [chain, setChain] = useState<Chain>(null);
  const mounted = useRef(true);

  const checkChain = async () => {
    setChain('checking');
    try {
      const reply = await serviceCall('GET', apiPath.proofChain);
      const json = reply.json;
      if (!mounted.current) return;
      setChain(reply.status === 200 && typeof json === 'object' && json !== null ? (json as Record<string, unknown>) : null);
    } catch {
      if (mounted.current) setChain(null);
    }
  };

  useEffect(() => {
    mounted.current = true;
    void checkChain();
    return () => {
      mounted.current = false;
    };
  }, []);

  const current = props.state.up === 'ok';
  const unknownLine = (
    <p class="qz-unknown" role="status">
      {notCurrentWords(props.state, text) ?? ''}
    </p>
  );
  // The record is checked again once the service answers after a gap.
  const wasCurrent = useRef(current);
  useEffect(() => {
    if (current && !wasCurrent.current) void checkChain();
    wasCurrent.current = current;
  }, [current]);

  const tabs = [
    { id: 'log', label: text('proof.tab.log') },
    { id: 'week', label: text('proof.tab.week') },
    { id: 'stops', label: text('proof.tab.stops') },
    { id: 'verify', label: text('proof.tab.verify') },
  ];
  const right = (
    <div class="qz-btns">
      <button type="button" class="qz-btn" disabled={chain === 'checking'} aria-describedby="proof-chain-hint" onClick={() => void checkChain()}>
        {text('proof.verifyChain')}
      </button>
      <button type="button" class="qz-btn" aria-describedby="proof-export-hint" onClick={() => setTab('week')}>
        {text('proof.export')}
      </button>
      <span class="qz-sr" id="proof-chain-hint">{text('proof.verifyChain.hint')}</span>
      <span class="qz-sr" id="proof-export-hint">{text('proof.export.hint')}</span>
    </div>
  );
  return (
    <div class="qz-proof">
      {screenHeader({ title: text('proof.title'), right })}
      <TabBar label={text('proof.tabs')} tabs={tabs} chosen={tab} choose={(id) => setTab(id as Tab)} idPrefix="proof" />
      {/* The tabs that read from the service load again once it answers;
          checking a record needs no service and keeps what was chosen. */}
      <div role="tabpanel" id={panelId('proof', tab)} aria-labelledby={tabId('proof', tab)} key={tab === 'verify' ? tab : `${tab}-${current ? 'up' : 'down'}`}>
        {tab === 'log' ? <LogTab props={props} chain={chain} /> : null}
        {tab === 'week' ? current ? <WeekTab text={text} showLog={() => setTab('log')} /> : unknownLine : null}
        {tab === 'stops' ? current ? <StopsTab text={text} /> : unknownLine : null}
        {tab === 'verify' ? <VerifyView text={text} /> : null}
      </div>
      {tab !== 'verify' && current ? <HistorySection key={`h-${tab}`} text={text} /> : null}
    </div>
  );
};
