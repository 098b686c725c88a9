// The development server: serves the built page with the same policy the
// application sends, and stands in for the application's commands that
// reach the service and the korva tool. It adds the owner token to what it
// forwards, so it is guarded like daemon_call: loopback only, the Host and
// Origin of its own address only, the same path and method checks, and
// only the two tool commands. Never shipped.
import { spawn, type ChildProcess } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { request as httpRequest, createServer, type IncomingMessage, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';
import { join, resolve, sep } from 'node:path';

import { CLI_COMMANDS, methodAllowed, pathAllowed } from './pathCheck.js';
import { findService, type Env } from './service.js';

export const SECURITY_POLICY = "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:";

const CONTENT_TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.woff2': 'font/woff2',
  '.txt': 'text/plain; charset=utf-8',
};

const MAX_BODY = 8 * 1024 * 1024;
const SERVICE_TIMEOUT_MS = 30_000;

export interface DevServerOptions {
  dist: string;
  // The folder that holds the korva tool.
  toolsDir: string;
  // The environment the service is found in and the tool runs in.
  env: Env;
  port?: number;
  cliTimeoutMs?: number;
}

export interface DevServer {
  port: number;
  close(): Promise<void>;
}

// The page policy with the hashes of the built scripts, as the application
// adds them: "; script-src 'self'" and each hash after a blank.
export function pagePolicy(dist: string): string {
  const scripts: string[] = [];
  const walk = (dir: string, key: string) => {
    for (const name of readdirSync(dir).sort()) {
      const path = join(dir, name);
      if (statSync(path).isDirectory()) {
        walk(path, `${key}/${name}`);
      } else if (name.endsWith('.js')) {
        scripts.push(`${key}/${name}`);
      }
    }
  };
  walk(dist, '');
  // The table orders keys by their bytes; so do the hashes.
  scripts.sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
  const hashes = scripts.map(
    (key) => `'sha256-${createHash('sha256').update(readFileSync(join(dist, key))).digest('base64')}'`,
  );
  return [`${SECURITY_POLICY}; script-src 'self'`, ...hashes].join(' ');
}

function refuse(res: ServerResponse, status: number, error: string): void {
  const body = JSON.stringify({ error });
  res.writeHead(status, {
    'content-type': 'application/json',
    'content-length': Buffer.byteLength(body),
    'x-korva-refused': '1',
  });
  res.end(body);
}

