import { describe, expect, it } from 'vitest';

import { text } from '../../text/dictionary';
import type { FoundAgent } from '../firstrun/tool';
import { notCoveredIds, resultWord, shownResult, unprotectedCount } from './results';

const agent = (id: string, isProtected = false): FoundAgent => ({ id, config: `/h/${id}.json`, servers: 0, protected: isProtected, name_en: id });

describe('set-up results', () => {
  const registry = {
    status: 200,
    json: {
      agents: [
        { id: 'claude-code', engine_id: 'claude-code', covered: false },
        { id: 'mcp:cursor', engine_id: 'cursor', covered: true },
        { id: 'odd', engine_id: 'odd' },
      ],
    },
  };

  it('takes only agents listed with covered false, by either id', () => {
    expect([...notCoveredIds(registry)].sort()).toEqual(['claude-code']);
    expect(notCoveredIds({ status: 500, json: registry.json }).size).toBe(0);
    expect(notCoveredIds(null).size).toBe(0);
    expect(notCoveredIds({ status: 200, json: 'x' }).size).toBe(0);
  });

  it.each([
    ['already', true, 'watching'],
    ['protected', true, 'watching'],
    ['already', false, 'already'],
    ['failed', true, 'failed'],
    ['needs-update', true, 'needs-update'],
  ])('a %s result for an agent not covered=%s shows %s', (status, notCovered, shown) => {
    const ids = new Set(notCovered ? ['claude-code'] : []);
    expect(shownResult(agent('claude-code'), [{ id: 'claude-code', status }], ids)).toBe(shown);
  });

  it('shows no tag for an agent protect-all did not report on', () => {
    expect(shownResult(agent('x'), [{ id: 'y', status: 'protected' }], new Set())).toBeNull();
  });

  it.each([
    ['protected', 'Protected'],
    ['watching', 'Watching'],
    ['already', 'Already protected'],
    ['needs-update', 'Update it first'],
    ['failed', 'Could not protect it'],
    ['not-yet', 'Not supported yet'],
    ['would-protect', 'Would be set up'],
    ['toString', 'toString'],
  ])('the result %s reads %s', (status, word) => {
    expect(resultWord(status, text)).toBe(word);
  });

  it('counts found agents that can still act without asking', () => {
    const found = [agent('a', true), agent('b'), agent('c'), agent('d'), agent('e')];
    const results = [
      { id: 'b', status: 'protected' },
      { id: 'c', status: 'already' },
      { id: 'd', status: 'failed' },
    ];
    expect(unprotectedCount(found, results)).toBe(2);
    expect(unprotectedCount(found, [])).toBe(4);
  });
});
