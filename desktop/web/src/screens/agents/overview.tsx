// The Overview tab: one button per agent of the frame's overview, a side
// panel with its connection, then the learning and set-up sections. Its own
// learning poll takes only 200 replies, for the lines under each agent.
import type { ComponentChildren, VNode } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';

import { hasLooked } from '../../frame/look';
import type { ScreenProps } from '../../frame/screen';
import { nothingRead } from '../../frame/state';
import { openSidePanel } from '../../pieces/dom';
import { esc, sidePanel } from '../../pieces/fragments';
import { agentInitials, agentName, agentRows, agentShortName, coverTag, partlyCovered, type AgentRow } from '../../pieces/texts';
import { apiPath } from '../../shell/api-path';
import { serviceCall } from '../../shell/bridge';
import { LearningSection } from './learning';
import { usePoll, useLive } from './poll';
import { learningLine, levelMark, levelText, list, obj } from './words';

export interface OverviewTabProps {
  props: ScreenProps;
  chooseTab: (tab: string) => void;
  // The set-up section, placed last.
  setup?: ComponentChildren;
}

const PANEL_ID = 'agent-panel';

export function OverviewTab({ props, chooseTab, setup }: OverviewTabProps): VNode {
  const { text, state } = props;
  const [observations, setObservations] = useState<unknown[]>([]);
  // The panel's markup is made when it opens, so that a poll does not
  // replace the element whose focus the panel code holds.
  const [open, setOpen] = useState<string | null>(null);
  const live = useLive();
  const host = useRef<HTMLDivElement>(null);
  const close = useRef<(() => void) | null>(null);

  usePoll(async () => {
    const reply = await serviceCall('GET', apiPath.learn);
    if (live() && reply.status === 200) setObservations(list(obj(reply.json).observations));
  }, 3000);

  // The same rows as Today's, from the registry and the overview, so the
  // two screens list, tag and count the same Agents.
  const agents = agentRows(state.registry, obj(state.overview).agents);
  const engineId = (agent: AgentRow) => (typeof agent.engine_id === 'string' && agent.engine_id !== '' ? agent.engine_id : agent.id);

  // The panel is the shared fragment; it is opened once its markup is in place
  // and its own code keeps focus inside until it closes.
  useEffect(() => {
    if (open === null || !host.current) return undefined;
    const panel = host.current.querySelector<HTMLElement>(`#${PANEL_ID}`);
    if (!panel) return undefined;
    const onAction = (event: Event) => {
      const target = event.target;
      if (target instanceof Element && target.closest('[data-see-may]')) {
        close.current?.();
        chooseTab('may');
      }
    };
    const shut = openSidePanel(panel);
    const observer = new MutationObserver(() => {
      if (panel.hidden) setOpen(null);
    });
    observer.observe(panel, { attributes: true, attributeFilter: ['hidden'] });
    panel.addEventListener('click', onAction);
    close.current = shut;
    return () => {
      observer.disconnect();
      panel.removeEventListener('click', onAction);
      shut();
      close.current = null;
    };
  }, [open]);

  const panelHtml = (agent: AgentRow): string => {
    const level = agent.level;
    const learn = learningLine(observations, engineId(agent), text);
    const body =
      `<p>${esc(levelMark(level))} ${esc(text('ov.connection', { level: levelText(level, text) }))}</p>` +
      (level === 'bypass' ? `<p>${esc(text('ov.bypass'))}</p>` : '') +
      (learn !== null ? `<p>${esc(learn)}</p>` : '') +
      `<p><button type="button" data-see-may aria-describedby="${PANEL_ID}-may">${esc(text('ov.may'))}</button></p>` +
      `<p class="hint" id="${PANEL_ID}-may">${esc(text('ov.may.hint'))}</p>`;
    return sidePanel({ id: PANEL_ID, title: agentName(agent), body });
  };

  return (
    <div class="overview">
      <h2>{text('ov.title')}</h2>
      <p>{text('ov.sentence')}</p>
      {agents.length === 0 ? (
        nothingRead(state) ? null : <p>{text(hasLooked() ? 'ov.none' : 'today.sentence.notLooked')}</p>
      ) : (
        <>
          <ul class="rows">
            {agents.map((agent, i) => {
              const learn = learningLine(observations, engineId(agent), text);
              const tag = coverTag(agent);
              return (
                <li key={i}>
                  <button type="button" class="row" aria-describedby="ov-hint" onClick={() => setOpen(panelHtml(agent))}>
                    <span class="ic" aria-hidden="true">
                      {agentInitials(agent)}
                    </span>
                    <span class="row-words">
                      <b>{agentShortName(agent)}</b>
                      {learn !== null ? <small>{learn}</small> : null}
                      {partlyCovered(agent) ? <small>{text('setup.partly')}</small> : agent.watching === true ? <small>{text('ov.watching')}</small> : null}
                    </span>
                    {tag !== null ? <span class="tag">{text(`ov.tag.${tag}`)}</span> : null}
                  </button>
                </li>
              );
            })}
          </ul>
          <p class="hint" id="ov-hint">
            {text('ov.hint')}
          </p>
        </>
      )}
      <div ref={host} dangerouslySetInnerHTML={{ __html: open ?? '' }} />
      <LearningSection text={text} />
      {setup ?? null}
    </div>
  );
}
