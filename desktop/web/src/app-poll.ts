// The page's poll of the service: every two seconds and on demand, each
// poll standing alone. Besides the shared state it tells the person of new
// asks, decides once whether the first run shows, and asks the shell once
// about the sign-in notice.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';

import { askNoticeBody, askNotifier } from './frame/notify';
import type { JsonObject, SharedState } from './frame/screen';
import { shellCommand } from './frame/shell';
import { signinNotice } from './frame/signin';
import { agentNames, applyPoll, INITIAL_STATE, overviewAgents, pollOnce, summarize } from './frame/state';
import { setupDone } from './frame/look';
import { insideShell, notifyPerson, serviceCall } from './shell/bridge';
import { text } from './text/dictionary';

export const POLL_MS = 2000;

export type FirstRun = 'none' | 'yes' | 'no';

export interface ServicePoll {
  state: SharedState;
  setState: (change: (before: SharedState) => SharedState) => void;
  asksArrived: boolean;
  arrivedMs: number;
  firstRun: FirstRun;
  setFirstRun: (firstRun: FirstRun) => void;
  pollNow: () => void;
  // When the person was last told of an ask, and the asks last read.
  lastNotice: { current: number | null };
  latestAsks: { current: JsonObject[] };
}

export function useServicePoll(): ServicePoll {
  const [state, setState] = useState<SharedState>(INITIAL_STATE);
  const [asksArrived, setAsksArrived] = useState(false);
  const [arrivedMs, setArrivedMs] = useState(0);
  const [firstRun, setFirstRun] = useState<FirstRun>('none');

  const notifier = useRef(askNotifier());
  const lastNotice = useRef<number | null>(null);
  const signinAsked = useRef(false);
  const firstRunDecided = useRef(false);
  const latestAsks = useRef<JsonObject[]>([]);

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

  return { state, setState, asksArrived, arrivedMs, firstRun, setFirstRun, pollNow, lastNotice, latestAsks };
}
