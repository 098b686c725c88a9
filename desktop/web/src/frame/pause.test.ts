import { describe, expect, it } from 'vitest';

import { text } from '../text/dictionary';
import { buildRecord } from '../../vite.config';
import { BUILD, versionLine } from './build';
import { asLook } from './look';
import { pauseLeft, pauseLine, pauseSecs, tonightSeconds } from './pause';
import { signinNotice } from './signin';

const at = (h: number, m: number, s = 0) => new Date(2026, 11, 14, h, m, s);

describe('the tonight seconds', () => {
  it.each([
    [at(21, 29), 1860],
    [at(21, 30), 30600],
    [at(2, 0), 72000],
    [at(23, 59, 59), 21601],
    [new Date(2026, 11, 14, 21, 29, 59, 400), 1801],
    [new Date(2026, 11, 14, 21, 29, 59, 600), 1800],
  ])('at %s gives %i', (t, secs) => {
    expect(tonightSeconds(t)).toBe(secs);
  });

  it('gives the other choices their fixed seconds, and null for an open pause', () => {
    expect([pauseSecs('1800', at(9, 0)), pauseSecs('3600', at(9, 0)), pauseSecs('open', at(9, 0))]).toEqual([1800, 3600, null]);
  });
});

describe('the paused banner', () => {
  const until = 1_800_000_000 + 3600;
  const overview = { now: 1_800_000_000, korva_paused: { until } };

  it('counts down from the service clock by the whole seconds the device has seen since', () => {
    expect(pauseLeft(until, 1_800_000_000, 50_000, 50_000)).toBe(3600);
    expect(pauseLeft(until, 1_800_000_000, 50_000, 50_999)).toBe(3600);
    expect(pauseLeft(until, 1_800_000_000, 50_000, 51_000)).toBe(3599);
    // A device clock that jumps back never adds time.
    expect(pauseLeft(until, 1_800_000_000, 50_000, 40_000)).toBe(3600);
    const clockText = new Date(until * 1000).toTimeString().slice(0, 5);
    expect(pauseLine(overview, 50_000, 50_000, text)).toBe(`1:00:00 left · ${clockText}`);
    expect(pauseLine(overview, 50_000, 50_000 + 61_000, text)).toBe(`58:59 left · ${clockText}`);
    expect(pauseLine(overview, 50_000, 50_000 + 7_200_000, text)).toBe(`0:00 left · ${clockText}`);
  });

  it.each([
    ['an open pause', { korva_paused: { until: null } }, 'until you resume'],
    ['a pause whose end cannot be read', { korva_paused: { until: 'soon' } }, 'until you resume'],
    ['no pause', { korva_paused: null }, ''],
  ])('%s', (_what, overview, line) => {
    expect(pauseLine(overview, 0, 0, text)).toBe(line);
  });
});

describe('the sign-in notice', () => {
  it.each([
    ['stopped', { killed: true, korva_paused: { until: null } }, 'Halvion Korva', 'Your Agents are stopped. Click to resume.'],
    ['paused with no end', { killed: false, korva_paused: { until: null } }, 'Halvion Korva', 'Korva is paused until you resume. Click to open.'],
    ['on', { killed: false, korva_paused: null }, 'Halvion Korva is on', 'Watching your Agents. Click to open.'],
  ])('%s', (_what, overview, title, body) => {
    expect(signinNotice(overview, text)).toEqual({ title, body });
  });

  it('names the end of a timed pause as a clock time', () => {
    const until = new Date(2026, 11, 14, 9, 5).getTime() / 1000;
    expect(signinNotice({ korva_paused: { until } }, text).body).toBe('Korva is paused until 09:05');
  });
});

describe('the version line and the looks', () => {
  it('reads the build record, and marks what a record lacks', () => {
    const record = { version: '1.0.1', commit: 'cc798b4b', date: '2026-11-30', release: true };
    expect(versionLine(record, text)).toEqual({ short: 'v1.0.1', tip: 'Version 1.0.1 · build cc798b4b · built 2026-11-30' });
    expect(versionLine({ ...record, release: false }, text).short).toBe('v1.0.1 · cc798b4b');
    expect(versionLine({}, text)).toEqual({ short: 'v? · unknown', tip: 'Version ? · build unknown · built ?' });
    // Outside a build nothing is made up.
    expect(BUILD).toEqual({});
  });

  it('takes the record from the build and leaves out what the build did not give', () => {
    expect(buildRecord({ KORVA_VERSION: '1.0.1', KORVA_COMMIT: 'ab12cd34', KORVA_BUILD_DATE: '2026-12-16', KORVA_RELEASE: '1' })).toEqual({
      version: '1.0.1',
      commit: 'ab12cd34',
      date: '2026-12-16',
      release: true,
    });
    expect(buildRecord({ KORVA_VERSION: '', KORVA_RELEASE: '0' })).toEqual({ release: false });
  });

  it.each([
    ['day', 'day'],
    ['midnight', 'midnight'],
    ['Day', 'night'],
    ['', 'night'],
    [null, 'night'],
  ])('a stored look %j gives %s', (stored, look) => {
    expect(asLook(stored)).toBe(look);
  });
});
