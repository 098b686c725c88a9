// The first-run guide: find the Agents on this device, protect them, try
// one practice question, and connect the phone. The frame shows it instead
// of the normal screens until the set-up is done.
import type { VNode } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';

import type { FirstRunProps } from '../../frame/screen';
import { openSidePanel } from '../../pieces/dom';
import { stepper } from '../../pieces/fragments';
import { useFirstRunRun } from './actions';
import { openDemoAsk, practiceDone, SIDE_LINES, STEPS, type Step } from './flow';
import { Hinted, ToolFailed } from './rows';
import { findStep, PANEL_ID, phoneStep, protectStep, tryStep } from './steps';
import './setup.css';

export function FirstRunScreen({ state, text, pollNow, finish }: FirstRunProps): VNode {
  const [step, setStep] = useState<Step>('find');
  const run = useFirstRunRun(setStep, pollNow);
  const { result, busy, failed, requested } = run;
  const [seen, setSeen] = useState(false);
  const panelHost = useRef<HTMLDivElement>(null);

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

  const showMove = () => {
    const panel = panelHost.current?.querySelector<HTMLElement>(`#${PANEL_ID}`);
    if (panel) openSidePanel(panel);
  };

  const later = (
    <Hinted id="qz-later-hint" label={text('firstrun.later')} hint={text('firstrun.laterHint')} disabled={busy !== null} onClick={finish} />
  );

  const stepProps = { run, text, setStep, finish, later, showMove, panelHost, demo };
  const main = step === 'find' ? findStep(stepProps) : step === 'protect' ? protectStep(stepProps) : step === 'try' ? tryStep(stepProps) : phoneStep(stepProps);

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
          {failed !== null ? <ToolFailed reason={failed} text={text} /> : null}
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
