import { expect, test } from './support/fixtures';
import { rawRequest } from './support/raw-http';

// The development server adds the owner's token to what it forwards, so a
// request it cannot trust is refused before anything reaches the service.
test.describe('the development server refuses', () => {
  const cases: { what: string; method: string; path: (port: number) => string; headers: (port: number) => Record<string, string>; status: number; error: string }[] = [
    { what: 'a foreign Origin', method: 'POST', path: () => '/api/kill', headers: () => ({ origin: 'https://evil.example' }), status: 403, error: 'origin not allowed' },
    { what: 'the Origin of another loopback port', method: 'GET', path: () => '/api/asks', headers: (p) => ({ origin: `http://127.0.0.1:${p + 1}` }), status: 403, error: 'origin not allowed' },
    { what: 'the opaque Origin null', method: 'GET', path: () => '/api/asks', headers: () => ({ origin: 'null' }), status: 403, error: 'origin not allowed' },
    { what: 'a foreign Host (DNS rebinding)', method: 'GET', path: () => '/api/asks', headers: (p) => ({ host: `evil.example:${p}` }), status: 403, error: 'host not allowed' },
    { what: 'a Host without the port', method: 'GET', path: () => '/api/asks', headers: () => ({ host: '127.0.0.1' }), status: 403, error: 'host not allowed' },
    { what: 'a foreign Host for the page itself', method: 'GET', path: () => '/', headers: (p) => ({ host: `evil.example:${p}` }), status: 403, error: 'host not allowed' },
    { what: 'PATCH', method: 'PATCH', path: () => '/api/asks', headers: () => ({}), status: 403, error: 'method not allowed' },
    { what: '/api/kill?x', method: 'POST', path: () => '/api/kill?x', headers: () => ({}), status: 403, error: 'path not allowed' },
    { what: 'a path with the /v1 prefix', method: 'GET', path: () => '/api/v1/asks', headers: () => ({}), status: 403, error: 'path not allowed' },
    { what: 'dot-dot before the query', method: 'GET', path: () => '/api/asks/../kill', headers: () => ({}), status: 403, error: 'path not allowed' },
    { what: 'a route off the list', method: 'GET', path: () => '/api/health', headers: () => ({}), status: 403, error: 'path not allowed' },
    { what: 'a tool command by GET', method: 'GET', path: () => '/api/cli/scan', headers: () => ({}), status: 403, error: 'method not allowed' },
    { what: 'a tool command off the list', method: 'POST', path: () => '/api/cli/uninstall', headers: () => ({}), status: 403, error: 'command not allowed' },
    { what: 'a tool command in another case', method: 'POST', path: () => '/api/cli/Scan', headers: () => ({}), status: 403, error: 'command not allowed' },
  ];
  for (const c of cases) {
    test(c.what, async ({ devServer }) => {
      const reply = await rawRequest(devServer.port, c.method, c.path(devServer.port), c.headers(devServer.port));
      expect(reply.status).toBe(c.status);
      expect(reply.headers['x-korva-refused']).toBe('1');
      expect(JSON.parse(reply.body)).toEqual({ error: c.error });
    });
  }
});

test('its own origins pass, under either name', async ({ devServer }) => {
  const p = devServer.port;
  const variants: Record<string, string>[] = [
    { origin: `http://127.0.0.1:${p}` },
    { host: `localhost:${p}`, origin: `http://localhost:${p}` },
    {},
  ];
  for (const headers of variants) {
    const reply = await rawRequest(p, 'GET', '/api/asks', headers);
    expect(reply.status).toBe(200);
    expect(reply.headers['x-korva-refused']).toBeUndefined();
  }
});

test('a service that cannot be reached is a refused 502 with the client text', async ({ devServer, korvad }) => {
  await korvad.stop();
  const reply = await rawRequest(devServer.port, 'GET', '/api/asks');
  expect(reply.status).toBe(502);
  expect(reply.headers['x-korva-refused']).toBe('1');
  expect(JSON.parse(reply.body).error).toMatch(/ECONNREFUSED/);
});

test('the service\'s own refusals pass through as statuses', async ({ devServer }) => {
  // A route on the list that the service does not know answers 404 from
  // the service itself, not a refusal of the server.
  const reply = await rawRequest(devServer.port, 'GET', '/api/asks/no-such-ask');
  expect(reply.headers['x-korva-refused']).toBeUndefined();
  expect(reply.status).toBeGreaterThanOrEqual(400);
});
