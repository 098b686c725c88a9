// The first-run guide: find the Agents on this device, protect them, try
// one practice question, and connect the phone. The frame shows it instead
// of the normal screens until the set-up is done.
import type { VNode } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';

import type { FirstRunProps } from '../../frame/screen';
import { openSidePanel } from '../../pieces/dom';
import { askCard, esc, sidePanel, stepper } from '../../pieces/fragments';
import { actionWords, suggestion } from '../../pieces/texts';
import { apiPath } from '../../shell/api-path';
import { runCli, serviceCall } from '../../shell/bridge';
import { DevicesPanel } from '../devices/panel';
import { openDemoAsk, practiceDone, SIDE_LINES, STEPS, type Step } from './flow';
import { notCoveredIds, resultWord, shownResult } from '../agents/results';
import { FoundList, Hinted, KeysCard, ResultTag, ToolFailed } from './rows';
import { runTool, type ProtectResult, type ToolResult } from './tool';
import './setup.css';

type Busy = 'scan' | 'protect' | 'demo' | null;

const PANEL_ID = 'qz-keys-move';

export function FirstRunScreen({ state, text, pollNow, finish }: FirstRunProps): VNode {
  const [step, setStep] = useState<Step>('find');
  const [result, setResult] = useState<ToolResult | null>(null);
  // What protect-all reported, with the agents the registry read right after
  // lists as not covered; the step stays until the person has read it.
  const [protectedAs, setProtectedAs] = useState<{ results: ProtectResult[]; notCovered: Set<string> } | null>(null);
  const [busy, setBusy] = useState<Busy>(null);
  const [failed, setFailed] = useState(false);
  const [requested, setRequested] = useState(false);
  const [seen, setSeen] = useState(false);
  const live = useRef(true);
  const panelHost = useRef<HTMLDivElement>(null);

  useEffect(
    () => () => {
      live.current = false;
    },
    [],
  );

  const demo = openDemoAsk(state.asks);

  // The practice step follows the frame's polls of the asks.
  useEffect(() => {
    if (step !== 'try') return;
    if (demo !== null && !seen) {
      setSeen(true);
      return;
    }
    if (practiceDone({ requested, seen }, demo)) setStep('phone');
  }, [step, demo, seen, requested]);

  const tool = async (which: 'scan' | 'protect-all') => {
    if (busy !== null) return;
    setBusy(which === 'scan' ? 'scan' : 'protect');
    setFailed(false);
    const got = await runTool(runCli, which);
    if (!live.current) return;
    setBusy(null);
    if (got === null) {
      setFailed(true);
      return;
    }
    if (which === 'scan') {
      setResult(got);
      setProtectedAs(null);
      setStep('protect');
      return;
    }
    let registry: { status: number; json: unknown } | null;
    try {
      registry = await serviceCall('GET', apiPath.agents);
    } catch {
      registry = null;
    }
    if (!live.current) return;
    setProtectedAs({ results: got.results, notCovered: notCoveredIds(registry) });
  };

  const practice = async () => {
    if (busy !== null) return;
    setBusy('demo');
    try {
      await serviceCall('POST', apiPath.demo, {});
      if (!live.current) return;
      setRequested(true);
      pollNow();
    } catch {
      // The question was not asked for, so the button stays.
    } finally {
      if (live.current) setBusy(null);
    }
  };

  const answer = async (id: string, yes: boolean) => {
    try {
      await serviceCall('POST', apiPath.asksAnswer, { id, yes, always: false });
    } catch {
      // The next poll shows whether the answer was taken.
    }
    pollNow();
  };

  const showMove = () => {
    const panel = panelHost.current?.querySelector<HTMLElement>(`#${PANEL_ID}`);
    if (panel) openSidePanel(panel);
  };

  const looking = busy === 'scan';
  const protecting = busy === 'protect';
  const later = (
    <Hinted id="qz-later-hint" label={text('firstrun.later')} hint={text('firstrun.laterHint')} disabled={busy !== null} onClick={finish} />
  );

  let main: VNode;
  if (step === 'find') {
    main = (
      <section>
        <h2>{text('firstrun.find.title')}</h2>
        <p>{text('firstrun.find.lead')}</p>
        <Hinted
          id="qz-look-hint"
          primary
          label={looking ? text('setup.looking') : text('setup.look')}
          hint={text('setup.lookHint')}
          disabled={busy !== null}
          onClick={() => void tool('scan')}
        />
        {later}
      </section>
    );
  } else if (step === 'protect') {
    const found = result?.found ?? [];
    const keys = result?.keys ?? [];
    const sentence = text('setup.keysSentence', { n: keys.length });
    main = (
      <section>
        <FoundList
          found={found}
          text={text}
          tagFor={(agent) => {
            if (protectedAs === null) return null;
            const shown = shownResult(agent, protectedAs.results, protectedAs.notCovered);
            const detail = protectedAs.results.find((r) => r.id === agent.id)?.detail;
            return shown === null ? null : <ResultTag status={shown} detail={detail} words={(s) => resultWord(s, text)} />;
          }}
        />
        <KeysCard keys={keys} text={text}>
          <Hinted id="qz-move-hint" label={text('firstrun.move')} hint={text('firstrun.moveHint')} onClick={showMove} />
        </KeysCard>
        <div
          ref={panelHost}
          dangerouslySetInnerHTML={{
            __html: sidePanel({
              id: PANEL_ID,
              title: text('firstrun.move'),
              body: `<p>${esc(sentence)}</p><p>${esc(text('setup.keysMove'))}</p>`,
            }),
          }}
        />
        {found.length > 0 && protectedAs !== null ? (
          <div class="qz-act">
            <p role="status">{text('firstrun.protected')}</p>
            <Hinted id="qz-next-hint" primary label={text('firstrun.next')} hint={text('firstrun.nextHint')} onClick={() => setStep('try')} />
          </div>
        ) : found.length > 0 ? (
          <div>
            <Hinted
              id="qz-protect-hint"
              primary
              label={protecting ? text('setup.protecting') : text('setup.protectAll')}
              hint={text('setup.protectHint')}
              disabled={busy !== null}
              onClick={() => void tool('protect-all')}
            />
            {result?.safeStart !== undefined ? <p>{result.safeStart}</p> : null}
          </div>
        ) : (
          // Nothing found is not the end of the first run: the person can
          // look again once their Agent is installed, or see how a question
          // looks before that.
          <div class="qz-act">
            <p>{text('firstrun.noneFound')}</p>
            <Hinted
              id="qz-again-hint"
              primary
              label={looking ? text('setup.looking') : text('firstrun.lookAgain')}
              hint={text('firstrun.lookAgainHint')}
              disabled={busy !== null}
              onClick={() => void tool('scan')}
            />
            <Hinted id="qz-anyway-hint" label={text('firstrun.tryAnyway')} hint={text('firstrun.nextHint')} disabled={busy !== null} onClick={() => setStep('try')} />
          </div>
        )}
        {later}
      </section>
    );
  } else if (step === 'try') {
    main = (
      <section>
        <h2>{text('firstrun.try.title')}</h2>
        {requested ? <p>{text('firstrun.try.lead')}</p> : null}
        {!requested ? (
          <Hinted
            id="qz-practice-hint"
            primary
            label={text('firstrun.try.send')}
            hint={text('setup.practiceHint')}
            disabled={busy !== null}
            onClick={() => void practice()}
          />
        ) : null}
        {demo !== null ? <DemoCard ask={demo} text={text} onAnswer={(id, yes) => void answer(id, yes)} /> : null}
        <div class="qz-act">
          <button type="button" class="qz-btn" disabled={busy !== null} onClick={() => setStep('phone')}>
            {text('firstrun.later')}
          </button>
        </div>
      </section>
    );
  } else {
    main = (
      <section>
        <h2>{text('firstrun.phone.title')}</h2>
        <p>{text('firstrun.phone.lead')}</p>
        <DevicesPanel text={text} compact />
        <Hinted id="qz-finish-hint" primary label={text('firstrun.finish')} hint={text('firstrun.finishHint')} onClick={finish} />
        <Hinted id="qz-phone-later-hint" label={text('firstrun.phoneLater')} hint={text('firstrun.phoneLaterHint')} onClick={finish} />
      </section>
    );
  }

  const current = STEPS.indexOf(step) + 1;
  // The protect step's line about the start rules is the tool's own
  // sentence, made from the signed rules, once a scan has given it.
  const lines = Array.from({ length: SIDE_LINES[step] }, (_, i) =>
    step === 'protect' && i === 1 && result?.safeStart !== undefined ? result.safeStart : text(`firstrun.side.${step}.${i + 1}`),
  );
  return (
    <div class="scr scr-firstrun" data-step={step}>
      <nav
        aria-label={text('firstrun.steps')}
        dangerouslySetInnerHTML={{ __html: stepper(STEPS.map((s) => text(`firstrun.step.${s}`)), current) }}
      />
      <div class="qz-firstrun">
        <div class="qz-firstrun-main">
          {failed ? <ToolFailed text={text} /> : null}
          {main}
        </div>
        <aside class="qz-card qz-side" aria-label={text('firstrun.side')}>
          <h3>{text('firstrun.side')}</h3>
          <ul>
            {lines.map((line) => (
              <li key={line}>{line}</li>
            ))}
          </ul>
          <p>{text('firstrun.undo')}</p>
        </aside>
      </div>
    </div>
  );
}

interface DemoCardProps {
  ask: Record<string, unknown>;
  text: FirstRunProps['text'];
  onAnswer: (id: string, yes: boolean) => void;
}

// The practice ask, drawn by the shared ask card; its buttons are read by
// their data attributes.
function DemoCard({ ask, text, onAnswer }: DemoCardProps): VNode {
  const id = typeof ask.id === 'string' ? ask.id : '';
  const html = askCard(
    {
      id,
      who: text('firstrun.try.who'),
      what: actionWords(ask, text),
      why: text('firstrun.try.why'),
      suggest: suggestion(ask),
      hint: text('firstrun.try.hint'),
    },
    {
      askedBy: (who) => text('firstrun.try.from', { who }),
      suggestsYes: text('firstrun.try.suggestsYes'),
      suggestsNo: text('firstrun.try.suggestsNo'),
    },
  );
  return (
    <div
      class="qz-demo"
      onClick={(event) => {
        const target = event.target instanceof Element ? event.target.closest('button') : null;
        if (!target || id === '') return;
        if (target.hasAttribute('data-allow')) onAnswer(id, true);
        else if (target.hasAttribute('data-no')) onAnswer(id, false);
      }}
      dangerouslySetInnerHTML={{ __html: html }}
    />
  );
}
