// The page's one way to the service and the application. Inside the desktop
// shell every call goes through the application's commands; outside it (the
// development server) through the page's own server under "/api".
import type {} from './types';
import type { ServicePath } from './api-path';

export interface ServiceResult {
  status: number;
  json: unknown;
}

export function insideShell(): boolean {
  return Boolean(window.webkit?.messageHandlers?.korva);
}

function parseBody(text: string): unknown {
  return text === '' ? {} : JSON.parse(text);
}

export async function serviceCall(method: string, path: ServicePath, body?: unknown): Promise<ServiceResult> {
  const bodyText = body === undefined ? '' : JSON.stringify(body);
  if (insideShell()) {
    const { invoke } = await import('./commands');
    const reply = await invoke<{ status: number; body: string }>('daemon_call', { method, path, body: bodyText });
    return { status: reply.status, json: parseBody(reply.body) };
  }
  const response = await fetch('/api' + path, {
    method,
    headers: { 'content-type': 'application/json' },
    body: body === undefined ? undefined : bodyText,
  });
  return { status: response.status, json: parseBody(await response.text()) };
}

export async function runCli(which: 'scan' | 'protect-all'): Promise<unknown> {
  if (insideShell()) {
    const { invoke } = await import('./commands');
    return JSON.parse(await invoke<string>('korva_cli', { which }));
  }
  const response = await fetch('/api/cli/' + which, { method: 'POST' });
  if (!response.ok) {
    throw new Error('cli');
  }
  return JSON.parse(await response.text());
}

export async function startService(): Promise<boolean> {
  if (!insideShell()) {
    return false;
  }
  try {
    const { invoke } = await import('./commands');
    await invoke('start_engine');
    return true;
  } catch {
    return false;
  }
}

export async function notifyPerson(title: string, body: string): Promise<void> {
  if (!insideShell()) {
    return;
  }
  try {
    const { invoke } = await import('./commands');
    if ((await invoke('show_notice', { title, body })) === true) {
      return;
    }
    const notifications = await import('./notifications');
    let granted = notifications.isPermissionGranted();
    if (!granted) {
      granted = (await notifications.requestPermission()) === 'granted';
    }
    if (granted) {
      notifications.sendNotification(title, body);
    }
  } catch {
    // A notification that cannot be shown is not worth an error on screen.
  }
}

// Listens to one shell event; outside the shell there are none.
export async function listenShell(name: string, handler: (payload: unknown) => void): Promise<() => void> {
  if (!insideShell()) {
    return () => {};
  }
  const { listen } = await import('./events');
  return listen(name, handler);
}
