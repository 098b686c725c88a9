// The page's answers to what happens outside it: the window's focus after a
// notice of an ask, and a request to quit from the shell or the page.
import { useEffect } from 'preact/hooks';

import { focusOpensAsks } from './frame/notify';
import type { JsonObject, ScreenId } from './frame/screen';
import { listenShell } from './shell/bridge';

export function useFocusOpensAsks(lastNotice: { current: number | null }, latestAsks: { current: JsonObject[] }, setScreen: (screen: ScreenId) => void): void {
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
}

export function useQuitRequests(setQuitKey: (change: (n: number) => number) => void, setQuitOpen: (open: boolean) => void): void {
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
}
