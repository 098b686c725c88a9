import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';

import { describe, expect, it } from 'vitest';

import { methodAllowed, pathAllowed } from './pathCheck.js';

interface Case {
  path: string;
  allowed: boolean;
  why: string;
}

// The case file the application's own daemon_call check is tested against,
// so the two checks cannot drift apart.
const cases: Case[] = JSON.parse(
  readFileSync(resolve(__dirname, '../../testdata/path-check.json'), 'utf8'),
).cases;

describe('the path check shared with daemon_call', () => {
  it('has cases to run', () => {
    expect(cases.length).toBeGreaterThan(0);
  });
  it.each(cases.map((c) => [JSON.stringify(c.path), c.why, c] as const))('%s (%s)', (_name, _why, c) => {
    expect(pathAllowed(c.path)).toBe(c.allowed);
  });
  it.each([
    ['/broker/connect', true],
    ['/broker/connectx', false],
    ['/broker/disconnect/x', true],
    ['/lane/open', true],
    ['/lane', false],
    ['/asks?a..b', true],
    ['/asks..', false],
    ['/asks/%2e%2e', true],
    ['/asks?\u009f', false],
    ['/asks?\u00a0\u2028', true],
    ['/asks\u0020', false],
    ['/resume?', false],
  ])('%j is allowed: %s', (path, allowed) => {
    expect(pathAllowed(path)).toBe(allowed);
  });
});

describe('the method check', () => {
  it.each([
    ['GET', true],
    ['POST', true],
    ['PUT', true],
    ['DELETE', true],
    ['PATCH', false],
    ['get', false],
    ['HEAD', false],
    ['OPTIONS', false],
    ['GET /v1/kill HTTP/1.1\r\nX:', false],
    ['', false],
  ])('%j is allowed: %s', (method, allowed) => {
    expect(methodAllowed(method)).toBe(allowed);
  });
});
