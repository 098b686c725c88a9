import { describe, expect, it } from 'vitest';

import { apiPath, fillPath, type ServicePath } from './api-path';

describe('fillPath', () => {
  it('puts each parameter in place of its name, encoded as one segment', () => {
    expect(fillPath('/proof/day/{label}', { label: '2025-03-07' })).toBe('/proof/day/2025-03-07');
    expect(fillPath('/a/{x}/b/{y}', { x: '../owner', y: 'a b?c=d#e' })).toBe('/a/..%2Fowner/b/a%20b%3Fc%3Dd%23e');
    expect(fillPath('/a/{x}/{x}', { x: 'é' })).toBe('/a/%C3%A9/%C3%A9');
  });

  it('leaves a path without parameters as it is', () => {
    expect(fillPath(apiPath.agents, {})).toBe('/agents');
  });
});

describe('ServicePath', () => {
  it('takes listed paths, filled templates and queries, and refuses other text', () => {
    const ok: ServicePath[] = [apiPath.agents, `${apiPath.proofList}?kind=day&limit=14`, fillPath(apiPath.proofDay, { label: '2025-03-07' })];
    expect(ok).toEqual(['/agents', '/proof/list?kind=day&limit=14', '/proof/day/2025-03-07']);
    // @ts-expect-error a path the service does not list
    const unlisted: ServicePath = '/agentz';
    expect(() =>
      // @ts-expect-error a parameter the template does not name
      fillPath(apiPath.proofDay, { date: '2025-03-07' }),
    ).toThrow(/label/);
    const anyText: string = '/agents';
    // @ts-expect-error text of unknown shape
    const unknown: ServicePath = anyText;
    expect([unlisted, unknown]).toHaveLength(2);
  });
});

describe('fillPath on any template', () => {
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
    const none: Record<string, string> = {};
    expect(() => fillPath('/proof/day/{label}' as string, none)).toThrow(/label/);
    expect(() => fillPath('/x/{toString}' as string, none)).toThrow(/toString/);
  });

  it('fills the generated paths', () => {
    expect(fillPath(apiPath.proofDay, { label: '2025-11-04' })).toBe('/proof/day/2025-11-04');
    expect(apiPath.agents).toBe('/agents');
  });
});
