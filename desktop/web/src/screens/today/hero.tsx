// The top of the Today screen: the hold-to-stop mark, the day and time, the
// headline and its sentence, and what the hold or an ask calls for.
import type { VNode } from 'preact';

import type { ScreenProps } from '../../frame/screen';
import { StateEmblem } from '../../pieces/layout';
import { clock } from '../../pieces/texts';
import type { Lookup } from '../../text/dictionary';
import { heroTitle, type HeroMode, weekday } from './logic';
import type { StopHold } from './stop-hold';

const RING_R = 72;
const RING_C = 2 * Math.PI * RING_R;

interface HoldMarkProps {
  hold: StopHold;
  emblemState: 'stopped' | 'asking' | 'calm';
  inHold: boolean;
  text: Lookup;
}

function HoldMark({ hold, emblemState, inHold, text }: HoldMarkProps): VNode {
  const { progress, press, release, keyDown, keyUp } = hold;
  return (
    <button
      type="button"
      class="today-hold"
      aria-label={text('today.hold.aria')}
      data-progress={progress.toFixed(3)}
      onPointerDown={press}
      onPointerUp={release}
      onPointerLeave={release}
      onPointerCancel={release}
      onKeyDown={keyDown}
      onKeyUp={keyUp}
      onContextMenu={(e) => e.preventDefault()}
    >
      <svg class="today-ring" viewBox="0 0 160 160" width="160" height="160" aria-hidden="true">
        <circle cx="80" cy="80" r={RING_R} fill="none" stroke-width="4" class="today-ring-track" />
        <circle
          cx="80"
          cy="80"
          r={RING_R}
          fill="none"
          stroke-width="4"
          class="today-ring-fill"
          transform="rotate(-90 80 80)"
          stroke-dasharray={RING_C.toFixed(2)}
          stroke-dashoffset={(RING_C * (1 - progress)).toFixed(2)}
        />
      </svg>
      <StateEmblem state={emblemState} size={132} holding={inHold} />
    </button>
  );
}

export interface TodayHeroProps {
  mode: HeroMode;
  hold: StopHold;
  now: number;
  sentence: string;
  text: Lookup;
  go: ScreenProps['go'];
}

export function TodayHero({ mode, hold, now, sentence, text, go }: TodayHeroProps): VNode {
  const emblemState = mode === 'stopped' || mode === 'down' ? 'stopped' : mode === 'asking' ? 'asking' : 'calm';
  const title = heroTitle(mode, text);
  const inHold = hold.holding && hold.progress > 0 && hold.progress < 1;
  return (
    <div class="today-hero">
      <HoldMark hold={hold} emblemState={emblemState} inHold={inHold} text={text} />
      <p class="today-day">
        {weekday(now)} · {clock(now)}
      </p>
      <h1 class={`today-title ${mode}`}>
        {title.lead}
        <em>{title.last}</em>.
      </h1>
      <p class="today-sentence">{sentence}</p>
      {inHold ? <p class="today-release">{text('today.hold.release')}</p> : null}
      {hold.stopFailed ? (
        <p class="today-alert" role="alert">
          {text('today.stopFailed')}
        </p>
      ) : null}
      {mode === 'asking' ? (
        <>
          <button type="button" class="qz-btn pri" aria-describedby="today-open-asks-hint" onClick={() => go('asks')}>
            {text('today.openAsks')}
          </button>
          <p id="today-open-asks-hint" hidden>
            {text('today.openAsks.hint')}
          </p>
        </>
      ) : null}
    </div>
  );
}
