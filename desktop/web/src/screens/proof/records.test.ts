// Day and week records as the proof screen reads them, and the day panel's
// markup, which holds text from a record and must never run it.
import { describe, expect, it } from 'vitest';

import { text } from '../../text/dictionary';
import type { ProofCheck } from './check';
import { agentWords, labelDate, recordCounts, signedWeekAge, weekDays } from './records';
import { dayPanelBody } from './week';

const SHA = 'ab'.repeat(32);

describe('recordCounts and weekDays', () => {
  it('counts only finite numbers and keeps only finite stop times', () => {
    const c = recordCounts({
      totals: { allowed: 4, asked: '2', stopped: Number.POSITIVE_INFINITY },
      answers: { yes: 1, always: 2, no: 3 },
      money_actions: { let_through: 1.5, asked: null, refused: 2 },
      stops: { count: 2, at: [1762317000, 'x', null, 1762333200] },
    });
    expect(c).toEqual({
      allowed: 4,
      asked: 0,
      stopped: 0,
      yes: 3,
      no: 3,
      moneyLetThrough: 1.5,
      moneyAsked: 0,
      moneyRefused: 2,
      stops: 2,
      stopTimes: [1762317000, 1762333200],
    });
    expect(recordCounts(null).stopTimes).toEqual([]);
  });

  it('leaves out week days whose date is not a date label', () => {
    const days = weekDays({
      days: [
        { date: '2025-11-03', sha256: SHA },
        { date: '2025-11-4', sha256: SHA },
        { date: ' 2025-11-05', sha256: SHA },
        { date: '2025-11-06\n', sha256: SHA },
        { date: 20251107, sha256: SHA },
        { date: '2025-11-08', sha256: null },
        'x',
      ],
    });
    expect(days.map((d) => d.date)).toEqual(['2025-11-03', '2025-11-08']);
  });

  it('reads a date label as that day at noon', () => {
    const d = labelDate('2025-11-03');
    expect([d?.getFullYear(), d?.getMonth(), d?.getDate(), d?.getHours()]).toEqual([2025, 10, 3, 12]);
    expect(labelDate('2025-11-3')).toBeNull();
  });

  it.each([
    ['Code assistant', 'Code Agent'],
    ['Assistants of ASSISTANT', 'Agent of Agent'],
    ['assistantship', 'assistantship'],
    ['my_assistant', 'my_assistant'],
  ])('"%s" reads "%s"', (name, shown) => {
    expect(agentWords(name, 'Agent')).toBe(shown);
  });
});

describe('the day panel', () => {
  const check = (payload: Record<string, unknown>): ProofCheck => ({ ok: true, reason: null, kind: 'day', sha256: SHA, signer: SHA, payload });

  it('tells a missing day and a changed day apart, without numbers', () => {
    expect(dayPanelBody(null, text)).toBe('<p>Korva has no record for this day.</p>');
    const failed = { ok: false, reason: 'bad_signature', kind: null, sha256: SHA, signer: SHA, payload: null } as ProofCheck;
    expect(dayPanelBody({ v: failed, doc: {}, claim: 'this computer' }, text)).toBe('<p>This record was changed after it was signed.</p>');
  });

  it('escapes names and shows the raw record as text', () => {
    const payload = {
      totals: { allowed: 3, asked: 1, stopped: 0 },
      money_actions: { let_through: 2 },
      assistants: [{ name_en: '<b>Helper</b> assistant', allowed: 3, asked: 1, stopped: '<i>' }],
    };
    const doc = { payload: '{"x":"</pre><script>alert(1)</script>"}', sig: 'a', pubkey: 'b' };
    const html = dayPanelBody({ v: check(payload), doc, claim: 'this computer' }, text);
    expect(html).toContain('<p>3 fine · 1 asked you · 0 stopped</p>');
    expect(html).toContain('<th scope="row">&lt;b&gt;Helper&lt;/b&gt; Agent</th><td>3</td><td>1</td><td>0</td>');
    expect(html).toContain('<p>2 money actions let through</p>');
    expect(html).toContain('data-size="120"');
    expect(html).toContain("signed by this device&#39;s key");
    expect(html).not.toContain('<script');
    expect(html).toContain('<pre>{\n &quot;payload&quot;: &quot;{\\&quot;x\\&quot;:\\&quot;&lt;/pre&gt;&lt;script&gt;');
    const other = dayPanelBody({ v: check(payload), doc, claim: 'someone' }, text);
    expect(other).toContain('signed by another key');
  });
});

describe('which week a signed week is', () => {
  const monday15Dec = new Date(2025, 11, 15, 9, 0);
  it.each<[unknown, 'last' | 'older' | null]>([
    ['2025-12-14', 'last'],
    ['2025-12-07', 'older'],
    ['2025-11-23', 'older'],
    ['2025-12-15', null],
    ['2025-12-21', null],
    ['not a date', null],
    [20150, null],
  ])('a week ending %s', (sunday, age) => {
    expect(signedWeekAge(sunday, monday15Dec)).toBe(age);
  });
});