function readBody(req: IncomingMessage): Promise<Buffer | undefined> {
  return new Promise((resolveBody, reject) => {
    const chunks: Buffer[] = [];
    let size = 0;
    req.on('data', (chunk: Buffer) => {
      size += chunk.length;
      if (size > MAX_BODY) {
        resolveBody(undefined);
        req.destroy();
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => resolveBody(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

// The request target as the page sent it, as text: Node hands it over with
// one character per byte; a target that is not UTF-8 is never a path the
// page could have sent through daemon_call.
function targetText(raw: string): string | undefined {
  try {
    return new TextDecoder('utf-8', { fatal: true }).decode(Buffer.from(raw, 'latin1'));
  } catch {
    return undefined;
  }
}

async function forward(req: IncomingMessage, res: ServerResponse, path: string, env: Env): Promise<void> {
  const body = await readBody(req);
  if (body === undefined) {
    refuse(res, 413, 'request too large');
    return;
  }
  let service;
  try {
    service = await findService(env);
  } catch (error) {
    refuse(res, 502, (error as Error).message);
    return;
  }
  await new Promise<void>((done) => {
    const upstream = httpRequest(
      {
        host: service.host,
        port: service.port,
        method: req.method,
        path: '/v1' + path,
        headers: {
          host: '127.0.0.1',
          'x-korva-token': service.token,
          'content-type': 'application/json',
          'content-length': body.length,
          connection: 'close',
        },
        timeout: SERVICE_TIMEOUT_MS,
      },
      (reply) => {
        const chunks: Buffer[] = [];
        reply.on('data', (c: Buffer) => chunks.push(c));
        reply.on('end', () => {
          const data = Buffer.concat(chunks);
          res.writeHead(reply.statusCode ?? 502, {
            'content-type': reply.headers['content-type'] ?? 'application/json',
            'content-length': data.length,
          });
          res.end(data);
          done();
        });
        reply.on('error', (error) => {
          refuse(res, 502, error.message);
          done();
        });
      },
    );
    upstream.on('timeout', () => upstream.destroy(new Error('the service took too long to answer')));
    upstream.on('error', (error) => {
      if (!res.headersSent) {
        refuse(res, 502, error.message);
      }
      done();
    });
    upstream.end(body);
  });
}

// protect-all ends with 1 when any agent could not be protected, after
// trying every one; its output then still says what became of each, which
// the person must see, as the application hands it over.
function listsAgentResults(which: string, chunks: Buffer[]): boolean {
  if (which !== 'protect-all') {
    return false;
  }
  try {
    const parsed: unknown = JSON.parse(Buffer.concat(chunks).toString('utf8'));
    return typeof parsed === 'object' && parsed !== null && Array.isArray((parsed as { results?: unknown }).results);
  } catch {
    return false;
  }
}

// Ends a tool's process group: the tool and everything it started.
function endGroup(child: ChildProcess): void {
  if (child.pid === undefined) {
    return;
  }
  try {
    process.kill(-child.pid, 'SIGKILL');
  } catch {
    // Already gone.
  }
}

function runCli(res: ServerResponse, which: string, options: DevServerOptions, running: Set<ChildProcess>): void {
  const tool = join(options.toolsDir, 'korva');
  if (!existsSync(tool) || !statSync(tool).isFile()) {
    refuse(res, 502, 'korva was not found: install the Korva package, or put korva next to this app');
    return;
  }
  // Its own process group, so a tool that hangs is ended with everything
  // it started.
  const child = spawn(tool, [which, '--json'], {
    env: options.env as NodeJS.ProcessEnv,
    stdio: ['ignore', 'pipe', 'ignore'],
    detached: true,
  });
  const chunks: Buffer[] = [];
  let size = 0;
  let outcome: string | undefined;
  running.add(child);
  const timer = setTimeout(() => {
    outcome = 'korva did not finish in time';
    endGroup(child);
  }, options.cliTimeoutMs ?? 120_000);
  child.stdout.on('data', (chunk: Buffer) => {
    size += chunk.length;
    if (size > MAX_BODY) {
      outcome ??= 'korva failed';
      endGroup(child);
      return;
    }
    chunks.push(chunk);
  });
  child.on('error', (error) => {
    outcome ??= error.message;
  });
  child.on('close', (code) => {
    clearTimeout(timer);
    running.delete(child);
    if (outcome === undefined && code !== 0 && !(code === 1 && listsAgentResults(which, chunks))) {
      outcome = 'korva failed';
    }
    if (outcome !== undefined) {
      refuse(res, 502, outcome);
      return;
    }
    // Invalid UTF-8 comes back with replacement characters, as the
    // application's command hands it over.
    const text = Buffer.from(new TextDecoder('utf-8').decode(Buffer.concat(chunks)), 'utf8');
    res.writeHead(200, { 'content-type': 'application/json', 'content-length': text.length });
    res.end(text);
  });
}

function serveStatic(req: IncomingMessage, res: ServerResponse, target: string, dist: string): void {
  if (req.method !== 'GET' && req.method !== 'HEAD') {
    res.writeHead(405, { 'content-length': 0 });
    res.end();
    return;
  }
  const question = target.indexOf('?');
  let key = question < 0 ? target : target.slice(0, question);
  if (key === '/') {
    key = '/index.html';
  }
  const dot = key.lastIndexOf('.');
  const type = dot < 0 ? undefined : CONTENT_TYPES[key.slice(dot)];
  const root = resolve(dist);
  const file = resolve(root, '.' + key);
  // Only plain names inside the build output, as the asset table has them.
  const ok =
    type !== undefined &&
    /^\/[A-Za-z0-9._/-]+$/.test(key) &&
    !key.includes('..') &&
    !key.includes('//') &&
    file.startsWith(root + sep) &&
    existsSync(file) &&
    statSync(file).isFile();
  if (!ok) {
    res.writeHead(404, { 'content-length': 0 });
    res.end();
    return;
  }
  const body = readFileSync(file);
  const headers: Record<string, string | number> = { 'content-type': type, 'content-length': body.length };
  if (key === '/index.html') {
    headers['content-security-policy'] = pagePolicy(dist);
  }
  res.writeHead(200, headers);
  res.end(req.method === 'HEAD' ? undefined : body);
}

export function startDevServer(options: DevServerOptions): Promise<DevServer> {
  let port = 0;
  // The tools still running, so that closing the server ends them too and
  // nothing one user of the server started outlives it.
  const running = new Set<ChildProcess>();
  const server = createServer((req, res) => {
    const allowedHosts = [`127.0.0.1:${port}`, `localhost:${port}`];
    if (!allowedHosts.includes(req.headers.host ?? '')) {
      refuse(res, 403, 'host not allowed');
      return;
    }
    const origin = req.headers.origin;
    if (origin !== undefined && !allowedHosts.map((h) => `http://${h}`).includes(origin)) {
      refuse(res, 403, 'origin not allowed');
      return;
    }
    const target = targetText(req.url ?? '');
    const method = req.method ?? '';
    if (target === undefined) {
      refuse(res, 403, 'path not allowed');
      return;
    }
    if (target.startsWith('/api/cli/') || target === '/api/cli') {
      const which = target.slice('/api/cli/'.length);
      if (method !== 'POST') {
        refuse(res, 403, 'method not allowed');
      } else if (!CLI_COMMANDS.includes(which)) {
        refuse(res, 403, 'command not allowed');
      } else {
        runCli(res, which, options, running);
      }
      return;
    }
    if (target === '/api' || target.startsWith('/api/') || target.startsWith('/api?')) {
      const path = target.slice('/api'.length);
      if (!pathAllowed(path)) {
        refuse(res, 403, 'path not allowed');
      } else if (!methodAllowed(method)) {
        refuse(res, 403, 'method not allowed');
      } else {
        forward(req, res, path, options.env).catch((error) => {
          if (!res.headersSent) {
            refuse(res, 502, (error as Error).message);
          }
        });
      }
      return;
    }
    serveStatic(req, res, target, options.dist);
  });
  return new Promise((resolveServer, reject) => {
    server.once('error', reject);
    // Loopback only: the server hands out the owner's token.
    server.listen(options.port ?? 1420, '127.0.0.1', () => {
      port = (server.address() as AddressInfo).port;
      resolveServer({
        port,
        close: () =>
          new Promise((done) => {
            for (const child of running) {
              endGroup(child);
            }
            server.closeAllConnections();
            server.close(() => done());
          }),
      });
    });
  });
}
