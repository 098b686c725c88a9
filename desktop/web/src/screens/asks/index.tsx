// The Asks screen: the frame's open asks in a list, and the detail of the one
// chosen, from which the person answers. Choosing only shows; every answer is
// one request to the service, after which the frame polls at once.
import type { VNode } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';

import type { ScreenProps } from '../../frame/screen';
import { notCurrentWords, nothingRead } from '../../frame/state';
import type { Lookup } from '../../text/dictionary';
import { screenHeader } from '../../pieces/layout';
import { clock, scriptNoteView } from '../../pieces/texts';
import { apiPath } from '../../shell/api-path';
import { serviceCall } from '../../shell/bridge';
import './asks.css';
import { AnswerButtons, CardHead, Evidence, KeysBox, MoreBox } from './detail-parts';
import {
  answerBody,
  answeredWords,
  answerOutcome,
  cardTitle,
  askId,
  askTitle,
  askValues,
  firstKeyIn,
  groupAsks,
  hasSecondKey,
  holderNames,
  list,
  listEntries,
  primaryButton,
  reasonRow,
  secondsLeft,
  selectAsk,
  shortTarget,
  shownFolder,
  shownWhat,
  str,
  WAIT_CHOICES,
  waitBody,
  whoOf,
  type ListEntry,
  type Obj,
} from './logic';

// How long an ask answered here stays on screen with its answer, so that the
// person sees what was taken before the list closes over it.
export const ANSWERED_SHOWN_MS = 1000;

interface Answered {
  ask: Obj;
  // Its place in "Waiting for you", so the list keeps its height meanwhile.
  index: number;
}

export function AsksScreen(props: ScreenProps): VNode {
  const { text, names } = props;
  const [chosen, setChosen] = useState<string | null>(null);
  const [answered, setAnswered] = useState<Answered | null>(null);
  const polled = groupAsks(props.state.asks);
  const groups = keepAnswered(polled, answered);
  const selected = answered !== null ? answered.ask : selectAsk(groups, chosen);

  useEffect(() => {
    if (answered === null) return undefined;
    const timer = setTimeout(() => setAnswered(null), ANSWERED_SHOWN_MS);
    return () => clearTimeout(timer);
  }, [answered]);

  const onAnswered = (ask: Obj) => {
    setChosen(askId(ask));
    setAnswered({ ask, index: Math.max(0, polled.mine.indexOf(ask)) });
  };
  const count = groups.mine.length > 0 ? <p class="asks-count">{text('asks.count', { n: groups.mine.length })}</p> : null;
  const header = screenHeader({ title: text('asks.title'), subtitle: text('asks.subtitle'), right: count });

  // While the service cannot be reached the list is not known: it is never
  // said to be empty, and a list read earlier says when it was read.
  const notCurrent = notCurrentWords(props.state, text);
  const unknownLine =
    notCurrent !== null ? (
      <p class="qz-unknown asks-unknown" role="status">
        {notCurrent}
      </p>
    ) : null;

  if (selected === null) {
    return (
      <section class="screen asks">
        {header}
        {unknownLine ?? <p class="asks-none">{text('asks.none')}</p>}
        {notCurrent !== null && !nothingRead(props.state) ? <p class="asks-none">{text('asks.noneThen')}</p> : null}
      </section>
    );
  }

  const line = (entry: ListEntry, index: number, second: boolean) => {
    const { ask, count } = entry;
    const who = whoOf(ask, names);
    const at = clock(ask.created);
    const target = shortTarget(ask);
    return (
      <li key={`${askId(ask)}#${index}`}>
        <button
          type="button"
          class={`asks-line${second ? ' second' : ''}`}
          aria-current={entry.ids.includes(askId(selected)) ? 'true' : undefined}
          aria-describedby="asks-line-hint"
          data-ask={askId(ask)}
          onClick={() => {
            // Choosing another ask shows it at once, even while an answer is
            // still held in view.
            setAnswered(null);
            setChosen(askId(ask));
          }}
        >
          <span class="asks-line-title">
            {askTitle(ask, text)}
            {count > 1 ? <span class="asks-line-count">{text('asks.line.twins', { n: count })}</span> : null}
          </span>
          {target !== '' ? <code class="qz-mono asks-line-target">{target}</code> : null}
          <small>{at !== '' ? `${who} · ${at}` : who}</small>
        </button>
      </li>
    );
  };

  return (
    <section class="screen asks">
      {header}
      {unknownLine}
      <div class="asks-body">
        <nav class="asks-list">
          <p id="asks-line-hint" class="qz-sr" hidden>
            {text('asks.line.hint')}
          </p>
          {groups.mine.length > 0 ? (
            <>
              <h2>{text('asks.mine', { n: groups.mine.length })}</h2>
              <ul data-group="mine">{listEntries(groups.mine).map((e, i) => line(e, i, false))}</ul>
            </>
          ) : null}
          {groups.second.length > 0 ? (
            <>
              <h2>{text('asks.second', { n: groups.second.length })}</h2>
              <ul data-group="second">{listEntries(groups.second).map((e, i) => line(e, i, true))}</ul>
            </>
          ) : null}
        </nav>
        <AskDetail
          key={askId(selected)}
          ask={selected}
          text={text}
          who={whoOf(selected, names)}
          down={props.state.up === 'down'}
          pollNow={props.pollNow}
          onAnswered={onAnswered}
        />
      </div>
    </section>
  );
}

// While an ask answered here is still shown, it keeps its place in the list
// even after the poll no longer reports it.
function keepAnswered(groups: ReturnType<typeof groupAsks>, answered: Answered | null): ReturnType<typeof groupAsks> {
  if (answered === null) return groups;
  const id = askId(answered.ask);
  if (groups.open.some((a) => askId(a) === id)) return groups;
  const mine = [...groups.mine];
  mine.splice(Math.min(answered.index, mine.length), 0, answered.ask);
  return { open: [...groups.open, answered.ask], mine, second: groups.second };
}

