import { describe, expect, it } from 'vitest';

import { text } from '../../text/dictionary';
import { tabAfterKey } from './tabs';
import { agentTabs, shownTab } from './words';

describe('tab movement', () => {
  const four = ['covered', 'overview', 'may', 'lane'];
  it.each([
    ['covered', 'ArrowRight', 'overview'],
    ['lane', 'ArrowRight', 'covered'],
    ['covered', 'ArrowLeft', 'lane'],
    ['may', 'ArrowLeft', 'overview'],
    ['gone', 'ArrowRight', 'covered'],
    ['gone', 'ArrowLeft', 'lane'],
    ['may', 'ArrowDown', null],
    ['may', 'Tab', null],
  ])('from %s, %s gives %s', (from, key, to) => {
    expect(tabAfterKey(four, from, key)).toBe(to);
  });

  it('does nothing on an empty row', () => {
    expect(tabAfterKey([], 'x', 'ArrowRight')).toBeNull();
  });
});

describe('the Agents screen tabs', () => {
  it('offer Spaces only when the overview counts more than one space', () => {
    expect(agentTabs(false, text).map((t) => t.label)).toEqual(['Covered', 'Overview', 'What they may do', 'Browser lane']);
    expect(agentTabs(true, text).map((t) => t.label)).toEqual(['Covered', 'Overview', 'What they may do', 'Browser lane', 'Spaces']);
  });

  it('show Overview for a kept choice that is not offered', () => {
    expect(shownTab('spaces', false)).toBe('overview');
    expect(shownTab('spaces', true)).toBe('spaces');
    expect(shownTab('', false)).toBe('overview');
    expect(shownTab('covered', false)).toBe('covered');
  });
});
