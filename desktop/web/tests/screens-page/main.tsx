// A test-only stand-in for the page's frame: it polls the service every two
// seconds as the frame does, works out the state summary, and shows one
// screen (chosen by "?screen=") with the props the frame hands to screens.
// Navigation requests are recorded on window for the tests to read.
import { render } from 'preact';
import { useCallback, useEffect, useState } from 'preact/hooks';

import type { JsonObject, ScreenId, ScreenProps, SharedState, StateSummary } from '../../src/frame/screen';
import { AsksScreen } from '../../src/screens/asks';
import { TodayScreen } from '../../src/screens/today';
import { agentName } from '../../src/pieces/texts';
import { serviceCall } from '../../src/shell/bridge';
import { text } from '../../src/text/dictionary';

declare global {
  interface Window {
    went: string[];
    polls: number;
  }
}
window.went = [];
window.polls = 0;

function obj(value: unknown): JsonObject {
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as JsonObject) : {};
}

function summarise(state: SharedState): StateSummary {
  const o = state.overview;
  if (o === null) return { mode: 'calm', smallPaused: false, mine: 0, second: 0, korvaPaused: false };
  const korvaPaused = o.korva_paused !== undefined && o.korva_paused !== null;
  if (o.killed === true) return { mode: 'stopped', smallPaused: false, mine: 0, second: 0, korvaPaused };
  const waiting = typeof obj(o.today).waiting === 'number' ? (obj(o.today).waiting as number) : 0;
  const open = state.asks.filter((a) => ['waiting', 'held', 'parked_for_brief'].includes(String(a.status)));
  const second = open.filter((a) => obj(a.second_key).first_key_in === true).length;
  const mine = Math.max(0, waiting - second);
  return { mode: mine > 0 ? 'asking' : 'calm', smallPaused: typeof o.paused_until === 'number', mine, second, korvaPaused };
}

const screen = new URLSearchParams(location.search).get('screen') === 'asks' ? AsksScreen : TodayScreen;

function Host() {
  const [state, setState] = useState<SharedState>({ overview: null, asks: [], activity: [], up: 'checking', registry: null });
  const [tab, setTab] = useState('overview');

  const poll = useCallback(async () => {
    window.polls++;
    try {
      const [overview, asks, registry] = await Promise.all([
        serviceCall('GET', '/overview'),
        serviceCall('GET', '/asks'),
        serviceCall('GET', '/agents'),
      ]);
      setState((old) => ({
        overview: overview.status === 200 ? obj(overview.json) : old.overview,
        asks: asks.status === 200 && Array.isArray(obj(asks.json).asks) ? (obj(asks.json).asks as JsonObject[]) : old.asks,
        activity: [],
        up: overview.status === 200 ? 'ok' : 'down',
        registry: registry.status === 200 ? obj(registry.json) : old.registry,
      }));
    } catch {
      setState((old) => ({ ...old, up: 'down' }));
    }
    document.body.dataset.polled = String(window.polls);
  }, []);

  useEffect(() => {
    void poll();
    const timer = setInterval(() => void poll(), 2000);
    return () => clearInterval(timer);
  }, [poll]);

  const names: Record<string, string> = {};
  for (const agent of Array.isArray(state.overview?.agents) ? (state.overview!.agents as unknown[]) : []) {
    const id = obj(agent).id;
    if (typeof id === 'string') names[id] = agentName(agent);
  }
  const props: ScreenProps = {
    state,
    summary: summarise(state),
    text,
    names,
    // Through a timer, so a test whose page.clock is paused decides when
    // the poll after an action runs.
    pollNow: () => void setTimeout(() => void poll(), 0),
    go: (id: ScreenId) => window.went.push(id),
    agentsTab: tab,
    setAgentsTab: (t) => {
      window.went.push(`tab:${t}`);
      setTab(t);
    },
    mayShowSpaces: false,
    startFirstRun: () => window.went.push('firstrun'),
  };
  const Screen = screen!;
  return <Screen {...props} />;
}

render(<Host />, document.getElementById('root')!);
