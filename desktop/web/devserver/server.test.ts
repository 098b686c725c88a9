import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import { publishFake, startFakeService, type FakeService } from '../tests/support/fake-service';
import { rawRequest } from '../tests/support/raw-http';
import { pagePolicy, startDevServer, type DevServer } from './server.js';

let root: string;
let dist: string;
let tools: string;
let home: string;
let fake: FakeService;
let server: DevServer;

function tool(name: string, script: string): void {
  writeFileSync(join(tools, name), `#!/bin/sh\n${script}\n`);
  chmodSync(join(tools, name), 0o755);
}

beforeAll(async () => {
  root = mkdtempSync(join(tmpdir(), 'korva-devserver-test-'));
  dist = join(root, 'dist');
  tools = join(root, 'tools');
  home = join(root, 'home');
  mkdirSync(join(dist, 'assets'), { recursive: true });
  mkdirSync(tools);
  mkdirSync(home);
  writeFileSync(join(dist, 'index.html'), '<!doctype html><div id="root"></div>');
  writeFileSync(join(dist, 'assets', 'index-AAAAAAAA.js'), 'console.log(1)');
  writeFileSync(join(dist, 'assets', 'commands-BBBBBBBB.js'), 'export {}');
  writeFileSync(join(dist, 'assets', 'inter-latin-400-normal-CCCCCCCC.woff2'), 'wOF2');
  writeFileSync(join(dist, 'assets', 'x.map'), '{}');
  writeFileSync(join(root, 'secret.txt'), 'outside the build');
  // The tool double: what it does depends on the variable the test sets,
  // and it reports the environment it was given.
  tool(
    'korva',
    [
      'case "$KORVA_STUB" in',
      '  ok) printf \'{"which":"%s","flag":"%s","home":"%s"}\' "$1" "$2" "$KORVA_HOME" ;;',
      '  fail) printf \'{"ok":true}\'; exit 1 ;;',
      '  failed-agent) printf \'{"results":[{"id":"claude-code","status":"failed"}]}\'; exit 1 ;;',
      "  bytes) printf '\\377\"x\"' ;;",
      '  hang) sleep 30 & echo $! > "$KORVA_CHILD_PID"; wait ;;',
      'esac',
    ].join('\n'),
  );
  // A staged failure the real service cannot be made to give: a 500 from
  // /v1/kill. The other routes check what the server forwards.
  fake = await startFakeService({
    'POST /v1/kill': { status: 500, body: '{"error":"could_not_write"}' },
    'GET /v1/asks?limit=5': { status: 200, body: '{"asks":[]}' },
  });
  publishFake(home, fake.port, 'owner-token\n');
});

afterAll(async () => {
  await server?.close();
  await fake?.close();
  rmSync(root, { recursive: true, force: true });
});

// Waits until the process with this id has ended: it no longer exists, or
// it is a zombie that only waits for whoever adopted it to reap it.
async function gone(pid: number): Promise<void> {
  expect(pid).toBeGreaterThan(0);
  for (;;) {
    let state: string;
    try {
      // The state is the first field after the program's name in brackets.
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      state = stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3);
    } catch {
      return;
    }
    if (state === 'Z' || state === 'X') {
      return;
    }
    await new Promise((next) => setTimeout(next, 10));
  }
}

async function withServer(env: Record<string, string>, cliTimeoutMs = 120_000): Promise<DevServer> {
  await server?.close();
  server = await startDevServer({ port: 0, dist, toolsDir: tools, env: { KORVA_HOME: home, ...env }, cliTimeoutMs });
  return server;
}

describe('forwarding to the service', () => {
  it('adds /v1 and the trimmed token, keeps the query, and passes any status through', async () => {
    const s = await withServer({});
    const asks = await rawRequest(s.port, 'GET', '/api/asks?limit=5');
    expect(asks.status).toBe(200);
    expect(asks.body).toBe('{"asks":[]}');
    const kill = await rawRequest(s.port, 'POST', '/api/kill', { 'content-type': 'application/json' }, '{}');
    expect(kill.status).toBe(500);
    expect(kill.headers['x-korva-refused']).toBeUndefined();
    expect(kill.body).toBe('{"error":"could_not_write"}');
    const sent = fake.requests.find((r) => r.url === '/v1/kill')!;
    expect(sent.method).toBe('POST');
    expect(sent.headers['x-korva-token']).toBe('owner-token');
    expect(sent.headers.host).toBe('127.0.0.1');
    expect(sent.body).toBe('{}');
  });

  it('refuses with the client text when the service cannot be found', async () => {
    const s = await withServer({ KORVA_HOME: join(root, 'nowhere') });
    const reply = await rawRequest(s.port, 'GET', '/api/asks');
    expect(reply.status).toBe(502);
    expect(reply.headers['x-korva-refused']).toBe('1');
    expect(JSON.parse(reply.body).error).toMatch(/ENOENT/);
    const remote = await withServer({ KORVA_URL: '10.1.2.3:7000', KORVA_OWNER_TOKEN: 't' });
    const leaked = await rawRequest(remote.port, 'GET', '/api/asks');
    expect(JSON.parse(leaked.body)).toEqual({ error: 'KORVA_URL must name this computer' });
  });

  it('sends nothing to the service for a refused request', async () => {
    const s = await withServer({});
    const before = fake.requests.length;
    for (const [method, path] of [['PATCH', '/api/asks'], ['POST', '/api/kill?x'], ['GET', '/api'], ['GET', '/api?x']]) {
      expect((await rawRequest(s.port, method, path)).status).toBe(403);
    }
    expect(fake.requests.length).toBe(before);
  });
});

