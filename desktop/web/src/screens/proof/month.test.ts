// The monthly report's numbers, headline, rows and reader page, on payloads
// shaped as the service writes month records.
import { describe, expect, it } from 'vitest';

import { text } from '../../text/dictionary';
import { agentsLine, coverSentence, decidedRows, isCalm, monthCounts, monthName, readerPage } from './month';

function month(change: (p: Record<string, any>) => void = () => {}): Record<string, any> {
  const p: Record<string, any> = {
    kind: 'halvion.korva.proof-month',
    month: '2025-11',
    first_day: '2025-11-01',
    last_day: '2025-11-30',
    totals: { allowed: 12, asked: 3, stopped: 1 },
    answers: { yes: 1, always: 1, no: 1 },
    money_actions: { let_through: 2, asked: 1, refused: 0 },
    deciders: {
      this_device: { yes: 2, no: 0 },
      phones: [
        { device: '0a1b2c3d', yes: 0, no: 1 },
        { device: 'phone', yes: 0, no: 0 },
      ],
      second_key: { needed: 2, given: 1, refused: 1, expired: 0 },
    },
    agents: { covered: 2, watching: 1 },
    chain: { from_seq: 1, to_seq: 40, unbroken: true },
  };
  change(p);
  return p;
}

const SIGNER = 'ab12' + '0'.repeat(56) + 'cd34';

describe('monthCounts and the headline', () => {
  it('reads every count of a month record', () => {
    expect(monthCounts(month())).toEqual({
      allowed: 12,
      asked: 3,
      stopped: 1,
      total: 16,
      answered: 3,
      secondNeeded: 2,
      secondGiven: 1,
      secondRefused: 1,
      secondExpired: 0,
      deviceYes: 2,
      deviceNo: 0,
      phoneYes: 0,
      phoneNo: 1,
      phoneCount: 2,
      phones: [{ device: '0a1b2c3d', yes: 0, no: 1 }],
      moneyLetThrough: 2,
      covered: 2,
      watching: 1,
      chainOk: true,
    });
  });

  it.each([
    ['3 asks, 3 answers, no expired key, unbroken chain', () => {}, true],
    ['no asks at all', (p: Record<string, any>) => (p.totals.asked = 0), false],
    ['fewer answers than asks', (p: Record<string, any>) => (p.answers.no = 0), false],
    ['an expired second key', (p: Record<string, any>) => (p.deciders.second_key.expired = 1), false],
    ['a broken chain', (p: Record<string, any>) => (p.chain.unbroken = false), false],
    ['a chain flag that is not the value true', (p: Record<string, any>) => (p.chain.unbroken = 'true'), false],
  ])('%s: calm is %s', (_name, change, calm) => {
    expect(isCalm(monthCounts(month(change)))).toBe(calm);
  });

  it.each([2.5, -1, '3', null, Number.NaN, 1e400])('an allowed of %s counts as 0', (value) => {
    const c = monthCounts(month((p) => (p.totals.allowed = value)));
    expect(c.allowed).toBe(0);
    expect(c.total).toBe(4);
  });

  it('a phone with 0 yes and 0 no gets no row, and a phone without a device reads "On a phone"', () => {
    const c = monthCounts(month((p) => p.deciders.phones.push({ yes: 1, no: 0 })));
    expect(c.phones.map((x) => x.device)).toEqual(['0a1b2c3d', 'phone']);
    expect(c.phoneYes).toBe(1);
    expect(decidedRows(c, text)).toEqual([
      { title: 'At this device', line: 'Answered 2 Asks: 2 yes, 0 no' },
      { title: 'Phone 0a1b2c3d', line: 'Answered 1 Ask: 0 yes, 1 no' },
      { title: 'On a phone', line: 'Answered 1 Ask: 1 yes, 0 no' },
      { title: 'Second key', line: 'Needed 2 times: 1 given, 1 refused, 0 not answered in time', tag: 'Second key' },
      { title: 'Korva, by your rules', line: 'Stopped 1 action without asking', tag: 'Stopped' },
    ]);
  });

  it('a month where no one answered and nothing needed a key has no rows', () => {
    const c = monthCounts(
      month((p) => {
        p.deciders = {};
        p.totals.stopped = 0;
      }),
    );
    expect(decidedRows(c, text)).toEqual([]);
  });
});

describe('the agents line and the reader page', () => {
  it('without agents: "the number of Agents was not recorded" on the card and on the reader page', () => {
    for (const change of [(p: Record<string, any>) => delete p.agents, (p: Record<string, any>) => (p.agents = null)]) {
      const p = month(change);
      const c = monthCounts(p);
      expect([c.covered, c.watching]).toEqual([null, null]);
      expect(agentsLine(c, text)).toBe('the number of Agents was not recorded');
      expect(text('month.honest', { line: agentsLine(c, text) })).toBe(
        'Honest by design: the report also says what was not covered. This month: the number of Agents was not recorded.',
      );
      expect(readerPage(p, SIGNER, 'you', text)).toContain('<td>the number of Agents was not recorded · <small>');
    }
    expect(agentsLine(monthCounts(month()), text)).toBe('2 Agents covered, 1 in Watching');
  });

  it('holds the table, the fixed texts, the cover and the limit', () => {
    const html = readerPage(month(), SIGNER, 'you', text);
    expect(html).toContain('Proof Report · November 2025');
    expect(html).toContain('<th scope="row">Period</th><td>2025-11-01 → 2025-11-30</td>');
    expect(html).toContain('<td>16 · <small>12 went fine · 3 asked a person · 1 stopped</small>');
    expect(html).toContain('<td>3 answers · <small>a second key was needed 2 times</small>');
    expect(html).toContain('Unbroken from the first entry of the month to the last');
    expect(html).toContain('<td>ab12…cd34 · <small>self-signed; it does not prove who holds the key</small>');
    expect(html).toContain('This cover sentence is added when the page is made. It is not part of the signed record.');
    expect(html).toContain('This record shows what Korva saw and decided. It does not prove that agents did nothing outside Korva.');
    expect(readerPage(month((p) => (p.chain.unbroken = false)), SIGNER, 'you', text)).toContain(
      'Broken: the entries of this month do not link up',
    );
  });

  it('escapes every value from the record', () => {
    const html = readerPage(month((p) => (p.first_day = '<img src=x onerror=alert(1)>"\'&')), SIGNER, 'you', text);
    expect(html).not.toContain('<img');
    expect(html).toContain('&lt;img src=x onerror=alert(1)&gt;&quot;&#39;&amp;');
  });

  it('the audience changes only the cover sentence', () => {
    const you = readerPage(month(), SIGNER, 'you', text);
    const client = readerPage(month(), SIGNER, 'client', text);
    const cover = (a: string) => coverSentence(a, '2025-11', text);
    expect(client).toBe(you.replace(cover('you'), cover('client')));
    expect(cover('client')).toBe(
      'For a client: “Where AI Agents worked for you in November, they worked through Korva under set rules. The steps those rules mark for a person waited for one. This is the signed count for the month.”',
    );
    expect(cover('insurer')).toBe(
      'For an insurer: “These are the controls in place and how often they acted in November.” Whether it changes anything in your cover is for the insurer to say.',
    );
    expect(cover('someone')).toBe(cover('you'));
  });

  it.each([
    ['2025-11', 'November 2025'],
    ['2026-01', 'January 2026'],
    ['2025-13', ''],
    ['2025-00', ''],
    ['25-11', ''],
    [undefined, ''],
  ])('the month %s is named "%s"', (label, name) => {
    expect(monthName(label)).toBe(name);
  });
});
