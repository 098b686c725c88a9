// The service pause switch of the top bar and the paused banner above every
// screen. Replies are not read: the next poll shows whether the service is
// paused.
import type { VNode } from 'preact';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';

import type { Lookup } from '../text/dictionary';
import { PAUSE_CHOICES, pauseEnd, pauseLine, pauseSecs, type PauseChoice } from './pause';
import type { JsonObject } from './screen';
import type { ServiceCall } from './state';
import type { StateWords } from './words';
import { apiPath } from '../shell/api-path';

interface PauseProps {
  overview: JsonObject | null;
  text: Lookup;
  call: ServiceCall;
  pollNow: () => void;
}

export function sendPause(call: ServiceCall, pollNow: () => void, choice: PauseChoice): void {
  call('POST', apiPath.korvaPause, { secs: pauseSecs(choice, new Date()) }).then(pollNow, pollNow);
}

export function sendResume(call: ServiceCall, pollNow: () => void): void {
  call('POST', apiPath.korvaResume, {}).then(pollNow, pollNow);
}

export function PauseChoices({ text, onChoose }: { text: Lookup; onChoose: (choice: PauseChoice) => void }): VNode {
  return (
    <div class="pause-choices">
      {PAUSE_CHOICES.map((choice) => (
        <button type="button" key={choice} data-choice={choice} onClick={() => onChoose(choice)}>
          {text(`korva.pause.${choice}`)}
        </button>
      ))}
    </div>
  );
}

export function PauseSwitch({ overview, words, text, call, pollNow }: PauseProps & { words: StateWords }): VNode {
  const paused = pauseEnd(overview) !== undefined;
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);

  // A pause that begins, from here or anywhere else, closes the sheet.
  useEffect(() => {
    if (paused) setOpen(false);
  }, [paused]);

  useLayoutEffect(() => {
    if (!open) return undefined;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') setOpen(false);
    };
    const onPress = (event: PointerEvent) => {
      if (!(event.target instanceof Node) || !box.current?.contains(event.target)) setOpen(false);
    };
    document.addEventListener('keydown', onKey);
    document.addEventListener('pointerdown', onPress);
    return () => {
      document.removeEventListener('keydown', onKey);
      document.removeEventListener('pointerdown', onPress);
    };
  }, [open]);

  // Stopped or without a service there is nothing to pause: the switch says
  // the state in the same words as the chip and cannot be used.
  if (!words.switchLive) {
    return (
      <div class="pause-switch" ref={box}>
        <button type="button" class="switch off" data-state={words.state} title={text(words.switchTip)} disabled>
          {text(words.switchKey)}
        </button>
      </div>
    );
  }
  if (paused) {
    return (
      <div class="pause-switch" ref={box}>
        <button type="button" class="switch on" title={text('korva.paused.tip')} onClick={() => sendResume(call, pollNow)}>
          {text('korva.paused')}
        </button>
      </div>
    );
  }
  return (
    <div class="pause-switch" ref={box}>
      <button
        type="button"
        class="switch"
        title={text('korva.active.tip')}
        aria-expanded={open ? 'true' : 'false'}
        onClick={() => setOpen(!open)}
      >
        {text('korva.active')}
      </button>
      {open ? (
        <div class="pause-sheet" role="dialog" aria-label={text('korva.sheet.title')}>
          <h2>{text('korva.sheet.title')}</h2>
          <p>{text('korva.sheet.body')}</p>
          <PauseChoices
            text={text}
            onChoose={(choice) => {
              setOpen(false);
              sendPause(call, pollNow, choice);
            }}
          />
        </div>
      ) : null}
    </div>
  );
}

export interface PausedBannerProps extends PauseProps {
  // The device time at which this overview arrived.
  arrivedMs: number;
}

export function PausedBanner({ overview, arrivedMs, text, call, pollNow }: PausedBannerProps): VNode | null {
  const until = pauseEnd(overview);
  const [, setTick] = useState(0);
  const timed = typeof until === 'number';
  // Started with the banner itself, so that each redraw falls on a whole
  // second after the overview arrived.
  useLayoutEffect(() => {
    if (!timed) return undefined;
    const timer = setInterval(() => setTick((n) => n + 1), 1000);
    return () => clearInterval(timer);
  }, [timed]);
  if (until === undefined) return null;
  return (
    <section class="paused-banner" role="status">
      <p class="paused-words">{text('korva.banner')}</p>
      <p class="paused-left">{pauseLine(overview, arrivedMs, Date.now(), text)}</p>
      <button type="button" onClick={() => sendResume(call, pollNow)}>
        {text('korva.resume')}
      </button>
    </section>
  );
}
