import { describe, expect, it } from 'vitest';

import { INITIAL_STATE } from './state';
import { isPractice, withoutPractice } from './practice';

describe('the practice agent', () => {
  it.each([
    [{ id: 'demo' }, true],
    [{ engine_id: 'demo', id: 'x' }, true],
    [{ kind: 'decision', agent: 'demo' }, true],
    [{ kind: 'answer', agent: 'claude-code' }, false],
    [{ id: 'demo-helper' }, false],
    ['demo', false],
    [null, false],
  ])('%j is practice: %s', (item, practice) => {
    expect(isPractice(item)).toBe(practice);
  });

  it('leaves the practice agent out of lists, counts and the log, and changes nothing it was given', () => {
    const overview = {
      now: 5,
      agents: [
        { id: 'claude-code', allowed: 3, asked: 2, stopped: 0, waiting: 1 },
        { id: 'demo', allowed: 0, asked: 1, stopped: 1, waiting: 1 },
      ],
      today: { allowed: 3, asked: 3, stopped: 1, waiting: 2 },
    };
    const registry = { agents: [{ id: 'cc', engine_id: 'claude-code' }, { id: 'demo', engine_id: 'demo' }], legacy: [{ engine_id: 'demo' }] };
    const activity = [
      { kind: 'decision', agent: 'claude-code' },
      { kind: 'answer', agent: 'demo', what: 'mcp__demo__send_email {}' },
      { kind: 'rule-change' },
    ];
    const state = { ...INITIAL_STATE, overview, registry, activity, up: 'ok' as const };
    const before = JSON.stringify(state);
    const shown = withoutPractice(state);
    expect(shown.overview?.agents).toEqual([overview.agents[0]]);
    expect(shown.overview?.today).toEqual({ allowed: 3, asked: 2, stopped: 0, waiting: 1 });
    expect(shown.overview?.now).toBe(5);
    expect(shown.registry).toEqual({ agents: [registry.agents[0]], legacy: [] });
    expect(shown.activity).toEqual([activity[0], activity[2]]);
    expect(JSON.stringify(state)).toBe(before);
  });

  it('keeps missing members missing and counts that cannot be read as they are', () => {
    const shown = withoutPractice({ ...INITIAL_STATE, overview: { today: { allowed: 'x' } }, registry: {} });
    expect(shown.overview).toEqual({ today: { allowed: 'x' } });
    expect(shown.registry).toEqual({});
  });

  it('takes the practice decisions out of the week on the day each was made', () => {
    // Local noons, so the test reads the same in every zone.
    const noon = (day: number) => new Date(2025, 2, day, 12).getTime() / 1000;
    const overview = { now: noon(10), week: [1, 2, 3, 4, 5, 6, 7], week_total: 28 };
    const activity = [
      { kind: 'decision', agent: 'demo', ts: noon(10) },
      { kind: 'decision', agent: 'demo', ts: noon(10) - 3600 },
      { kind: 'decision', agent: 'demo', ts: noon(5) },
      { kind: 'answer', agent: 'demo', ts: noon(9) },
      { kind: 'decision', agent: 'claude-code', ts: noon(9) },
      // Before the week began: not in the chart, so nothing to take.
      { kind: 'decision', agent: 'demo', ts: noon(3) },
      { kind: 'decision', agent: 'demo', ts: 'soon' },
    ];
    const shown = withoutPractice({ ...INITIAL_STATE, overview, activity, up: 'ok' });
    expect(shown.overview?.week).toEqual([1, 1, 3, 4, 5, 6, 5]);
    expect(shown.overview?.week_total).toBe(25);
    expect(overview.week).toEqual([1, 2, 3, 4, 5, 6, 7]);
  });

  it('never counts a day below zero and leaves a week it cannot read as it is', () => {
    const noon = new Date(2025, 2, 10, 12).getTime() / 1000;
    const twice = [{ kind: 'decision', agent: 'demo', ts: noon }, { kind: 'decision', agent: 'demo', ts: noon }];
    const low = withoutPractice({ ...INITIAL_STATE, overview: { now: noon, week: [0, 0, 0, 0, 0, 0, 1] }, activity: twice });
    expect(low.overview?.week).toEqual([0, 0, 0, 0, 0, 0, 0]);
    expect(low.overview?.week_total).toBeUndefined();
    const odd = withoutPractice({ ...INITIAL_STATE, overview: { now: noon, week: [1, 2], week_total: 3 }, activity: twice });
    expect(odd.overview).toEqual({ now: noon, week: [1, 2], week_total: 3 });
  });
});
