// The rules screen's read-only parts and saved answers: the answers to undo
// or remove, the exposure, the map of agents and the signed slip.
import type { VNode } from 'preact';

import { agentInitials, agentName, clock } from '../../pieces/texts';
import { apiPath, type ServicePath } from '../../shell/api-path';
import type { Lookup } from '../../text/dictionary';
import { answerSentence, exposureReason, levelMark, levelText, list, obj, str, type Obj } from './words';

export function SavedAnswers({ answers, quiet, text }: { answers: Obj[]; quiet: (path: ServicePath, id: unknown) => Promise<void>; text: Lookup }): VNode {
  return (
    <>
      <h3>{text('answers.title')}</h3>
      <p>{text('answers.sentence')}</p>
      {answers.length === 0 ? (
        <p>{text('answers.none')}</p>
      ) : (
        <ul class="answers">
          {answers.map((a, i) => (
            <li key={i}>
              <span>{answerSentence(a, text)}</span>
              <small>{a.can_undo === true ? text('answers.until', { time: clock(a.undo_until) }) : text('answers.closed')}</small>
              {a.can_undo === true ? (
                <button type="button" class="small" onClick={() => void quiet(apiPath.answersUndo, a.id)}>
                  {text('answers.undo')}
                </button>
              ) : null}
              <button type="button" class="small" onClick={() => void quiet(apiPath.answersRemove, a.id)}>
                {text('answers.remove')}
              </button>
            </li>
          ))}
        </ul>
      )}
    </>
  );
}

export function ExposureCard({ view, text }: { view: Obj; text: Lookup }): VNode {
  const exposure = obj(view.exposure);
  return (
    <>
      <h3>{text('exposure.title')}</h3>
      <div class="card">
        <p>
          <b>{text('exposure.score', { n: String(exposure.score ?? '') })}</b>
        </p>
        <p>
          <small>{text('exposure.lower')}</small>
        </p>
        <ul>
          {list(exposure.reasons).map((reason, i) => (
            <li key={i}>{exposureReason(reason, text)}</li>
          ))}
        </ul>
      </div>
    </>
  );
}

export function AgentMap({ agents, text }: { agents: Obj[]; text: Lookup }): VNode {
  return (
    <>
      <h3>{text('map.title')}</h3>
      <p>{text('map.sentence')}</p>
      <ul class="rows">
        {agents.map((agent, i) => (
          <li key={i} class="row">
            <span class="ic" aria-hidden="true">
              {agentInitials(agent)}
            </span>
            <span>{agentName(agent)}</span>
            <small>{text(agent.level === 'bypass' ? 'ov.bypass' : 'map.watched')}</small>
            <span>
              {agent.level === 'watched' ? '◉' : levelMark('other')} {text('ov.connection', { level: levelText(agent.level, text) })}
            </span>
          </li>
        ))}
      </ul>
    </>
  );
}

export function SlipDetails({ view, text }: { view: Obj; text: Lookup }): VNode {
  const slipHash = str(view.slip_hash);
  return (
    <>
      <h3>{text('slip.title')}</h3>
      <details>
        <summary>
          {text('slip.fingerprint', { h: slipHash.slice(0, 12) })}
          {view.slip_hash_matches === true ? ` · ${text('slip.matches')}` : ''}
        </summary>
        <pre>{str(view.slip)}</pre>
      </details>
    </>
  );
}
