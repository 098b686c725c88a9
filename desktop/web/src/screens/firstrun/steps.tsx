// The first run's steps, each the section shown beside the side card. They
// are called as functions, not mounted as components, so that every step
// fills the same section of the page.
import type { RefObject, VNode } from 'preact';

import type { FirstRunProps } from '../../frame/screen';
import { askCard, esc, sidePanel } from '../../pieces/fragments';
import { actionWords, suggestion } from '../../pieces/texts';
import { resultWord, shownResult } from '../agents/results';
import { DevicesPanel } from '../devices/panel';
import type { FirstRunRun } from './actions';
import type { Step } from './flow';
import { FoundList, Hinted, KeysCard, ResultTag } from './rows';

export const PANEL_ID = 'qz-keys-move';

export interface StepProps {
  run: FirstRunRun;
  text: FirstRunProps['text'];
  setStep: (step: Step) => void;
  finish: () => void;
  later: VNode;
  showMove: () => void;
  panelHost: RefObject<HTMLDivElement>;
  demo: Record<string, unknown> | null;
}

export function findStep({ run, text, later }: StepProps): VNode {
  const { busy, tool } = run;
  const looking = busy === 'scan';
  return (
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
}

export function protectStep({ run, text, setStep, later, showMove, panelHost }: StepProps): VNode {
  const { result, protectedAs, busy, tool } = run;
  const looking = busy === 'scan';
  const protecting = busy === 'protect';
  const found = result?.found ?? [];
  const keys = result?.keys ?? [];
  const sentence = text('setup.keysSentence', { n: keys.length });
  return (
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
}

export function tryStep({ run, text, setStep, demo }: StepProps): VNode {
  const { requested, busy, practice, answer } = run;
  return (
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
}

export function phoneStep({ text, finish }: StepProps): VNode {
  return (
    <section>
      <h2>{text('firstrun.phone.title')}</h2>
      <p>{text('firstrun.phone.lead')}</p>
      <DevicesPanel text={text} compact />
      <Hinted id="qz-finish-hint" primary label={text('firstrun.finish')} hint={text('firstrun.finishHint')} onClick={finish} />
      <Hinted id="qz-phone-later-hint" label={text('firstrun.phoneLater')} hint={text('firstrun.phoneLaterHint')} onClick={finish} />
    </section>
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
