// The page's root: it polls the service, keeps the shared state every screen
// reads, and draws the frame around the current screen.
import { createContext } from 'preact';
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';

import { applyLook, LOOKS, markSetupDone, setupDone, storedLook, type Look } from './frame/look';
import { SideNav, NAV_LABELS } from './frame/nav';
import { askNoticeBody, askNotifier, focusOpensAsks } from './frame/notify';
import { PausedBanner, PauseSwitch } from './frame/pause-switch';
import { QuitDialog } from './frame/quit';
import type { JsonObject, ScreenId, ScreenProps, SharedState } from './frame/screen';
import { shellCommand } from './frame/shell';
import { signinNotice } from './frame/signin';
import {
  agentNames,
  applyPoll,
  asObject,
  badgeCount,
  INITIAL_STATE,
  mayShowSpaces,
  overviewAgents,
  pollOnce,
  registryKey,
  summarize,
} from './frame/state';
import { withoutPractice } from './frame/practice';
import { stateWords } from './frame/words';
import { brandMark, screenHeader } from './pieces/layout';
import { FirstRunScreen, SCREENS } from './screens';
import { apiPath } from './shell/api-path';
import { insideShell, listenShell, notifyPerson, runCli, serviceCall, startService } from './shell/bridge';
import { text } from './text/dictionary';

// What every screen gets from the frame to reach the service and the shell.
export const Shell = createContext({ serviceCall, runCli, startService, notifyPerson, listenShell, insideShell });

export const POLL_MS = 2000;

type FirstRun = 'none' | 'yes' | 'no';

export function App() {
  const [state, setState] = useState<SharedState>(INITIAL_STATE);
  const [asksArrived, setAsksArrived] = useState(false);
  const [arrivedMs, setArrivedMs] = useState(0);
  const [screen, setScreen] = useState<ScreenId>('overview');
  const [agentsTab, setAgentsTab] = useState('overview');
  const [firstRun, setFirstRun] = useState<FirstRun>('none');
  const [look, setLook] = useState<Look>(storedLook);
  const [quitOpen, setQuitOpen] = useState(false);
  const [showPractice, setShowPractice] = useState(false);
  // Each request opens the dialog afresh, outside the pause choices.
  const [quitKey, setQuitKey] = useState(0);

  const notifier = useRef(askNotifier());
  const lastNotice = useRef<number | null>(null);
  const signinAsked = useRef(false);
  const firstRunDecided = useRef(false);
  const latestAsks = useRef<JsonObject[]>([]);

  const summary = useMemo(() => summarize(state.overview, state.asks), [state.overview, state.asks]);
  const names = useMemo(() => agentNames(state.overview), [state.overview]);
  const words = stateWords(state.up, summary);
  // The screens see the person's real agents unless the person asked to see
  // the practice one too; the frame's own state words still count every open
  // ask, the practice one included.
  const shown = useMemo(() => (showPractice ? state : withoutPractice(state)), [state, showPractice]);

  // Each poll stands alone: polls may overlap when the service is slow, and
  // whichever finishes last sets the state.
  const pollNow = useCallback(() => {
    void pollOnce(serviceCall).then((data) => {
      setState((before) => applyPoll(before, data));
      if (data === null) return;
      setAsksArrived(true);
      setArrivedMs(Date.now());
      latestAsks.current = data.asks;
      const fresh = summarize(data.overview, data.asks);
      const freshNames = agentNames(data.overview);
      for (const ask of notifier.current.next(data.asks, fresh.smallPaused)) {
        lastNotice.current = Date.now();
        void notifyPerson(text('notify.ask.title'), askNoticeBody(ask, freshNames, text));
      }
      if (!firstRunDecided.current) {
        firstRunDecided.current = true;
        setFirstRun(!setupDone() && overviewAgents(data.overview).length === 0 ? 'yes' : 'no');
      }
      if (!signinAsked.current) {
        signinAsked.current = true;
        if (insideShell()) {
          const notice = signinNotice(data.overview, text);
          shellCommand('signin_notice_due').then(
            (due) => (due === true ? notifyPerson(notice.title, notice.body) : undefined),
            () => undefined,
          );
        }
      }
    });
  }, []);

  useEffect(() => {
    document.documentElement.lang = 'en';
    pollNow();
    const timer = setInterval(pollNow, POLL_MS);
    return () => clearInterval(timer);
  }, [pollNow]);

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

  useEffect(() => {
    const onFocus = () => {
      if (focusOpensAsks(lastNotice.current, Date.now(), latestAsks.current)) {
        lastNotice.current = null;
        setScreen('asks');
      }
    };
    window.addEventListener('focus', onFocus);
    return () => window.removeEventListener('focus', onFocus);
  }, []);

  useEffect(() => {
    const open = () => {
      setQuitKey((n) => n + 1);
      setQuitOpen(true);
    };
    let stop: (() => void) | null = null;
    let gone = false;
    window.addEventListener('korva:quit-requested', open);
    void listenShell('quit-requested', open).then((unlisten) => {
      if (gone) unlisten();
      else stop = unlisten;
    });
    return () => {
      gone = true;
      window.removeEventListener('korva:quit-requested', open);
      stop?.();
    };
  }, []);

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
    words.banner !== null ? (
      <p class="health-down" role="alert">
        {text(words.banner)}
      </p>
    ) : null;

  let page;
  if (firstRun === 'yes') {
    page = (
      <>
        <header class="top reduced">
          {brandMark({ title: text('app.title'), state: words.emblem, size: 28 })}
          <div class="looks">
            {LOOKS.map((name) => (
              <button type="button" key={name} aria-pressed={look === name ? 'true' : 'false'} onClick={() => setLook(name)}>
                {text(`look.${name}`)}
              </button>
            ))}
          </div>
        </header>
        {quitDialog}
        <main class="main first-run">
          {downAlert}
          {FirstRunScreen ? <FirstRunScreen state={state} text={text} pollNow={pollNow} finish={finishFirstRun} /> : null}
        </main>
      </>
    );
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
    const Current = SCREENS[screen];
    page = (
      <>
        <header class="top">
          {brandMark({ title: text('app.title'), state: words.emblem, size: 26 })}
          <span class="chip" data-mode={words.state === 'running' ? 'calm' : words.state}>
            {text(words.chip)}
          </span>
          <PauseSwitch overview={state.overview} words={words} text={text} call={serviceCall} pollNow={pollNow} />
        </header>
        {quitDialog}
        <div class="body">
          <SideNav
            screen={screen}
            go={go}
            badge={badgeCount(state.overview, summary, asksArrived)}
            words={words}
            text={text}
            call={serviceCall}
            pollNow={pollNow}
          />
          <main class="main" ref={mainArea}>
            {downAlert}
            <PausedBanner overview={state.overview} arrivedMs={arrivedMs} text={text} call={serviceCall} pollNow={pollNow} />
            {Current ? (
              <Current {...props} />
            ) : (
              // A screen this version does not have says so, rather than
              // showing a title over nothing.
              screenHeader({ title: text(NAV_LABELS[screen]), subtitle: text('frame.notInVersion') })
            )}
          </main>
        </div>
      </>
    );
  }

  return (
    <Shell.Provider value={{ serviceCall, runCli, startService, notifyPerson, listenShell, insideShell }}>
      <div class="frame" data-up={state.up}>
        {page}
      </div>
    </Shell.Provider>
  );
}
