// The Today screen: how things stand in one sentence, the hold-to-stop mark,
// today's counts and the week, the agents with what each did today, the pause
// of small questions and the phone reminder. It reads the frame's poll; its
// only poll of its own is the phone state, and only while it is shown.
import type { VNode } from 'preact';
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';

import type { ScreenProps } from '../../frame/screen';
import { notCurrentWords, nothingRead } from '../../frame/state';
import { frameState } from '../../frame/words';
import { openSidePanel } from '../../pieces/dom';
import { esc, sidePanel } from '../../pieces/fragments';
import { holdController } from '../../pieces/hold';
import { StateEmblem } from '../../pieces/layout';
import { agentInitials, agentName, agentRows, agentShortName, clock, partlyCovered, safeStartLine, todaySentence, type AgentRow } from '../../pieces/texts';
import { apiPath, type ServicePath } from '../../shell/api-path';
import { serviceCall } from '../../shell/bridge';
import './today.css';
import {
  coverCounts,
  heroMode,
  heroSentence,
  heroTitle,
  killTaken,
  levelWords,
  nowOf,
  obj,
  pausedUntil,
  rowLine,
  todayCounts,
  weekChart,
  weekday,
  weekLabel,
} from './logic';

const HOLD_MS = 2000;
const PHONE_POLL_MS = 5000;
const RING_R = 72;
const RING_C = 2 * Math.PI * RING_R;

