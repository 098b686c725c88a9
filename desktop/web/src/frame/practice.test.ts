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
    // A registry row of an MCP server named "demo" is a real agent.
    [{ id: 'demo', engine_id: 'mcp:demo' }, false],
    [{ id: 'mcp:demo' }, false],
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

  it('takes the practice decisions the service counted apart out of the week, however long ago they were made', () => {
    const overview = { now: 5, week: [1, 2, 3, 4, 5, 6, 7], week_total: 28, practice_week: [0, 1, 0, 0, 0, 0, 2] };
    // The log holds none of them: after a busy week they are long out of it.
    const activity = [{ kind: 'decision', agent: 'claude-code', ts: 4 }];
    const shown = withoutPractice({ ...INITIAL_STATE, overview, activity, up: 'ok' });
    expect(shown.overview?.week).toEqual([1, 1, 3, 4, 5, 6, 5]);
    expect(shown.overview?.week_total).toBe(25);
    expect(overview.week).toEqual([1, 2, 3, 4, 5, 6, 7]);
    expect(overview.week_total).toBe(28);
  });

  it.each([
    ['no practice counts', { week: [1, 2, 3, 4, 5, 6, 7], week_total: 28 }, [1, 2, 3, 4, 5, 6, 7], 28],
    ['practice counts of six days', { week: [1, 2, 3, 4, 5, 6, 7], week_total: 28, practice_week: [1, 1, 1, 1, 1, 1] }, [1, 2, 3, 4, 5, 6, 7], 28],
    ['a practice count that is no number', { week: [1, 2, 3, 4, 5, 6, 7], week_total: 28, practice_week: [0, 0, 0, 0, 0, 0, '1'] }, [1, 2, 3, 4, 5, 6, 7], 28],
    ['a negative practice count', { week: [1, 2, 3, 4, 5, 6, 7], week_total: 28, practice_week: [0, 0, 0, 0, 0, 0, -3] }, [1, 2, 3, 4, 5, 6, 7], 28],
    ['more practice than decisions', { week: [0, 0, 0, 0, 0, 0, 1], week_total: 1, practice_week: [0, 0, 0, 0, 0, 0, 2] }, [0, 0, 0, 0, 0, 0, 0], 0],
    ['a week of six days', { week: [1, 2], week_total: 3, practice_week: [0, 0, 0, 0, 0, 0, 1] }, [1, 2], 3],
    ['no total', { week: [0, 0, 0, 0, 0, 0, 3], practice_week: [0, 0, 0, 0, 0, 0, 1] }, [0, 0, 0, 0, 0, 0, 2], undefined],
  ])('with %s the week shown is right', (_, overview, week, total) => {
    const shown = withoutPractice({ ...INITIAL_STATE, overview, up: 'ok' });
    expect(shown.overview?.week).toEqual(week);
    expect(shown.overview?.week_total).toBe(total);
  });
});
