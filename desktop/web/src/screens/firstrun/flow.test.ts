import { describe, expect, it } from 'vitest';

import { openDemoAsk, practiceDone } from './flow';

describe('the practice step', () => {
  const demo = (status: string, id = 'a1') => ({ id, agent: 'demo', status });

  it('finds the first open practice ask and nothing else', () => {
    expect(openDemoAsk([{ id: 'x', agent: 'claude-code', status: 'waiting' }, demo('answered', 'old'), demo('held', 'h'), demo('waiting', 'w')])?.id).toBe('h');
    expect(openDemoAsk([demo('parked_for_brief'), demo('answered'), { id: 'y', agent: 'Demo', status: 'waiting' }])).toBeNull();
    expect(openDemoAsk([])).toBeNull();
  });

  it.each([
    [{ requested: true, seen: true }, null, true],
    [{ requested: true, seen: true }, demo('waiting'), false],
    [{ requested: true, seen: false }, null, false],
    [{ requested: false, seen: true }, null, false],
  ])('%j with open ask %j moves on: %s', (state, open, done) => {
    expect(practiceDone(state, open)).toBe(done);
  });
});
