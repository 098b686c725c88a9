// The bridge the desktop host gives the page: WebKit's script message
// handler named "korva". postMessage({cmd, args}) returns a promise that
// resolves with the command's JSON value or rejects with its error text.
export interface KorvaMessageHandler {
  postMessage(message: { cmd: string; args: Record<string, unknown> }): Promise<unknown>;
}

// The name of the window event through which the host's document-start
// script (window.__korvaEmit) hands shell events to the page.
export const SHELL_EVENT = 'korva-shell-event';

export interface ShellEventDetail {
  name: string;
  payload: unknown;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { korva?: KorvaMessageHandler } };
    __korvaEmit?: (name: string, payload: unknown) => void;
  }
}
