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
    // @ts-expect-error a parameter the template does not name
    fillPath(apiPath.proofDay, { date: '2025-03-07' });
    const anyText: string = '/agents';
    // @ts-expect-error text of unknown shape
    const unknown: ServicePath = anyText;
    expect([unlisted, unknown]).toHaveLength(2);
  });
});
