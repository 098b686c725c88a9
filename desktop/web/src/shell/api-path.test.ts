import { describe, expect, it } from 'vitest';

import { fillPath } from './api-path';
import { apiPath } from './api-paths.gen';

describe('fillPath', () => {
  it('puts each param in its segment, encoded as one segment', () => {
    const cases: Array<[string, Record<string, string>, string]> = [
      ['/proof/day/{label}', { label: '2025-11-05' }, '/proof/day/2025-11-05'],
      ['/proof/day/{label}', { label: 'a/b?c#d e' }, '/proof/day/a%2Fb%3Fc%23d%20e'],
      ['/proof/day/{label}', { label: '' }, '/proof/day/'],
      ['/x/{a}/{b}/{a}', { a: 'ă', b: '%' }, '/x/%C4%83/%25/%C4%83'],
      ['/agents', {}, '/agents'],
    ];
    for (const [template, params, filled] of cases) {
      expect(fillPath(template, params)).toBe(filled);
    }
  });

  it('throws when a param is missing, even one named like an object member', () => {
    expect(() => fillPath('/proof/day/{label}', {})).toThrow(/label/);
    expect(() => fillPath('/x/{toString}', {})).toThrow(/toString/);
  });

  it('fills the generated paths', () => {
    expect(fillPath(apiPath.proofDay, { label: '2025-11-04' })).toBe('/proof/day/2025-11-04');
    expect(apiPath.agents).toBe('/agents');
  });
});
