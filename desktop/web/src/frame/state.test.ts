import { describe, expect, it } from 'vitest';

import type { ServiceResult } from '../shell/bridge';
import type { JsonObject } from './screen';
import { applyPoll, badgeCount, INITIAL_STATE, notCurrentWords, nothingRead, pollOnce, registryKey, stateKey, summarize } from './state';
import { text } from '../text/dictionary';

const ask = (id: string, status: string, firstKeyIn?: boolean): JsonObject => ({
  id,
  status,
  second_key: firstKeyIn === undefined ? null : { first_key_in: firstKeyIn },
});

describe('the state summary', () => {
  it('counts asks waiting for a second key apart from the person\'s own', () => {
    const overview = { killed: false, today: { waiting: 2 }, paused_until: null, korva_paused: null };
    const asks = [ask('a', 'waiting'), ask('b', 'waiting', true)];
    const summary = summarize(overview, asks);
    expect(summary).toEqual({ mode: 'asking', smallPaused: false, mine: 1, second: 1, korvaPaused: false });
    expect(badgeCount(overview, summary, true)).toBe(1);
    expect(stateKey(summary)).toBe('state.asking');
  });

  it('lets a stop win over waiting asks and pauses', () => {
    const overview = { killed: true, today: { waiting: 3 }, paused_until: 99, korva_paused: { until: null } };
    const summary = summarize(overview, [ask('a', 'waiting')]);
    expect(summary.mode).toBe('stopped');
    expect(summary.smallPaused).toBe(false);
    expect(stateKey(summary)).toBe('state.stopped');
  });

  it.each<[string, JsonObject | null, JsonObject[], Partial<ReturnType<typeof summarize>>, string]>([
    ['no overview yet', null, [ask('a', 'waiting')], { mode: 'calm', mine: 0 }, 'state.calm'],
    ['missing members', {}, [], { mode: 'calm', mine: 0, smallPaused: false, korvaPaused: false }, 'state.calm'],
    ['a waiting count of the wrong type', { today: { waiting: '3' } }, [], { mode: 'calm', mine: 0 }, 'state.calm'],
    ['more second-key asks than waiting', { today: { waiting: 1 } }, [ask('a', 'held', true), ask('b', 'parked_for_brief', true)], { mine: 0, second: 2 }, 'state.second'],
    ['an answered ask with its first key in', { today: { waiting: 1 } }, [ask('a', 'allowed', true)], { mine: 1, second: 0 }, 'state.asking'],
    ['a service pause', { korva_paused: { until: 5 }, today: { waiting: 0 } }, [], { korvaPaused: true }, 'korva.paused'],
    ['small questions paused', { paused_until: 1234 }, [], { smallPaused: true }, 'state.calm'],
    ['pauses said off with false', { paused_until: false, korva_paused: false }, [], { smallPaused: false, korvaPaused: false }, 'state.calm'],
    ['a service pause that cannot be read further', { korva_paused: 'yes' }, [], { korvaPaused: true }, 'korva.paused'],
    ['a negative or fractional waiting count', { today: { waiting: -3 } }, [], { mine: 0, mode: 'calm' }, 'state.calm'],
    ['a fractional waiting count', { today: { waiting: 1.5 } }, [], { mine: 0, mode: 'calm' }, 'state.calm'],
  ])('%s', (_what, overview, asks, expected, key) => {
    const summary = summarize(overview, asks);
    expect(summary).toMatchObject(expected);
    expect(stateKey(summary)).toBe(key);
  });

  it('shows the overview\'s waiting count on the badge until the first asks list', () => {
    const overview = { today: { waiting: 2 } };
    expect(badgeCount(overview, summarize(overview, []), false)).toBe(2);
    expect(badgeCount(null, summarize(null, []), false)).toBe(0);
  });

  it('fetches the registry again only when an agent or its watching flag changes', () => {
    const one = registryKey({ agents: [{ id: 'a', watching: false, allowed: 1 }] });
    expect(registryKey({ agents: [{ id: 'a', watching: false, allowed: 9 }] })).toBe(one);
    expect(registryKey({ agents: [{ id: 'a', watching: true }] })).not.toBe(one);
    expect(registryKey({ agents: [{ id: 'a' }, { id: 'b' }] })).not.toBe(one);
  });
});

describe('one poll', () => {
  const reply = (status: number, json: unknown): ServiceResult => ({ status, json });
  const service = (replies: Record<string, ServiceResult | Error>) => async (method: string, path: string) => {
    expect(method).toBe('GET');
    const answer = replies[path];
    if (answer instanceof Error) throw answer;
    return answer;
  };
  const earlier = applyPoll(INITIAL_STATE, {
    overview: { now: 1 },
    asks: [{ id: 'old' }],
    activity: [{ kind: 'x' }],
  });

  it('reads the three replies, taking missing or broken lists as empty', async () => {
    const data = await pollOnce(
      service({
        '/overview': reply(200, { now: 5 }),
        '/asks': reply(503, { error: 'rules_not_verified' }),
        '/activity?limit=60': reply(200, { items: [{ kind: 'decision' }, 7, null, [1]] }),
      }),
    );
    expect(data).toEqual({ overview: { now: 5 }, asks: [], activity: [{ kind: 'decision' }] });
    expect(applyPoll(earlier, data)).toMatchObject({ up: 'ok', overview: { now: 5 }, asks: [] });
  });

  it.each([
    ['an overview that is not 200', { '/overview': reply(503, { error: 'rules_not_verified' }) }],
    ['an overview body that is not JSON', { '/overview': new SyntaxError('Unexpected token') }],
    ['an overview that is not an object', { '/overview': reply(200, [1, 2]) }],
    ['a refused asks call', { '/asks': new Error('no daemon') }],
    [
      'the stand-in overview of a service without trusted rules',
      { '/overview': reply(200, { agents: [], killed: false, rules_not_verified: true, today: { waiting: 0 } }) },
    ],
  ])('goes down on %s and keeps the earlier data', async (_what, changes) => {
    const data = await pollOnce(
      service({
        '/overview': reply(200, { now: 5 }),
        '/asks': reply(200, { asks: [] }),
        '/activity?limit=60': reply(200, { items: [] }),
        ...changes,
      }),
    );
    expect(data).toBeNull();
    expect(applyPoll(earlier, data)).toEqual({ ...earlier, up: 'down' });
  });
});

describe('what the screens say while the service cannot be read', () => {
  const at = new Date(2026, 2, 4, 14, 2).getTime();
  const read = applyPoll(INITIAL_STATE, { overview: {}, asks: [], activity: [] }, at);

  it('is unknown until something was read, and as old as its time after', () => {
    expect(notCurrentWords(read, text)).toBeNull();
    expect(nothingRead(read)).toBe(false);
    expect(notCurrentWords(INITIAL_STATE, text)).toBe('Reading from Korva…');
    const neverRead = applyPoll(INITIAL_STATE, null);
    expect(notCurrentWords(neverRead, text)).toBe('Korva is not running, so this cannot be shown.');
    expect(nothingRead(neverRead)).toBe(true);
    const gone = applyPoll(read, null);
    expect(notCurrentWords(gone, text)).toBe('Korva is not running. What you see is as of 14:02.');
    expect(nothingRead(gone)).toBe(false);
    // The time is that of the last whole answer, not of the failed poll.
    expect(applyPoll(gone, null, at + 60_000).readAt).toBe(at);
  });
});
