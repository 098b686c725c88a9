// The quit dialog. Quitting leaves the agents either stopped, paused or
// running without checks, so the dialog says which and offers the safer
// choice first.
import type { VNode } from 'preact';
import { useLayoutEffect, useRef, useState } from 'preact/hooks';

import { clock } from '../pieces/texts';
import type { Lookup } from '../text/dictionary';
import { pauseEnd } from './pause';
import { PauseChoices, sendPause } from './pause-switch';
import type { JsonObject, StateSummary } from './screen';
import type { ServiceCall } from './state';
import { apiPath } from '../shell/api-path';

export type QuitForm = 'stopped' | 'paused' | 'running';

export function quitForm(summary: StateSummary): QuitForm {
  if (summary.mode === 'stopped') return 'stopped';
  if (summary.korvaPaused) return 'paused';
  return 'running';
}

export interface QuitDialogProps {
  summary: StateSummary;
  overview: JsonObject | null;
  text: Lookup;
  call: ServiceCall;
  pollNow: () => void;
  close: () => void;
  // Closes the dialog, polls and, inside the shell, ends the application.
  quit: (paused: boolean) => void;
}

export function QuitDialog({ summary, overview, text, call, pollNow, close, quit }: QuitDialogProps): VNode {
  const [choosing, setChoosing] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  const form = quitForm(summary);

  // Focus and Escape are set up before the dialog is painted, so that a key
  // pressed at once already reaches it.
  useLayoutEffect(() => {
    box.current?.querySelector<HTMLButtonElement>('button')?.focus();
  }, [form, choosing]);

  useLayoutEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') close();
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [close]);

  let heading: string;
  let body: string | null = null;
  let buttons: VNode;
  if (form === 'stopped') {
    heading = text('quit.stopped.title');
    buttons = (
      <>
        <button
          type="button"
          class="primary"
          onClick={() => {
            // A failed resume still quits: the person asked to leave.
            call('POST', apiPath.resume, {}).then(
              () => quit(false),
              () => quit(false),
            );
          }}
        >
          {text('quit.stopped.resume')}
        </button>
        <button type="button" onClick={() => quit(false)}>
          {text('quit.stopped.keep')}
        </button>
        <button type="button" onClick={close}>
          {text('quit.cancel')}
        </button>
      </>
    );
  } else if (form === 'paused') {
    const until = pauseEnd(overview);
    heading = text('quit.paused.title');
    body = typeof until === 'number' ? text('quit.paused.timed', { time: clock(until) }) : text('quit.paused.open');
    buttons = (
      <>
        <button type="button" class="primary" onClick={() => quit(false)}>
          {text('quit.now')}
        </button>
        <button type="button" onClick={close}>
          {text('quit.cancel')}
        </button>
      </>
    );
  } else {
    heading = text('quit.title');
    body = text('quit.body');
    buttons = choosing ? (
      <PauseChoices
        text={text}
        onChoose={(choice) => {
          close();
          sendPause(call, pollNow, choice);
        }}
      />
    ) : (
      <>
        <button type="button" class="primary" onClick={() => setChoosing(true)}>
          {text('quit.pause')}
        </button>
        <button
          type="button"
          onClick={() => {
            // Only a pause the service confirmed is recorded as one, so the
            // next start never resumes a pause that did not happen.
            call('POST', apiPath.korvaPause, { secs: null }).then(
              (reply) => quit(reply.status === 200),
              () => quit(false),
            );
          }}
        >
          {text('quit.now')}
        </button>
        <button type="button" onClick={close}>
          {text('quit.cancel')}
        </button>
      </>
    );
  }

  return (
    <div class="quit-scrim">
      <div class="quit-dialog" role="dialog" aria-modal="true" aria-labelledby="quit-heading" data-form={form} ref={box}>
        <h2 id="quit-heading">{heading}</h2>
        {body !== null ? <p>{body}</p> : null}
        <div class="quit-buttons">{buttons}</div>
      </div>
    </div>
  );
}
