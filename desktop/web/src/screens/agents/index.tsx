// The Agents screen: which agents Korva covers and what each may do, in tabs
// whose choice the frame keeps.
import type { VNode } from 'preact';
import { useState } from 'preact/hooks';

import type { Screen, ScreenProps } from '../../frame/screen';
import { screenHeader } from '../../pieces/layout';
import { CoveredTab } from './covered';
import { LaneTab } from './lane';
import { OverviewTab } from './overview';
import { PassesScreen } from './passes';
import { RulesScreen } from './rules';
import { SetupSection } from './setup';
import { notCurrentWords } from '../../frame/state';
import { SpacesTab } from './spaces';
import { panelId, TabBar, tabId } from './tabbar';
import { agentTabs, shownTab } from './words';

const PREFIX = 'agents';

function MayTab({ props }: { props: ScreenProps }): VNode {
  const { text } = props;
  const [rulesOpen, setRulesOpen] = useState(false);
  return (
    <>
      <PassesScreen text={text} state={props.state} pollNow={props.pollNow} />
      <p>
        <button type="button" aria-expanded={rulesOpen ? 'true' : 'false'} aria-describedby="all-rules-h" onClick={() => setRulesOpen(!rulesOpen)}>
          {text(rulesOpen ? 'agents.hideRules' : 'agents.allRules')}
        </button>
        <small class="hint" id="all-rules-h">
          {text('agents.allRules.hint')}
        </small>
      </p>
      {rulesOpen ? <RulesScreen text={text} state={props.state} /> : null}
    </>
  );
}

function AgentsScreenView(props: ScreenProps): VNode {
  const { text, mayShowSpaces, agentsTab, setAgentsTab } = props;
  const tab = shownTab(agentsTab, mayShowSpaces);
  // What the agents did is not known while the service cannot be read.
  const notCurrent = notCurrentWords(props.state, text);
  let body: VNode;
  switch (tab) {
    case 'covered':
      body = <CoveredTab text={text} go={props.go} />;
      break;
    case 'may':
      body = <MayTab props={props} />;
      break;
    case 'lane':
      body = <LaneTab text={text} />;
      break;
    case 'spaces':
      body = <SpacesTab text={text} />;
      break;
    default:
      body = <OverviewTab props={props} chooseTab={setAgentsTab} setup={<SetupSection text={text} />} />;
  }
  return (
    <div class="screen agents">
      {screenHeader({ title: text('agents.title'), subtitle: text('agents.subtitle') })}
      <TabBar label={text('agents.tabs')} idPrefix={PREFIX} tabs={agentTabs(mayShowSpaces, text)} chosen={tab} choose={setAgentsTab} />
      {notCurrent !== null ? (
        <p class="qz-unknown" role="status">
          {notCurrent}
        </p>
      ) : null}
      <div role="tabpanel" id={panelId(PREFIX, tab)} aria-labelledby={tabId(PREFIX, tab)}>
        {body}
      </div>
    </div>
  );
}

export const AgentsScreen: Screen | null = AgentsScreenView;