describe('the tool commands', () => {
  it.each([
    ['ok', 200, (body: string) => expect(JSON.parse(body)).toMatchObject({ which: 'scan', flag: '--json' })],
    ['fail', 502, (body: string) => expect(JSON.parse(body)).toEqual({ error: 'korva failed' })],
    ['bytes', 200, (body: string) => expect(body).toBe('\ufffd"x"')],
  ])('a tool that does %s', async (stub, status, check) => {
    const s = await withServer({ KORVA_STUB: stub });
    const reply = await rawRequest(s.port, 'POST', '/api/cli/scan');
    expect(reply.status).toBe(status);
    check(reply.body);
  });

  it('hands on what protect-all says of each agent when one of them failed', async () => {
    const s = await withServer({ KORVA_STUB: 'failed-agent' });
    const protect = await rawRequest(s.port, 'POST', '/api/cli/protect-all');
    expect(protect.status).toBe(200);
    expect(JSON.parse(protect.body).results).toEqual([{ id: 'claude-code', status: 'failed' }]);
    // The same output from a scan, which has no such list to give, is a failure.
    const scan = await rawRequest(s.port, 'POST', '/api/cli/scan');
    expect(scan.status).toBe(502);
  });

  it('runs in the environment the server was given', async () => {
    const s = await withServer({ KORVA_STUB: 'ok' });
    const reply = await rawRequest(s.port, 'POST', '/api/cli/protect-all');
    expect(JSON.parse(reply.body)).toEqual({ which: 'protect-all', flag: '--json', home });
  });

  it('ends a tool that does not finish in time, with what it started', async () => {
    const pidFile = join(root, 'late-child.pid');
    const s = await withServer({ KORVA_STUB: 'hang', KORVA_CHILD_PID: pidFile }, 300);
    const reply = await rawRequest(s.port, 'POST', '/api/cli/scan');
    expect(reply.status).toBe(502);
    expect(JSON.parse(reply.body)).toEqual({ error: 'korva did not finish in time' });
    await gone(Number(readFileSync(pidFile, 'utf8')));
  });

  it('ends a running tool, with what it started, when the server closes', async () => {
    const pidFile = join(root, 'open-child.pid');
    const s = await withServer({ KORVA_STUB: 'hang', KORVA_CHILD_PID: pidFile });
    const reply = rawRequest(s.port, 'POST', '/api/cli/scan').catch((error: Error) => error);
    while (!existsSync(pidFile) || readFileSync(pidFile, 'utf8').trim() === '') {
      await new Promise((next) => setTimeout(next, 10));
    }
    await s.close();
    await gone(Number(readFileSync(pidFile, 'utf8')));
    // The request itself ends with the connection the server closed.
    expect(await reply).toBeInstanceOf(Error);
  });

  it('says so when there is no tool', async () => {
    await server?.close();
    server = await startDevServer({ port: 0, dist, toolsDir: join(root, 'none'), env: { KORVA_HOME: home } });
    const reply = await rawRequest(server.port, 'POST', '/api/cli/scan');
    expect(JSON.parse(reply.body)).toEqual({
      error: 'korva was not found: install the Korva package, or put korva next to this app',
    });
  });
});

describe('serving the build', () => {
  it('serves files by exact name with their types and the page with its policy', async () => {
    const s = await withServer({});
    const page = await rawRequest(s.port, 'GET', '/');
    expect(page.headers['content-type']).toBe('text/html; charset=utf-8');
    expect(page.headers['content-security-policy']).toBe(pagePolicy(dist));
    // The digests are openssl dgst -sha256 -binary | base64 of the two scripts, in key order.
    expect(pagePolicy(dist)).toBe(
      "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; script-src 'self' " +
        "'sha256-9MXPm7eOhfFdwnGAJgY3zySyokvDngeIeDo6zMTd5hQ=' 'sha256-CihokcEcBW4atb/CW/XWsvWwbTjqwQlE9nj9ii5ww5M='",
    );
    const font = await rawRequest(s.port, 'GET', '/assets/inter-latin-400-normal-CCCCCCCC.woff2');
    expect(font.headers['content-type']).toBe('font/woff2');
    expect(font.headers['content-security-policy']).toBeUndefined();
    const script = await rawRequest(s.port, 'GET', '/assets/index-AAAAAAAA.js');
    expect(script.headers['content-type']).toBe('text/javascript');
  });

  it.each(['/../secret.txt', '/assets/../../secret.txt', '/%2e%2e/secret.txt', '/assets/x.map', '/assets', '/nothing.js', '//index.html'])(
    '%s is not found',
    async (path) => {
      const s = await withServer({});
      const reply = await rawRequest(s.port, 'GET', path);
      expect(reply.status).toBe(404);
      expect(reply.body).toBe('');
    },
  );
});
