// A scripted loopback stand-in for korvad. A test may use it only to stage
// a failure the real service cannot be made to give (a 500 from /v1/kill,
// a relay's 502), and says so where it does.
import { writeFileSync } from 'node:fs';
import { createServer, type IncomingMessage } from 'node:http';
import type { AddressInfo } from 'node:net';
import { join } from 'node:path';

export interface FakeReply {
  status: number;
  body: string;
}

export interface FakeRequest {
  method: string;
  url: string;
  headers: IncomingMessage['headers'];
  body: string;
}

export interface FakeService {
  port: number;
  requests: FakeRequest[];
  close(): Promise<void>;
}

// Answers "METHOD /v1/path" from the table; anything else gets 404.
export function startFakeService(routes: Record<string, FakeReply>): Promise<FakeService> {
  const requests: FakeRequest[] = [];
  const server = createServer((req, res) => {
    const chunks: Buffer[] = [];
    req.on('data', (c: Buffer) => chunks.push(c));
    req.on('end', () => {
      requests.push({ method: req.method ?? '', url: req.url ?? '', headers: req.headers, body: Buffer.concat(chunks).toString() });
      const reply = routes[`${req.method} ${req.url}`] ?? { status: 404, body: '{"error":"not_found"}' };
      res.writeHead(reply.status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(reply.body) });
      res.end(reply.body);
    });
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      resolve({
        port: (server.address() as AddressInfo).port,
        requests,
        close: () => new Promise((done) => { server.closeAllConnections(); server.close(() => done()); }),
      });
    });
  });
}

// Points a data folder at the fake, as korvad would have published itself.
export function publishFake(home: string, port: number, token: string): void {
  writeFileSync(join(home, 'daemon.json'), `{"pid":${process.pid},"port":${port}}`);
  writeFileSync(join(home, 'daemon.token'), token);
}
