// Finds the service the way the desktop application's client does: an
// address and token from KORVA_URL and KORVA_OWNER_TOKEN, or the port that
// the service published in daemon.json and the token in daemon.token of
// the data folder. Read anew for every request, nothing cached.
import { lookup } from 'node:dns/promises';
import { readFile } from 'node:fs/promises';
import { isIP } from 'node:net';
import { isAbsolute, join } from 'node:path';

export interface ServiceLocation {
  host: string;
  port: number;
  token: string;
}

export type Env = Record<string, string | undefined>;

export class ServiceError extends Error {}

export function dataDir(env: Env): string {
  if (env.KORVA_HOME !== undefined) {
    return env.KORVA_HOME;
  }
  let base: string;
  if (env.LOCALAPPDATA) {
    base = env.LOCALAPPDATA;
  } else if (env.XDG_DATA_HOME && isAbsolute(env.XDG_DATA_HOME)) {
    base = env.XDG_DATA_HOME;
  } else {
    base = join(env.HOME ?? '', '.local', 'share');
  }
  return join(base, 'Halvion', 'Korva');
}

// An unsigned 16-bit decimal number with an optional leading "+".
function parsePort(text: string): number | undefined {
  if (!/^\+?[0-9]+$/.test(text)) {
    return undefined;
  }
  const value = Number(text.replace(/^\+/, ''));
  return value <= 65535 ? value : undefined;
}

// The port of daemon.json: the text after the first `"port":` up to the
// next one, trailing braces removed, then white space.
export function portFromDaemonJson(text: string): number | undefined {
  const segments = text.split('"port":');
  if (segments.length < 2) {
    return undefined;
  }
  return parsePort(segments[1].replace(/\}+$/, '').trim());
}

function isLoopback(address: string): boolean {
  if (isIP(address) === 4) {
    return address.startsWith('127.');
  }
  const lower = address.toLowerCase();
  return lower === '::1' || /^::ffff:127\.\d+\.\d+\.\d+$/.test(lower);
}

async function readText(path: string): Promise<string> {
  try {
    return await readFile(path, 'utf8');
  } catch (error) {
    throw new ServiceError((error as Error).message);
  }
}

export async function findService(env: Env): Promise<ServiceLocation> {
  const url = env.KORVA_URL?.trim();
  if (url) {
    const token = env.KORVA_OWNER_TOKEN;
    if (token === undefined) {
      throw new ServiceError('KORVA_OWNER_TOKEN is not set');
    }
    let address = url;
    while (address.startsWith('http://')) {
      address = address.slice('http://'.length);
    }
    let host: string;
    let portText: string;
    const bracket = /^\[([^\]]*)\]:(.*)$/.exec(address);
    if (bracket) {
      host = bracket[1];
      portText = bracket[2];
    } else {
      const colon = address.lastIndexOf(':');
      if (colon < 0) {
        throw new ServiceError('invalid socket address');
      }
      host = address.slice(0, colon);
      portText = address.slice(colon + 1);
    }
    const port = /^[0-9]+$/.test(portText) ? Number(portText) : NaN;
    if (!(port >= 0 && port <= 65535)) {
      throw new ServiceError('invalid port value');
    }
    let resolved: string;
    try {
      resolved = isIP(host) ? host : (await lookup(host)).address;
    } catch (error) {
      throw new ServiceError((error as Error).message);
    }
    // The owner token travels in clear text: never to another computer.
    if (!isLoopback(resolved)) {
      throw new ServiceError('KORVA_URL must name this computer');
    }
    return { host: resolved, port, token: token.trim() };
  }
  const dir = dataDir(env);
  const port = portFromDaemonJson(await readText(join(dir, 'daemon.json')));
  if (port === undefined) {
    throw new ServiceError('no daemon');
  }
  const token = (await readText(join(dir, 'daemon.token'))).trim();
  return { host: '127.0.0.1', port, token };
}
