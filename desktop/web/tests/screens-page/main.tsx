// A test-only page that shows one of the set-up screens with hand-made
// frame props, for as long as the page's frame cannot show them itself. It
// polls the asks as the frame does, keeps the look, and marks "Today" when
// the first run finishes. It is built into a test folder, never into the
// page's build.
import { render } from 'preact';
import { useCallback, useEffect, useState } from 'preact/hooks';

import type { JsonObject, Look, ScreenProps, SharedState } from '../../src/frame/screen';
import { DevicesScreen } from '../../src/screens/devices';
import { FirstRunScreen } from '../../src/screens/firstrun';
import { PlanScreen } from '../../src/screens/plan';
import { serviceCall } from '../../src/shell/bridge';
import { text } from '../../src/text/dictionary';

const which = new URLSearchParams(location.search).get('screen');

function Harness() {
  const [asks, setAsks] = useState<JsonObject[]>([]);
  const [look, setLook] = useState<Look>('night');
  const [today, setToday] = useState(false);

  const pollNow = useCallback(() => {
    serviceCall('GET', '/asks').then(
      (reply) => {
        const list = (reply.json as { asks?: unknown }).asks;
        setAsks(Array.isArray(list) ? (list as JsonObject[]) : []);
      },
      () => setAsks([]),
    );
  }, []);

  useEffect(() => {
    pollNow();
    const timer = setInterval(pollNow, 2000);
    return () => clearInterval(timer);
  }, [pollNow]);

  const state: SharedState = { overview: null, asks, activity: [], up: 'ok', registry: null };
  if (today) return <h1 data-today>Today</h1>;
  if (which === 'firstrun') {
    const finish = () => {
      try {
        localStorage.setItem('qz-setup', 'done');
      } catch {
        // As the frame: a storage failure is ignored.
      }
      setToday(true);
    };
    return <FirstRunScreen state={state} text={text} pollNow={pollNow} finish={finish} />;
  }
  const props: ScreenProps = {
    state,
    summary: { mode: 'calm', smallPaused: false, mine: 0, second: 0, korvaPaused: false },
    text,
    names: {},
    pollNow,
    go: () => {},
    agentsTab: 'overview',
    setAgentsTab: () => {},
    mayShowSpaces: false,
    startFirstRun: () => {},
    look,
    setLook,
  };
  return which === 'plan' ? <PlanScreen {...props} /> : <DevicesScreen {...props} />;
}

render(<Harness />, document.getElementById('root')!);
