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
});
