// A stand-in for the desktop host's bridge, installed as a Playwright init
// script so that the page's in-shell paths run in Chromium. It defines
// window.webkit.messageHandlers.korva.postMessage and window.__korvaEmit as
// the host does; answers the commands that do not reach the service from a
// per-test table; sends daemon_call to the development server's /api and
// korva_cli to /api/cli/<which>, turning the server's refusals into
// rejections with the same texts; and records every call.
import type { Page } from '@playwright/test';

// A command's value, {error} for a command that fails with that text, or
// {binding} for a command the test process answers through a Playwright
// binding of that name (its value, or a failure with the thrown text).
export type CommandAnswer = { value: unknown } | { error: string } | { binding: string };

export interface ShellCall {
  cmd: string;
  args: Record<string, unknown>;
}

export async function installShellDouble(page: Page, answers: Record<string, CommandAnswer> = {}): Promise<void> {
  await page.addInitScript((table: Record<string, CommandAnswer>) => {
    const calls: { cmd: string; args: Record<string, unknown> }[] = [];
    (window as unknown as { __korvaShellCalls: typeof calls }).__korvaShellCalls = calls;

    // The server marks its own refusals; any other status is the service's
    // reply and a success of the bridge.
    const viaServer = async (url: string, init: RequestInit): Promise<{ status: number; text: string }> => {
      const response = await fetch(url, init);
      const text = await response.text();
      if (response.headers.get('x-korva-refused') === '1') {
        let message = text;
        try {
          message = JSON.parse(text).error;
        } catch {
          // The raw text then.
        }
        throw new Error(message);
      }
      return { status: response.status, text };
    };

    const handle = async (cmd: string, args: Record<string, unknown>): Promise<unknown> => {
      if (cmd === 'daemon_call') {
        const body = typeof args.body === 'string' ? args.body : '';
        const reply = await viaServer('/api' + String(args.path), {
          method: String(args.method),
          headers: { 'content-type': 'application/json' },
          body: body === '' ? undefined : body,
        });
        return { status: reply.status, body: reply.text };
      }
      if (cmd === 'korva_cli') {
        return (await viaServer('/api/cli/' + String(args.which), { method: 'POST' })).text;
      }
      const answer = table[cmd];
      if (answer === undefined) {
        throw new Error(`the shell double has no answer for ${cmd}`);
      }
      if ('error' in answer) {
        throw new Error(answer.error);
      }
      if ('binding' in answer) {
        const bound = (window as unknown as Record<string, (a: unknown) => Promise<unknown>>)[answer.binding];
        try {
          return await bound(JSON.parse(JSON.stringify(args)));
        } catch (reason) {
          // Playwright hands the thrown text over with its own words around it.
          const message = reason instanceof Error ? reason.message : String(reason);
          throw new Error(message.replace(/^Error: /, ''));
        }
      }
      return answer.value;
    };

    (window as unknown as { webkit: unknown }).webkit = {
      messageHandlers: {
        korva: {
          postMessage(message: { cmd: string; args: Record<string, unknown> }) {
            const args = message.args ?? {};
            calls.push({ cmd: message.cmd, args: JSON.parse(JSON.stringify(args)) });
            return handle(message.cmd, args);
          },
        },
      },
    };
    (window as unknown as { __korvaEmit: unknown }).__korvaEmit = (name: string, payload: unknown) =>
      window.dispatchEvent(new CustomEvent('korva-shell-event', { detail: { name, payload } }));
  }, answers);
}

export async function shellCalls(page: Page): Promise<ShellCall[]> {
  return page.evaluate(() => (window as unknown as { __korvaShellCalls: ShellCall[] }).__korvaShellCalls);
}
