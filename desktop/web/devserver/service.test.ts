import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { afterEach, describe, expect, it } from 'vitest';

import { dataDir, findService, portFromDaemonJson } from './service.js';

describe('the port of daemon.json', () => {
  it.each([
    ['{"pid":1,"port":7000}', 7000],
    ['{"pid":1,"port": 7000 }', 7000],
    ['{"pid":1,"port":+7000}', 7000],
    ['{"pid":1,"port":0}', 0],
    ['{"pid":1,"port":65535}', 65535],
    ['{"port":7000,"pid":1}', undefined],
    ['{"pid":1,"port":7000}\n', undefined],
    ['{"pid":1,"port":70000}', undefined],
    ['{"pid":1,"port":-1}', undefined],
    ['{"pid":1,"port":"7000"}', undefined],
    ['{"pid":1}', undefined],
    ['', undefined],
    ['{"pid":1,"port":7000,"port":7001}', undefined],
  ])('%j gives %s', (text, port) => {
    expect(portFromDaemonJson(text)).toBe(port);
  });
});

describe('the data folder', () => {
  it.each([
    [{ KORVA_HOME: '/k', LOCALAPPDATA: '/l', HOME: '/h' }, '/k'],
    [{ KORVA_HOME: '', HOME: '/h' }, ''],
    [{ LOCALAPPDATA: '/l', XDG_DATA_HOME: '/x', HOME: '/h' }, '/l/Halvion/Korva'],
    [{ XDG_DATA_HOME: '/x', HOME: '/h' }, '/x/Halvion/Korva'],
    [{ XDG_DATA_HOME: 'rel', HOME: '/h' }, '/h/.local/share/Halvion/Korva'],
    [{ HOME: '/h' }, '/h/.local/share/Halvion/Korva'],
  ])('%j gives %j', (env, dir) => {
    expect(dataDir(env)).toBe(dir);
  });
});

describe('finding the service', () => {
  const dirs: string[] = [];
  afterEach(() => {
    for (const d of dirs.splice(0)) {
      rmSync(d, { recursive: true, force: true });
    }
  });
  const home = (files: Record<string, string>) => {
    const d = mkdtempSync(join(tmpdir(), 'korva-devserver-'));
    dirs.push(d);
    for (const [name, text] of Object.entries(files)) {
      writeFileSync(join(d, name), text);
    }
    return d;
  };

  it('reads daemon.json and the trimmed token of the data folder', async () => {
    const d = home({ 'daemon.json': '{"pid":1,"port":7000}', 'daemon.token': `${'a'.repeat(64)}\n` });
    await expect(findService({ KORVA_HOME: d })).resolves.toEqual({
      host: '127.0.0.1',
      port: 7000,
      token: 'a'.repeat(64),
    });
  });

  it('gives the texts of the application client', async () => {
    const noPort = home({ 'daemon.json': '{"pid":1}', 'daemon.token': 't' });
    await expect(findService({ KORVA_HOME: noPort })).rejects.toThrow(/^no daemon$/);
    const noToken = home({ 'daemon.json': '{"pid":1,"port":7000}' });
    await expect(findService({ KORVA_HOME: noToken })).rejects.toThrow(/ENOENT/);
    await expect(findService({ KORVA_HOME: join(noToken, 'missing') })).rejects.toThrow(/ENOENT/);
  });

  it.each([
    [{ KORVA_URL: '  http://http://127.0.0.1:7000  ', KORVA_OWNER_TOKEN: ' t ' }, { host: '127.0.0.1', port: 7000, token: 't' }],
    [{ KORVA_URL: '[::1]:7000', KORVA_OWNER_TOKEN: '' }, { host: '::1', port: 7000, token: '' }],
    [{ KORVA_URL: 'localhost:7000', KORVA_OWNER_TOKEN: 't' }, undefined],
  ])('takes KORVA_URL %j', async (env, expected) => {
    const found = await findService(env);
    if (expected) {
      expect(found).toEqual(expected);
    } else {
      expect(['127.0.0.1', '::1']).toContain(found.host);
    }
  });

  it.each([
    [{ KORVA_URL: '127.0.0.1:7000' }, 'KORVA_OWNER_TOKEN is not set'],
    [{ KORVA_URL: '127.0.0.1', KORVA_OWNER_TOKEN: 't' }, 'invalid socket address'],
    [{ KORVA_URL: '127.0.0.1:7000/', KORVA_OWNER_TOKEN: 't' }, 'invalid port value'],
    [{ KORVA_URL: '127.0.0.1:70000', KORVA_OWNER_TOKEN: 't' }, 'invalid port value'],
    [{ KORVA_URL: '10.0.0.1:7000', KORVA_OWNER_TOKEN: 't' }, 'KORVA_URL must name this computer'],
    [{ KORVA_URL: '[::2]:7000', KORVA_OWNER_TOKEN: 't' }, 'KORVA_URL must name this computer'],
  ])('refuses KORVA_URL %j', async (env, text) => {
    await expect(findService(env)).rejects.toThrow(new RegExp(`^${text}$`));
  });

  it('takes the file route when KORVA_URL is blank', async () => {
    const d = home({ 'daemon.json': '{"pid":1,"port":7001}', 'daemon.token': 't' });
    await expect(findService({ KORVA_URL: '   ', KORVA_HOME: d })).resolves.toMatchObject({ port: 7001 });
  });
});
