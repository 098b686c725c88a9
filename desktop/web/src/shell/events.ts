// The shell's client module for listening to its events. The host injects a
// script at document start that defines
//   window.__korvaEmit = (name, payload) =>
//     window.dispatchEvent(new CustomEvent('korva-shell-event', {detail: {name, payload}}))
// so an event such as "quit-requested" reaches the window whether or not
// this module has been loaded yet; this module only filters by name.
import { SHELL_EVENT, type ShellEventDetail } from './types';

export function listen(name: string, handler: (payload: unknown) => void): () => void {
  const onEvent = (event: Event) => {
    const detail = (event as CustomEvent<ShellEventDetail>).detail;
    if (detail && typeof detail === 'object' && detail.name === name) {
      handler(detail.payload);
    }
  };
  window.addEventListener(SHELL_EVENT, onEvent);
  return () => window.removeEventListener(SHELL_EVENT, onEvent);
}