export function TodayScreen(props: ScreenProps): VNode {
  const { text, state, summary, pollNow, go } = props;
  const overview = state.overview;
  const [progress, setProgress] = useState(0);
  const [stopping, setStopping] = useState(false);
  const [stopFailed, setStopFailed] = useState(false);
  const [offer, setOffer] = useState(false);
  const [phone, setPhone] = useState('');
  const [panel, setPanel] = useState<{ row: AgentRow; seq: number } | null>(null);
  const panelHost = useRef<HTMLDivElement>(null);

  // The latest poll callback, for the hold's completion which outlives renders.
  const poll = useRef(pollNow);
  poll.current = pollNow;

  const hold = useMemo(
    () =>
      holdController({
        duration: HOLD_MS,
        now: () => performance.now(),
        requestFrame: (cb) => requestAnimationFrame(cb),
        cancelFrame: (id) => cancelAnimationFrame(id),
        onProgress: setProgress,
        onStop: () => {
          setStopping(true);
          setStopFailed(false);
          void kill();
        },
      }),
    [],
  );
  const [holding, setHolding] = useState(false);

  async function kill(): Promise<void> {
    let taken = false;
    try {
      taken = killTaken(await serviceCall('POST', apiPath.kill, {}));
    } catch {
      taken = false;
    }
    if (!taken) {
      // The emergency control must not claim a stop that did not happen.
      setStopping(false);
      setProgress(0);
      setStopFailed(true);
    }
    poll.current();
  }

  useEffect(() => {
    let alive = true;
    const read = async () => {
      try {
        const reply = await serviceCall('GET', apiPath.phoneStatus);
        const value = obj(reply.json).state;
        if (alive && reply.status === 200 && typeof value === 'string') setPhone(value);
      } catch {
        // The last phone state stays.
      }
    };
    void read();
    const timer = setInterval(read, PHONE_POLL_MS);
    return () => {
      alive = false;
      clearInterval(timer);
    };
  }, []);

  // Opened as soon as its markup is in place, so focus moves into it at once.
  useLayoutEffect(() => {
    if (panel === null || !panelHost.current) return undefined;
    const aside = panelHost.current.querySelector<HTMLElement>('aside');
    return aside ? openSidePanel(aside) : undefined;
  }, [panel]);

  const press = () => {
    hold.down();
    setHolding(hold.holding());
  };
  const release = () => {
    hold.up();
    setHolding(false);
  };

  const resume = async () => {
    try {
      await serviceCall('POST', apiPath.resume, {});
    } catch {
      // The next poll shows whether the agents run again.
    }
    setStopping(false);
    setProgress(0);
    setStopFailed(false);
    pollNow();
  };

  const post = async (path: ServicePath, body: unknown) => {
    try {
      await serviceCall('POST', path, body);
    } catch {
      // The next poll shows the outcome.
    }
    pollNow();
  };

  const rows = agentRows(state.registry, obj(overview).agents);
  const covers = coverCounts(rows);
  const mode = heroMode(frameState(state.up, summary), stopping);
  const emblemState = mode === 'stopped' || mode === 'down' ? 'stopped' : mode === 'asking' ? 'asking' : 'calm';
  const title = heroTitle(mode, text);
  const now = nowOf(overview, Date.now());
  const chart = weekChart(overview);
  const counts = todayCounts(overview);
  const inHold = holding && progress > 0 && progress < 1;
  // Counts, the week and the agents are not known while nothing could be
  // read; once everything is stopped the one thing to say is how to start
  // again, so the day's counts and the pause offer step aside.
  const unknown = nothingRead(state);
  const notCurrent = notCurrentWords(state, text);
  const stopped = mode === 'stopped';
  const showCounts = !unknown && !stopped && (overview === null || rows.length > 0);
  const until = pausedUntil(overview);
  const safeStart = obj(overview).safe_start;
  const safeLine = safeStart !== undefined && safeStart !== null ? safeStartLine(safeStart, text) : '';

  const keyDown = (event: KeyboardEvent) => {
    if ((event.key === ' ' || event.key === 'Enter') && !event.repeat) {
      event.preventDefault();
      press();
    }
  };
  const keyUp = (event: KeyboardEvent) => {
    if (event.key === ' ' || event.key === 'Enter') {
      event.preventDefault();
      release();
    }
  };

  const countButton = (n: number, key: string, target: 'asks' | 'activity') => (
    <button type="button" class="today-count" data-count={key} title={text('today.count.hint')} onClick={() => go(target)}>
      <b>{n}</b> <span>{text(`today.count.${key}`)}</span>
    </button>
  );

  return (
    <section class="screen today" data-mode={mode}>
      <div class="today-hero">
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
        <p class="today-day">
          {weekday(now)} · {clock(now)}
        </p>
        <h1 class={`today-title ${mode}`}>
          {title.lead}
          <em>{title.last}</em>.
        </h1>
        <p class="today-sentence">{heroSentence(mode, overview, todaySentence(covers.covered, text, covers.watching), text)}</p>
        {inHold ? <p class="today-release">{text('today.hold.release')}</p> : null}
        {stopFailed ? (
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

      {mode === 'stopped' ? (
        <div class="today-card stop">
          <h2>{text('today.stop.title')}</h2>
          <p>{text('today.stop.body')}</p>
          <button type="button" class="qz-btn pri" aria-describedby="today-resume-hint" onClick={resume}>
            {text('today.stop.resume')}
          </button>
          <p id="today-resume-hint" class="today-hint">
            {text('today.stop.resume.hint')}
          </p>
        </div>
      ) : null}

      {notCurrent !== null ? (
        <p class="qz-unknown today-unknown" role="status">
          {notCurrent}
        </p>
      ) : null}

      {unknown ? null : (
      <figure class="today-week">
        <div class="today-bars">
          {chart.heights.map((h, i) => (
            <span class="today-bar" data-count={chart.counts[i]} style={{ height: `${h}%` }} />
          ))}
        </div>
        <figcaption>{weekLabel(chart, text)}</figcaption>
      </figure>
      )}

      {showCounts ? (
        <div class="today-counts">
          {countButton(counts.allowed, 'allowed', 'activity')}
          {countButton(counts.asked, 'asked', 'activity')}
          {countButton(counts.stopped, 'stopped', 'activity')}
          {countButton(counts.waiting, 'waiting', 'asks')}
        </div>
      ) : null}

      {unknown ? null : overview !== null && rows.length === 0 ? (
        <div class="today-card empty">
          <h2>{text('today.empty.title')}</h2>
          <p>{text('today.empty.body')}</p>
          <button type="button" class="qz-btn pri" aria-describedby="today-find-hint" onClick={() => props.startFirstRun()}>
            {text('today.empty.find')}
          </button>
          <p id="today-find-hint" class="today-hint">
            {text('today.empty.find.hint')}
          </p>
        </div>
      ) : (
        <section class="today-agents">
          <header>
            <h2>{text('today.agents.title')}</h2>
            <button
              type="button"
              class="qz-link"
              title={text('today.agents.link.hint')}
              onClick={() => {
                props.setAgentsTab('covered');
                go('agents');
              }}
            >
              {text('today.agents.link', { n: covers.covered, w: covers.watching })}
            </button>
          </header>
          <ul>
            {rows.map((row, i) => (
              <li key={`${row.id}#${i}`}>
                <button type="button" class="today-row" data-agent={row.id} title={text('today.row.hint')} onClick={() => setPanel({ row, seq: (panel?.seq ?? 0) + 1 })}>
                  <span class="today-initials" aria-hidden="true">
                    {agentInitials(row)}
                  </span>
                  <span class="today-row-words">
                    <b class="today-row-name">{agentShortName(row)}</b>
                    <small class="today-row-line">{rowLine(row, text)}</small>
                  </span>
                  {row.waiting > 0 ? <span class="qz-tag today-row-waiting" data-kind="asking">{text('today.row.waiting', { n: row.waiting })}</span> : null}
                  {partlyCovered(row) ? null : <span class="qz-tag">{text(row.watching ? 'today.row.tag.watching' : 'today.row.tag.covered')}</span>}
                </button>
              </li>
            ))}
          </ul>

          {stopped ? null : until !== null ? (
            <div class="today-small paused" role="status">
              <p>{text('today.small.paused', { time: clock(until) })}</p>
              <p>{text('today.small.money')}</p>
              <button type="button" class="qz-btn" onClick={() => post(apiPath.pauseEnd, {})}>
                {text('today.small.resume')}
              </button>
            </div>
          ) : offer ? (
            <div class="today-small offer">
              <h3>{text('today.small.offer')}</h3>
              <p>{text('today.small.body')}</p>
              <button
                type="button"
                class="qz-btn pri"
                onClick={() => {
                  setOffer(false);
                  void post(apiPath.pause, { secs: 3600 });
                }}
              >
                {text('today.small.pause')}
              </button>
              <button type="button" class="qz-btn" onClick={() => setOffer(false)}>
                {text('today.small.notNow')}
              </button>
            </div>
          ) : (
            <button type="button" class="qz-btn quiet today-small-open" title={text('today.small.offer.hint')} onClick={() => setOffer(true)}>
              {text('today.small.offer')}
            </button>
          )}

          {safeLine !== '' ? <p class="today-safe">{safeLine}</p> : null}
        </section>
      )}

      {phone === 'none' && !stopped ? (
        <div class="today-phone" role="status">
          <p>{text('today.phone.none')}</p>
          <button type="button" class="qz-btn" title={text('today.phone.show.hint')} onClick={() => go('devices')}>
            {text('today.phone.show')}
          </button>
        </div>
      ) : null}

      <div ref={panelHost}>
        {panel !== null ? (
          <div
            key={panel.seq}
            dangerouslySetInnerHTML={{
              __html: sidePanel({
                id: 'today-agent',
                title: agentName(panel.row) || panel.row.id,
                body:
                  `<p>${esc(text('today.panel.level', { level: levelWords(panel.row.level, text) }))}</p>` +
                  `<p>${esc(panel.row.waiting > 0 ? text('today.panel.waiting', { n: panel.row.waiting }) : text('today.panel.none'))}</p>` +
                  (panel.row.level === 'bypass' ? `<p>${esc(text('today.panel.bypass'))}</p>` : ''),
              }),
            }}
          />
        ) : null}
      </div>
    </section>
  );
}
