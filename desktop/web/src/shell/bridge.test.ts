import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// The page's modules run in Node here; the window is a bare event target
// with the host's bridge (or none) on it.
type Post = (message: { cmd: string; args: Record<string, unknown> }) => Promise<unknown>;

function setWindow(post?: Post): void {
  const target = new EventTarget() as EventTarget & Record<string, unknown>;
  if (post) {
    target.webkit = { messageHandlers: { korva: { postMessage: post } } };
  }
  vi.stubGlobal('window', target);
}

beforeEach(() => {
  vi.resetModules();
});

afterEach(() => {
  vi.unstubAllGlobals();
});

describe('calling commands', () => {
  it.each([
    ['an Error', () => Promise.reject(new Error('path not allowed')), 'path not allowed'],
    ['a text', () => Promise.reject('korva failed'), 'korva failed'],
    ['a thrown text', () => { throw 'no daemon'; }, 'no daemon'],
  ])('a refusal given as %s rejects with an Error of that text', async (_what, post, text) => {
    setWindow(post as Post);
    const { invoke } = await import('./commands');
    const outcome = await invoke('daemon_call', {}).catch((e: unknown) => e);
    expect(outcome).toBeInstanceOf(Error);
    expect((outcome as Error).message).toBe(text);
  });

  it('sends {cmd, args} and resolves with the value', async () => {
    const post = vi.fn<Post>().mockResolvedValue(true);
    setWindow(post);
    const { invoke } = await import('./commands');
    await expect(invoke('signin_notice_due')).resolves.toBe(true);
    expect(post).toHaveBeenCalledWith({ cmd: 'signin_notice_due', args: {} });
  });

  it('refuses outside the shell', async () => {
    setWindow();
    const { invoke } = await import('./commands');
    await expect(invoke('quit_app', { paused: false })).rejects.toThrow('not inside the shell');
  });
});

describe('shell events', () => {
  it('hands a listener only the events of its name, until it stops listening', async () => {
    setWindow();
    const { listen } = await import('./events');
    const seen: unknown[] = [];
    const stop = listen('quit-requested', (payload) => seen.push(payload));
    const emit = (detail: unknown) => window.dispatchEvent(Object.assign(new Event('korva-shell-event'), { detail }));
    emit({ name: 'quit-requested', payload: 1 });
    emit({ name: 'other', payload: 2 });
    emit(null);
    emit({ name: 'quit-requested', payload: { a: 3 } });
    stop();
    emit({ name: 'quit-requested', payload: 4 });
    expect(seen).toEqual([1, { a: 3 }]);
  });
});

describe('the service bridge', () => {
  it('inside the shell sends daemon_call with the JSON text of the body, "" without one', async () => {
    const post = vi
      .fn<Post>()
      .mockResolvedValueOnce({ status: 200, body: '' })
      .mockResolvedValueOnce({ status: 409, body: '{"error":"x"}' });
    setWindow(post);
    const { serviceCall } = await import('./bridge');
    await expect(serviceCall('GET', '/overview')).resolves.toEqual({ status: 200, json: {} });
    await expect(serviceCall('POST', '/kill', {})).resolves.toEqual({ status: 409, json: { error: 'x' } });
    expect(post.mock.calls.map((c) => c[0])).toEqual([
      { cmd: 'daemon_call', args: { method: 'GET', path: '/overview', body: '' } },
      { cmd: 'daemon_call', args: { method: 'POST', path: '/kill', body: '{}' } },
    ]);
  });

  it('fails on a body that is not JSON, and on a refusal', async () => {
    setWindow(vi.fn<Post>().mockResolvedValueOnce({ status: 200, body: 'oops' }).mockRejectedValueOnce('no daemon'));
    const { serviceCall } = await import('./bridge');
    await expect(serviceCall('GET', '/asks')).rejects.toThrow(SyntaxError);
    await expect(serviceCall('GET', '/asks')).rejects.toThrow('no daemon');
  });

  it('outside the shell goes to /api with the JSON text, and no body without a value', async () => {
    setWindow();
    const fetch = vi.fn().mockImplementation(() => Promise.resolve(new Response('', { status: 202 })));
    vi.stubGlobal('fetch', fetch);
    const { serviceCall, runCli } = await import('./bridge');
    await expect(serviceCall('GET', '/asks?limit=5')).resolves.toEqual({ status: 202, json: {} });
    await serviceCall('POST', '/korva/pause', { secs: null });
    expect(fetch.mock.calls).toEqual([
      ['/api/asks?limit=5', { method: 'GET', headers: { 'content-type': 'application/json' }, body: undefined }],
      ['/api/korva/pause', { method: 'POST', headers: { 'content-type': 'application/json' }, body: '{"secs":null}' }],
    ]);
    fetch.mockResolvedValueOnce(new Response('{"error":"korva failed"}', { status: 502 }));
    await expect(runCli('scan')).rejects.toThrow(/^cli$/);
    fetch.mockResolvedValueOnce(new Response('{"found":[]}', { status: 200 }));
    await expect(runCli('protect-all')).resolves.toEqual({ found: [] });
    expect(fetch.mock.calls.slice(2).map((c) => c[0])).toEqual(['/api/cli/scan', '/api/cli/protect-all']);
  });

  it('starts the service only inside the shell, and reports a refusal as false', async () => {
    setWindow();
    let bridge = await import('./bridge');
    await expect(bridge.startService()).resolves.toBe(false);
    vi.resetModules();
    setWindow(() => Promise.reject('korvad was not found'));
    bridge = await import('./bridge');
    await expect(bridge.startService()).resolves.toBe(false);
    vi.resetModules();
    setWindow(() => Promise.resolve(null));
    bridge = await import('./bridge');
    await expect(bridge.startService()).resolves.toBe(true);
  });
});
