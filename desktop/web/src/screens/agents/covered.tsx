// The Covered tab: the service's registry of agents, read every 3 s while
// shown. A reply other than 200 keeps the last one.
import type { VNode } from 'preact';
import { useState } from 'preact/hooks';

import type { ScreenProps } from '../../frame/screen';
import { hasLooked } from '../../frame/look';
import { isPractice } from '../../frame/practice';
import { agentInitials, agentName, agentRows, agentShortName, coverCounts, coverTag, dateShort } from '../../pieces/texts';
import { apiPath } from '../../shell/api-path';
import { serviceCall } from '../../shell/bridge';
import { usePoll, useLive } from './poll';
import { coveredWhat, list, obj } from './words';

export function CoveredTab({ text, go }: Pick<ScreenProps, 'text' | 'go'>): VNode {
  const [registry, setRegistry] = useState<Record<string, unknown> | null>(null);
  const live = useLive();
  usePoll(async () => {
    const reply = await serviceCall('GET', apiPath.agents);
    if (live() && reply.status === 200) setRegistry(obj(reply.json));
  }, 3000);

  if (registry === null) return <div class="covered" aria-busy="true" />;
  // The practice agent is left out here as on Today, and the count is the
  // one Today shows: the registry's covered agents and the older ones.
  const agents = list(registry.agents).map(obj).filter((a) => !isPractice(a));
  const legacy = list(registry.legacy).map(obj).filter((a) => !isPractice(a));
  const rows = agentRows({ agents, legacy }, []);
  const covered = coverCounts(rows).covered;
  return (
    <div class="covered">
      <p class="lead">{text('covered.lead')}</p>
      {agents.length === 0 && legacy.length === 0 ? (
        <p>{text(hasLooked() ? 'covered.none' : 'covered.notLooked')}</p>
      ) : (
        <>
          <h2>{text('covered.count', { n: covered })}</h2>
          <ul class="rows">
            {agents.map((agent, i) => (
              <li key={i} class="row">
                <span class="ic" aria-hidden="true">
                  {agentInitials(agent)}
                </span>
                <span class="nm">
                  <b>{agentShortName(agent)}</b>
                  <small>
                    {text('covered.found', {
                      date: dateShort(agent.made),
                      what: coveredWhat(agent, text),
                    })}
                  </small>
                </span>
                {coverTag(agentRows({ agents: [agent] }, [])[0]) === 'covered' ? <span class="tag">{text('covered.tag')}</span> : null}
              </li>
            ))}
          </ul>
        </>
      )}
      {legacy.length > 0 ? (
        <section>
          <h2>{text('covered.legacy.title')}</h2>
          <p>{text('covered.legacy.text', { names: legacy.map((a) => agentName(a)).join(', ') })}</p>
          <button type="button" aria-describedby="covered-again-hint" onClick={() => go('overview')}>
            {text('covered.legacy.again')}
          </button>
          <p class="hint" id="covered-again-hint">
            {text('covered.legacy.hint')}
          </p>
        </section>
      ) : null}
    </div>
  );
}
