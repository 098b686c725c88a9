import { describe, expect, it } from 'vitest';

import { DICTIONARIES, lookup, text } from './dictionary';

describe('the text lookup', () => {
  it('gives the key itself for a key the dictionary lacks, in any language', () => {
    expect(text('no.such.key')).toBe('no.such.key');
    expect(lookup('xx', 'no.such.key', { n: 1 })).toBe('no.such.key');
    // An unknown language falls back to English.
    expect(lookup('xx', 'nav.label')).toBe('Main');
  });

  it.each([
    ['the number 1', 1, 'one-text'],
    ['the text "1"', '1', 'one-text'],
    ['the number 2', 2, 'many {n}'],
    ['the text "01"', '01', 'many {n}'],
    ['true', true, 'many {n}'],
  ])('with n as %s picks the count-one text only for one', (_what, n, table) => {
    const en = DICTIONARIES.en;
    en['probe.count'] = 'many {n}';
    en['probe.count.one'] = 'one-text';
    try {
      expect(lookup('en', 'probe.count', { n })).toBe(table.replace('{n}', String(n)));
    } finally {
      delete en['probe.count'];
      delete en['probe.count.one'];
    }
  });

  it('fills known placeholders, writes 0, and keeps unknown, missing and null ones with their braces', () => {
    expect(text('notify.ask.full', { who: 'Claude', what: 'x', where: 0, wait: null })).toBe(
      'Claude wants to: x. 0 {wait}',
    );
    expect(text('quit.paused.timed', { other: 'x' })).toBe(
      'The pause keeps running while the app is closed and Korva checks your Agents again at {time}.',
    );
  });
});