interface DetailProps {
  ask: Obj;
  text: Lookup;
  who: string;
  // The service does not answer: no answer can reach it, so the buttons are
  // off and say why.
  down: boolean;
  pollNow: () => void;
  onAnswered: (ask: Obj) => void;
}

// Seconds on the device clock, ticking once a second while the card shows a
// time-out.
function useNowSecs(ticking: boolean): number {
  const [now, setNow] = useState(() => Math.floor(Date.now() / 1000));
  useEffect(() => {
    if (!ticking) return undefined;
    const timer = setInterval(() => setNow(Math.floor(Date.now() / 1000)), 1000);
    return () => clearInterval(timer);
  }, [ticking]);
  return now;
}

// Keyed by the ask id, so its flags start afresh whenever another ask is shown.
function AskDetail({ ask, text, who, down, pollNow, onAnswered }: DetailProps): VNode {
  const [more, setMore] = useState(false);
  const [sheet, setSheet] = useState(false);
  const [answered, setAnswered] = useState<string | null>(null);
  const card = useRef<HTMLElement>(null);
  const [chip, setChip] = useState<number | null>(null);
  const [alert, setAlert] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const id = askId(ask);
  const keyIn = firstKeyIn(ask);
  const twoKeys = hasSecondKey(ask);
  const primary = primaryButton(ask);
  const values = askValues(ask);
  const what = shownWhat(ask);
  const folder = shownFolder(ask);
  const reason = reasonRow(ask, text);
  const provenance = list(ask.provenance);
  const scripts = list(ask.script);
  const holders = holderNames(ask);
  // An ask without an id cannot be answered: a request without one would
  // name no ask.
  const answerable = id !== '' && answered === null && !busy && !down;
  const title = cardTitle(ask, who, text);
  const ticking = typeof ask.answer_by === 'number';
  const left = secondsLeft(ask, useNowSecs(ticking));

  // The suggested answer has the focus when the card opens; a poll that
  // redraws the card leaves the focus where the person put it.
  useEffect(() => {
    // Without scrolling: the screen opens at its top, and the list above the
    // card in a narrow window stays in view.
    card.current?.querySelector<HTMLButtonElement>('.asks-btns button.pri')?.focus({ preventScroll: true });
  }, []);

  const answer = async (yes: boolean, always: boolean) => {
    setBusy(true);
    let reply;
    try {
      reply = await serviceCall('POST', apiPath.asksAnswer, answerBody(id, yes, always));
    } catch {
      // The frame's banner tells the person the service cannot be reached.
      setBusy(false);
      return;
    }
    const outcome = answerOutcome(reply, ask, yes, text);
    setBusy(false);
    setAnswered(outcome.answered ? answeredWords(yes, always, keyIn, text) : null);
    setAlert(outcome.alert);
    if (outcome.answered) {
      setSheet(false);
      onAnswered(ask);
    }
    pollNow();
  };

  const wait = async (index: number) => {
    let reply;
    try {
      reply = await serviceCall('POST', apiPath.asksWait, waitBody(id, WAIT_CHOICES[index]));
    } catch {
      return;
    }
    if (reply.status === 200) {
      setChip(index);
      setAlert(null);
    } else {
      setAlert(text('asks.waitRefused'));
    }
    pollNow();
  };

  const serious = str(ask.tier) !== 'low';
  return (
    <article class={`asks-detail qz-card${serious ? ' serious' : ''}`} data-ask={id} ref={card} aria-labelledby="asks-card-title">
      <CardHead ask={ask} who={who} title={title} keyIn={keyIn} left={left} answered={answered} text={text} />
      {twoKeys ? <KeysBox ask={ask} keyIn={keyIn} holders={holders} text={text} /> : null}
      <AnswerButtons keyIn={keyIn} primary={primary} answerable={answerable} down={down} more={more} setMore={setMore} answer={answer} text={text} />
      {more ? <MoreBox ask={ask} id={id} chip={chip} wait={wait} answerable={answerable} sheet={sheet} setSheet={setSheet} answer={answer} text={text} /> : null}
      {alert !== null ? (
        <p class="asks-alert" role="alert">
          {alert}
        </p>
      ) : null}
      {answered !== null ? (
        <p class="asks-answered" role="status">
          {answered}
        </p>
      ) : null}
      <Evidence ask={ask} what={what} more={more} values={values} folder={folder} reason={reason} provenance={provenance} text={text} />
      {scripts.map((note) => (
        <ScriptNote note={note} text={text} />
      ))}
      {str(ask.status) === 'parked_for_brief' ? <p class="asks-parked">{text('asks.parked')}</p> : null}
    </article>
  );
}

function ScriptNote({ note, text }: { note: unknown; text: Lookup }): VNode {
  const view = scriptNoteView(note, text);
  return (
    <section class="asks-script">
      <p class="asks-script-head">
        <code class="qz-mono" title={view.path}>
          {view.path}
        </code>{' '}
        <span class="qz-tag">{view.label}</span>
      </p>
      <p class="asks-script-meta">
        {view.size !== null ? `${view.size} · ` : ''}
        {view.hash}
      </p>
      <p class="asks-script-count">{view.same ? `${text('asks.script.same')} ${view.count}` : view.count}</p>
      <pre class="qz-mono">
        {view.lines.map((l) => (
          <span class="asks-script-line">
            {l}
            {'\n'}
          </span>
        ))}
      </pre>
    </section>
  );
}
