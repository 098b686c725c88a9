// The Today screen's agents: one row per agent with what it did today, the
// pause of small questions and the safe-start line.
import type { VNode } from 'preact';

import type { ScreenProps } from '../../frame/screen';
import { agentInitials, agentShortName, clock, coverTag, type AgentRow } from '../../pieces/texts';
import { apiPath, type ServicePath } from '../../shell/api-path';
import type { Lookup } from '../../text/dictionary';
import { rowLine } from './logic';

interface SmallPauseProps {
  until: number | null;
  offer: boolean;
  setOffer: (offer: boolean) => void;
  post: (path: ServicePath, body: unknown) => Promise<void>;
  text: Lookup;
}

// The pause of small questions: how long it lasts, or the offer of one.
function SmallPause({ until, offer, setOffer, post, text }: SmallPauseProps): VNode {
  return until !== null ? (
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
  );
}

function AgentRowButton({ row, text, open }: { row: AgentRow; text: Lookup; open: () => void }): VNode {
  const tag = coverTag(row);
  return (
    <button type="button" class="today-row" data-agent={row.id} title={text('today.row.hint')} onClick={open}>
      <span class="today-initials" aria-hidden="true">
        {agentInitials(row)}
      </span>
      <span class="today-row-words">
        <b class="today-row-name">{agentShortName(row)}</b>
        <small class="today-row-line">{rowLine(row, text)}</small>
      </span>
      {row.waiting > 0 ? <span class="qz-tag today-row-waiting" data-kind="asking">{text('today.row.waiting', { n: row.waiting })}</span> : null}
      {tag !== null ? <span class="qz-tag">{text(`today.row.tag.${tag}`)}</span> : null}
    </button>
  );
}

export interface AgentsSectionProps extends Omit<SmallPauseProps, 'text'> {
  props: ScreenProps;
  rows: AgentRow[];
  covers: { covered: number; watching: number };
  stopped: boolean;
  safeLine: string;
  openRow: (row: AgentRow) => void;
}

export function AgentsSection({ props, rows, covers, stopped, safeLine, openRow, ...pause }: AgentsSectionProps): VNode {
  const { text, go } = props;
  return (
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
            <AgentRowButton row={row} text={text} open={() => openRow(row)} />
          </li>
        ))}
      </ul>

      {stopped ? null : <SmallPause {...pause} text={text} />}

      {safeLine !== '' ? <p class="today-safe">{safeLine}</p> : null}
    </section>
  );
}
