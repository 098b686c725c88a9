// The learning section: the service watches a new agent for its first days
// and proposes the tightest rules that fit what it did. Every reply of the
// report is taken as it comes (an error reply empties the list); only a call
// that fails outright keeps the last report.
import type { VNode } from 'preact';
import { useState } from 'preact/hooks';

import type { Lookup } from '../../text/dictionary';
import { agentInitials, agentShortName } from '../../pieces/texts';
import { apiPath, type ServicePath } from '../../shell/api-path';
import { serviceCall } from '../../shell/bridge';
import { usePoll, useLive } from './poll';
import { count, learnStateText, list, obj, proposalView, str, type Obj } from './words';

export function LearningSection({ text }: { text: Lookup }): VNode {
  const [observations, setObservations] = useState<Obj[]>([]);
  // Whether the last read got the service's report: without it the screen
  // cannot know which Agents are watched, and never says none is.
  const [known, setKnown] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const live = useLive();

  const load = async () => {
    let reply: { status: number; json: unknown };
    try {
      reply = await serviceCall('GET', apiPath.learn);
    } catch (error) {
      if (live()) setKnown(false);
      throw error;
    }
    if (!live()) return;
    setKnown(reply.status === 200);
    setObservations(list(obj(reply.json).observations).map(obj));
  };
  usePoll(load, 3000);

  // Requests other than accept are not read: the reload shows their effect.
  const send = async (path: ServicePath, body: unknown) => {
    try {
      await serviceCall('POST', path, body);
    } catch {
      // The reload below shows whether anything changed.
    }
    await load().catch(() => {});
  };
  const accept = async (id: unknown) => {
    let said: string;
    try {
      const reply = await serviceCall('POST', apiPath.learnAccept, { id });
      const r = obj(reply.json);
      said =
        reply.status === 200
          ? `${text('learn.applied', { r: count(r.rules), a: count(r.approvals) })} ${text('learn.signed')}`
          : text('learn.failed');
    } catch {
      said = text('learn.failed');
    }
    if (live()) setMessage(said);
    await load().catch(() => {});
  };

  return (
    <section class="learn" aria-labelledby="learn-h">
      <h2 id="learn-h">{text('learn.title')}</h2>
      <p>{text('learn.intro1')}</p>
      <p>{text('learn.intro2')}</p>
      {message !== null ? (
        <p class="banner" role="status">
          {message}
        </p>
      ) : null}
      {observations.length === 0 ? (
        <p>{text(known ? 'learn.none' : 'learn.unknown')}</p>
      ) : (
        observations.map((o, i) => {
          const agent = str(o.agent);
          const who = { name_en: o.name_en };
          const hasProposal = o.proposal !== null && typeof o.proposal === 'object';
          const proposal = obj(o.proposal);
          const view = hasProposal ? proposalView(proposal, text) : null;
          const idBase = `learn-${i}`;
          return (
            <article key={i} class="card learn-card">
              <header>
                <span class="ic" aria-hidden="true">
                  {agentInitials(who)}
                </span>
                <span class="row-words">
                  <b>{agentShortName(who)}</b>
                  <small>{text('learn.day', { n: count(o.day), m: count(o.days) })}</small>
                </span>
                <span class="tag">{learnStateText(o.state, text)}</span>
              </header>
              {o.state === 'observing' ? (
                <p>
                  <button type="button" aria-describedby={`${idBase}-sh`} onClick={() => void send(apiPath.learnPropose, { agent })}>
                    {text('learn.suggest')}
                  </button>
                  <small class="hint" id={`${idBase}-sh`}>
                    {text('learn.suggest.hint')}
                  </small>
                </p>
              ) : null}
              {view !== null ? (
                <>
                  <p>{view.seen}</p>
                  {view.note !== null ? <p>{view.note}</p> : null}
                  {view.lines.length > 0 ? (
                    <ul>
                      {view.lines.map((line, j) => (
                        <li key={j}>{line}</li>
                      ))}
                    </ul>
                  ) : null}
                </>
              ) : null}
              {hasProposal && o.state === 'proposed' ? (
                <p>
                  {list(proposal.items).length > 0 ? (
                    <>
                      <button type="button" class="primary" aria-describedby={`${idBase}-ah`} onClick={() => void accept(proposal.id)}>
                        {text('learn.accept')}
                      </button>
                      <small class="hint" id={`${idBase}-ah`}>
                        {text('learn.accept.hint')}
                      </small>
                    </>
                  ) : null}
                  <button type="button" aria-describedby={`${idBase}-kh`} onClick={() => void send(apiPath.learnStart, { agent, days: 7 })}>
                    {text('learn.keep')}
                  </button>
                  <small class="hint" id={`${idBase}-kh`}>
                    {text('learn.keep.hint')}
                  </small>
                </p>
              ) : null}
              {o.state === 'accepted' || o.state === 'dismissed' ? (
                <p>
                  <button type="button" aria-describedby={`${idBase}-wh`} onClick={() => void send(apiPath.learnStart, { agent, days: 7 })}>
                    {text('learn.again')}
                  </button>
                  <small class="hint" id={`${idBase}-wh`}>
                    {text('learn.keep.hint')}
                  </small>
                </p>
              ) : null}
            </article>
          );
        })
      )}
    </section>
  );
}
