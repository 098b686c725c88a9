// Runs a screen's own poll while the component is shown: once at once, then
// again `everyMs` after each pass ends, so that passes never overlap.
import { useEffect, useRef } from 'preact/hooks';

export function usePoll(pass: () => Promise<void>, everyMs: number): void {
  const latest = useRef(pass);
  latest.current = pass;
  useEffect(() => {
    let live = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const run = async () => {
      try {
        await latest.current();
      } catch {
        // A pass that fails keeps what the screen showed; the next pass tries again.
      }
      if (live) timer = setTimeout(run, everyMs);
    };
    void run();
    return () => {
      live = false;
      if (timer !== undefined) clearTimeout(timer);
    };
  }, [everyMs]);
}

// Tells an async step whether the component that started it is still shown.
export function useLive(): () => boolean {
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);
  return () => live.current;
}
