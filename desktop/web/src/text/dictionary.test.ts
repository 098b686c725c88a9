import { describe, expect, it } from 'vitest';

import { TEXT_PARTS } from './dictionary';

describe('the flat dictionary', () => {
  it('defines every key in one part only', () => {
    const owner = new Map<string, string>();
    const twice: string[] = [];
    for (const [part, table] of Object.entries(TEXT_PARTS)) {
      for (const key of Object.keys(table)) {
        const earlier = owner.get(key);
        if (earlier !== undefined) {
          twice.push(`${key} (${earlier}, ${part})`);
        }
        owner.set(key, part);
      }
    }
    expect(twice).toEqual([]);
  });
});
