// The Today screen: how things stand in one sentence, the hold-to-stop mark,
// today's counts and the week, the agents with what each did today, the pause
// of small questions and the phone reminder. It reads the frame's poll; its
// only poll of its own is the phone state, and only while it is shown.
import type { VNode } from 'preact';
import { useState } from 'preact/hooks';

import type { ScreenProps } from '../../frame/screen';
import { isSecondAsk, notCurrentWords, nothingRead } from '../../frame/state';
import { hasLooked } from '../../frame/look';
import { frameState } from '../../frame/words';
import { agentRows, safeStartLine, todaySentence } from '../../pieces/texts';
import type { ServicePath } from '../../shell/api-path';
import { serviceCall } from '../../shell/bridge';
import './today.css';
import { AgentsSection } from './agents';
import { CountButtons, EmptyCard, PhoneReminder, StopCard, WeekFigure } from './cards';
import { TodayHero } from './hero';
import { coverCounts, heroMode, heroSentence, nowOf, obj, pausedUntil, todayCounts, weekChart } from './logic';
import { AgentPanelHost, useAgentPanel } from './panel';
import { usePhoneState } from './phone';
import { useStopHold } from './stop-hold';

export function TodayScreen(props: ScreenProps): VNode {
  const { text, state, summary, pollNow, go } = props;
  const overview = state.overview;
  const hold = useStopHold(pollNow);
  const [offer, setOffer] = useState(false);
  const phone = usePhoneState();
  const { panel, host, openRow } = useAgentPanel();

  const post = async (path: ServicePath, body: unknown) => {
    try {
      await serviceCall('POST', path, body);
    } catch {
      // The next poll shows the outcome.
    }
    pollNow();
  };

  // Every count of waiting asks here is the frame's one count, the number
  // on the Asks badge: an ask whose own key is in waits for a second holder,
  // not for the person, so an agent's row leaves it out as well.
  const rows = agentRows(state.registry, obj(overview).agents).map((row) => {
    const engineId = typeof row.engine_id === 'string' && row.engine_id !== '' ? row.engine_id : row.id;
    const second = state.asks.filter((ask) => isSecondAsk(ask) && ask.agent === engineId).length;
    return second > 0 ? { ...row, waiting: Math.max(0, row.waiting - second) } : row;
  });
  const covers = coverCounts(rows);
  const looked = hasLooked();
  const mode = heroMode(frameState(state.up, summary), hold.stopping);
  const now = nowOf(overview, Date.now());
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
  const sentence = heroSentence(mode, summary.mine, todaySentence(covers.covered, text, covers.watching, looked), text);

  return (
    <section class="screen today" data-mode={mode}>
      <TodayHero mode={mode} hold={hold} now={now} sentence={sentence} text={text} go={go} />

      {mode === 'stopped' ? <StopCard text={text} resume={hold.resume} /> : null}

      {notCurrent !== null ? (
        <p class="qz-unknown today-unknown" role="status">
          {notCurrent}
        </p>
      ) : null}

      {unknown ? null : <WeekFigure chart={weekChart(overview)} text={text} />}

      {showCounts ? <CountButtons counts={{ ...todayCounts(overview), waiting: summary.mine }} text={text} go={go} /> : null}

      {unknown ? null : overview !== null && rows.length === 0 ? (
        <EmptyCard text={text} startFirstRun={props.startFirstRun} looked={looked} />
      ) : (
        <AgentsSection
          props={props}
          rows={rows}
          covers={covers}
          stopped={stopped}
          safeLine={safeLine}
          openRow={openRow}
          until={until}
          offer={offer}
          setOffer={setOffer}
          post={post}
        />
      )}

      {phone === 'none' && !stopped ? <PhoneReminder text={text} go={go} /> : null}

      <AgentPanelHost panel={panel} host={host} text={text} />
    </section>
  );
}
