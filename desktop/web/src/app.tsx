// The page's root: it polls the service, keeps the shared state every screen
// reads, and draws the frame around the current screen.
import { createContext } from 'preact';
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';

import { framePage, firstRunPage } from './app-pages';
import { useFocusOpensAsks, useQuitRequests } from './app-events';
import { useServicePoll } from './app-poll';
import { applyLook, markSetupDone, storedLook, type Look } from './frame/look';
import { DownNotice } from './frame/down';
import { QuitDialog } from './frame/quit';
import type { ScreenId, ScreenProps } from './frame/screen';
import { shellCommand } from './frame/shell';
import { agentNames, asObject, mayShowSpaces, registryKey, summarize } from './frame/state';
import { withoutPractice } from './frame/practice';
import { stateWords } from './frame/words';
import { apiPath } from './shell/api-path';
import { insideShell, listenShell, notifyPerson, runCli, serviceCall, startService } from './shell/bridge';
import { text } from './text/dictionary';

export { POLL_MS } from './app-poll';

// What every screen gets from the frame to reach the service and the shell.
export const Shell = createContext({ serviceCall, runCli, startService, notifyPerson, listenShell, insideShell });

export function App() {
  const { state, setState, asksArrived, arrivedMs, firstRun, setFirstRun, pollNow, lastNotice, latestAsks } = useServicePoll();
  const [screen, setScreen] = useState<ScreenId>('overview');
  const [agentsTab, setAgentsTab] = useState('overview');
  const [look, setLook] = useState<Look>(storedLook);
  const [quitOpen, setQuitOpen] = useState(false);
  const [showPractice, setShowPractice] = useState(false);
  // Each request opens the dialog afresh, outside the pause choices.
  const [quitKey, setQuitKey] = useState(0);

  const summary = useMemo(() => summarize(state.overview, state.asks), [state.overview, state.asks]);
  const names = useMemo(() => agentNames(state.overview), [state.overview]);
  const words = stateWords(state.up, summary);
  // The screens see the person's real agents unless the person asked to see
  // the practice one too; the frame's own state words still count every open
  // ask, the practice one included.
  const shown = useMemo(() => (showPractice ? state : withoutPractice(state)), [state, showPractice]);

  useLayoutEffect(() => applyLook(look), [look]);

  // The registry goes to Today; it is read again when the agents change and
  // on every change of screen.
  const agentsKey = registryKey(state.overview);
  useEffect(() => {
    serviceCall('GET', apiPath.agents).then(
      (reply) => {
        const registry = asObject(reply.json);
        if (reply.status === 200 && registry !== null) setState((before) => ({ ...before, registry }));
      },
      () => undefined,
    );
  }, [agentsKey, screen]);

  // Every screen opens at its top, never at the place the one before it
  // was scrolled to.
  const mainArea = useRef<HTMLElement>(null);
  useLayoutEffect(() => {
    if (mainArea.current) mainArea.current.scrollTop = 0;
  }, [screen]);

  useFocusOpensAsks(lastNotice, latestAsks, setScreen);
  useQuitRequests(setQuitKey, setQuitOpen);

  const closeQuit = useCallback(() => setQuitOpen(false), []);
  const quit = useCallback(
    (paused: boolean) => {
      setQuitOpen(false);
      pollNow();
      shellCommand('quit_app', { paused }).catch(() => undefined);
    },
    [pollNow],
  );

  const go = useCallback((next: ScreenId) => setScreen(next), []);
  const startFirstRun = useCallback(() => setFirstRun('yes'), []);
  const finishFirstRun = useCallback(() => {
    markSetupDone();
    setFirstRun('no');
    setScreen('overview');
  }, []);

  const quitDialog = quitOpen ? (
    <QuitDialog
      key={quitKey}
      summary={summary}
      overview={state.overview}
      text={text}
      call={serviceCall}
      pollNow={pollNow}
      close={closeQuit}
      quit={quit}
    />
  ) : null;
  const downAlert =
    words.banner !== null ? <DownNotice
        sentence={text(words.banner)}
        offerStart={firstRun === 'yes' || screen !== 'devices'}
        start={startService}
        pollNow={pollNow}
        text={text}
      /> : null;

  let page;
  if (firstRun === 'yes') {
    page = firstRunPage({ state, words, look, setLook, quitDialog, downAlert, pollNow, finish: finishFirstRun });
  } else {
    const props: ScreenProps = {
      state: shown,
      summary,
      text,
      names,
      pollNow,
      go,
      agentsTab,
      setAgentsTab,
      mayShowSpaces: mayShowSpaces(state.overview),
      startFirstRun,
      look,
      setLook,
      showPractice,
      setShowPractice,
    };
    page = framePage({ props, state, summary, words, screen, asksArrived, arrivedMs, quitDialog, downAlert, mainArea });
  }

  return (
    <Shell.Provider value={{ serviceCall, runCli, startService, notifyPerson, listenShell, insideShell }}>
      <div class="frame" data-up={state.up}>
        {page}
      </div>
    </Shell.Provider>
  );
}
