// A test-only page that shows the Agents screen (or the History section on
// its own) with the frame's part played by hand: it polls the overview as
// the frame does, keeps the chosen tab, and marks where "go" was sent. It is
// built into a test folder, never into the page's build.
import { render } from 'preact';
import { useCallback, useEffect, useState } from 'preact/hooks';

import type { JsonObject, ScreenProps, SharedState } from '../../src/frame/screen';
import { AgentsScreen } from '../../src/screens/agents';
import { HistorySection } from '../../src/screens/agents/history';
import { serviceCall } from '../../src/shell/bridge';
import { text } from '../../src/text/dictionary';

const query = new URLSearchParams(location.search);

function Harness() {
  const [overview, setOverview] = useState<JsonObject | null>(null);
  const [registry, setRegistry] = useState<JsonObject | null>(null);
  const [tab, setTab] = useState(query.get('tab') ?? 'overview');
  const [went, setWent] = useState('');

  const pollNow = useCallback(() => {
    serviceCall('GET', '/overview').then(
      (reply) => {
        if (reply.status === 200) setOverview(reply.json as JsonObject);
      },
      () => {},
    );
    // The frame reads the registry beside the overview.
    serviceCall('GET', '/agents').then(
      (reply) => {
        if (reply.status === 200) setRegistry(reply.json as JsonObject);
      },
      () => {},
    );
  }, []);
  useEffect(() => {
    pollNow();
    const timer = setInterval(pollNow, 2000);
    return () => clearInterval(timer);
  }, [pollNow]);

  if (query.get('part') === 'history') return <HistorySection text={text} />;
  if (overview === null || AgentsScreen === null) return <p>loading</p>;
  const state: SharedState = { overview, asks: [], activity: [], up: 'ok', registry };
  const spaces = overview.spaces;
  const props: ScreenProps = {
    state,
    summary: { mode: 'calm', smallPaused: false, mine: 0, second: 0, korvaPaused: false },
    text,
    names: {},
    pollNow,
    go: (screen) => setWent(screen),
    agentsTab: tab,
    setAgentsTab: setTab,
    mayShowSpaces: typeof spaces === 'number' && spaces > 1,
    startFirstRun: () => {},
  };
  return (
    <div data-went={went} data-tab={tab}>
      <AgentsScreen {...props} />
    </div>
  );
}

render(<Harness />, document.getElementById('root')!);
