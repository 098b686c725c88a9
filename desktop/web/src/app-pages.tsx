// The two pages the frame draws: the first run with the looks beside the
// mark, or the normal frame with the navigation and the current screen. They
// are called as functions, so the frame's tree is the same as when they were
// written inline.
import type { RefObject, VNode } from 'preact';

import { LOOKS, type Look } from './frame/look';
import { SideNav, NAV_LABELS } from './frame/nav';
import { PausedBanner, PauseSwitch } from './frame/pause-switch';
import type { ScreenId, ScreenProps, SharedState, StateSummary } from './frame/screen';
import { badgeCount } from './frame/state';
import type { StateWords } from './frame/words';
import { brandMark, screenHeader } from './pieces/layout';
import { FirstRunScreen, SCREENS } from './screens';
import { serviceCall } from './shell/bridge';
import { text } from './text/dictionary';

export interface FirstRunPage {
  state: SharedState;
  words: StateWords;
  look: Look;
  setLook: (look: Look) => void;
  quitDialog: VNode | null;
  downAlert: VNode | null;
  pollNow: () => void;
  finish: () => void;
}

export function firstRunPage({ state, words, look, setLook, quitDialog, downAlert, pollNow, finish }: FirstRunPage): VNode {
  return (
    <>
      <header class="top reduced">
        {brandMark({ title: text('app.title'), state: words.emblem, size: 28 })}
        <div class="looks">
          {LOOKS.map((name) => (
            <button type="button" key={name} aria-pressed={look === name ? 'true' : 'false'} onClick={() => setLook(name)}>
              {text(`look.${name}`)}
            </button>
          ))}
        </div>
      </header>
      {quitDialog}
      <main class="main first-run">
        {downAlert}
        {FirstRunScreen ? <FirstRunScreen state={state} text={text} pollNow={pollNow} finish={finish} /> : null}
      </main>
    </>
  );
}

export interface FramePage {
  props: ScreenProps;
  state: SharedState;
  summary: StateSummary;
  words: StateWords;
  screen: ScreenId;
  asksArrived: boolean;
  arrivedMs: number;
  quitDialog: VNode | null;
  downAlert: VNode | null;
  mainArea: RefObject<HTMLElement>;
}

export function framePage({ props, state, summary, words, screen, asksArrived, arrivedMs, quitDialog, downAlert, mainArea }: FramePage): VNode {
  const { go, pollNow } = props;
  const Current = SCREENS[screen];
  return (
    <>
      <header class="top">
        {brandMark({ title: text('app.title'), state: words.emblem, size: 26 })}
        <span class="chip" data-mode={words.state === 'running' ? 'calm' : words.state}>
          {text(words.chip)}
        </span>
        <PauseSwitch overview={state.overview} words={words} text={text} call={serviceCall} pollNow={pollNow} />
      </header>
      {quitDialog}
      <div class="body">
        <SideNav
          screen={screen}
          go={go}
          badge={badgeCount(state.overview, summary, asksArrived)}
          words={words}
          text={text}
          call={serviceCall}
          pollNow={pollNow}
        />
        <main class="main" ref={mainArea}>
          {downAlert}
          <PausedBanner overview={state.overview} arrivedMs={arrivedMs} text={text} call={serviceCall} pollNow={pollNow} />
          {Current ? (
            <Current {...props} />
          ) : (
            // A screen this version does not have says so, rather than
            // showing a title over nothing.
            screenHeader({ title: text(NAV_LABELS[screen]), subtitle: text('frame.notInVersion') })
          )}
        </main>
      </div>
    </>
  );
}
