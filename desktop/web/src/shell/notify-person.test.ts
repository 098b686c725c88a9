import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

type Post = (message: { cmd: string; args: Record<string, unknown> }) => Promise<unknown>;

// A stand-in for the web view's Notification API that records what it is
// asked to show and how permission is asked for.
function stubNotifications(permission: string, answer: string | Error) {
  const shown: { title: string; body: unknown }[] = [];
  const asked = vi.fn(async () => {
    if (answer instanceof Error) throw answer;
    Stub.permission = answer;
    return answer;
  });
  class Stub {
    static permission = permission;
    static requestPermission = asked;
    constructor(title: string, options: { body?: unknown }) {
      shown.push({ title, body: options.body });
    }
  }
  vi.stubGlobal('Notification', Stub);
  return { shown, asked };
}

function setWindow(post?: Post): void {
  const target = new EventTarget() as EventTarget & Record<string, unknown>;
  if (post) target.webkit = { messageHandlers: { korva: { postMessage: post } } };
  vi.stubGlobal('window', target);
}

beforeEach(() => {
  vi.resetModules();
});

afterEach(() => {
  vi.unstubAllGlobals();
});

describe('notifying the person', () => {
  it('shows through the web view when the host did not, asking for permission first', async () => {
    const post = vi.fn<Post>().mockResolvedValue(false);
    setWindow(post);
    const { shown, asked } = stubNotifications('default', 'granted');
    const { notifyPerson } = await import('./bridge');
    await notifyPerson('Your turn', 'Claude wants to: x.');
    expect(post).toHaveBeenCalledWith({ cmd: 'show_notice', args: { title: 'Your turn', body: 'Claude wants to: x.' } });
    expect(asked).toHaveBeenCalledTimes(1);
    expect(shown).toEqual([{ title: 'Your turn', body: 'Claude wants to: x.' }]);
  });

  it.each([
    ['the host showed it', true, 'granted', 'granted', 0],
    ['permission is refused', false, 'default', 'denied', 1],
    ['asking for permission fails', false, 'default', new Error('no'), 1],
  ])('shows nothing when %s, and never throws', async (_what, hostShown, permission, answer, asks) => {
    setWindow(vi.fn<Post>().mockResolvedValue(hostShown));
    const { shown, asked } = stubNotifications(permission, answer);
    const { notifyPerson } = await import('./bridge');
    await expect(notifyPerson('t', 'b')).resolves.toBeUndefined();
    expect(shown).toEqual([]);
    expect(asked).toHaveBeenCalledTimes(asks);
  });

  it('swallows a refused show_notice, and does nothing outside the shell', async () => {
    setWindow(vi.fn<Post>().mockRejectedValue('command not allowed'));
    let stub = stubNotifications('granted', 'granted');
    let bridge = await import('./bridge');
    await expect(bridge.notifyPerson('t', 'b')).resolves.toBeUndefined();
    expect(stub.shown).toEqual([]);
    vi.resetModules();
    setWindow();
    stub = stubNotifications('granted', 'granted');
    bridge = await import('./bridge');
    await bridge.notifyPerson('t', 'b');
    expect(stub.shown).toEqual([]);
  });
});
