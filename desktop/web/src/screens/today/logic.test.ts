import { describe, expect, it } from 'vitest';

import { text } from '../../text/dictionary';
import { badgeCount, summarize } from '../../frame/state';
import { agentRows, coverTag, todaySentence } from '../../pieces/texts';
import { coverCounts, heroMode, heroSentence, heroTitle, killTaken, nowOf, pausedUntil, rowActivity, rowLine, todayCounts, weekChart, weekLabel, weekday } from './logic';

describe('the week chart', () => {
  it.each([
    ['the counts of a busy week', { week: [0, 3, 6, 0, 0, 0, 12] }, [5, 25, 50, 5, 5, 5, 100], '7 days · 21 actions'],
    ['a small bar that would be too thin', { week: [1, 0, 0, 0, 0, 0, 100], week_total: 101 }, [8, 5, 5, 5, 5, 5, 100], '7 days · 101 actions'],
    ['an empty week', { week: [0, 0, 0, 0, 0, 0, 0], week_total: 0 }, [5, 5, 5, 5, 5, 5, 5], '7 days · 0 actions'],
    ['a week of one action', { week: [0, 0, 0, 0, 0, 0, 1], week_total: 1 }, [5, 5, 5, 5, 5, 5, 100], '7 days · 1 action'],
    ['six numbers', { week: [1, 2, 3, 4, 5, 6], week_total: 21 }, [5, 5, 5, 5, 5, 5, 5], '7 days · 21 actions'],
    ['eight numbers', { week: [1, 1, 1, 1, 1, 1, 1, 1] }, [5, 5, 5, 5, 5, 5, 5], '7 days · 0 actions'],
    ['a text among the numbers', { week: [1, 2, '3', 4, 5, 6, 7] }, [5, 5, 5, 5, 5, 5, 5], '7 days · 0 actions'],
    ['a negative count', { week: [1, 2, -3, 4, 5, 6, 7] }, [5, 5, 5, 5, 5, 5, 5], '7 days · 0 actions'],
    ['a total of the wrong kind', { week: [0, 0, 0, 0, 0, 2, 2], week_total: '9' }, [5, 5, 5, 5, 5, 100, 100], '7 days · 4 actions'],
    ['no overview', null, [5, 5, 5, 5, 5, 5, 5], '7 days · 0 actions'],
  ])('%s', (_name, overview, heights, label) => {
    const chart = weekChart(overview);
    expect(chart.heights).toEqual(heights);
    expect(weekLabel(chart, text)).toBe(label);
  });
});

describe('the activity line of an agent row', () => {
  const row = (allowed: number, asked: number, stopped: number, legacy = false) => ({
    ...agentRows({}, [{ id: 'a', allowed, asked, stopped }])[0],
    legacy,
  });
  it.each([
    [0, 0, 0, false, 'Nothing today · covered: asks you, can be stopped'],
    [1, 0, 0, false, '1 action today'],
    [0, 1, 0, false, '1 action today · asked you once'],
    [1, 2, 0, false, '3 actions today · asked you twice'],
    [2, 3, 4, false, '9 actions today · asked you 3 times'],
    [5, 5, 5, true, 'Covered. Run Set up again to give it its own key.'],
  ])('allowed %i, asked %i, stopped %i, legacy %s: %s', (allowed, asked, stopped, legacy, line) => {
    expect(rowActivity(row(allowed, asked, stopped, legacy), text)).toBe(line);
  });
});

describe('counting covered agents', () => {
  it('gives two covered and one in Watching the sentence that says so', () => {
    const registry = {
      agents: [
        { id: 'r1', engine_id: 'claude-code', covered: true, name_en: 'Claude Code' },
        { id: 'r2', engine_id: 'codex', covered: true, name_en: 'Codex' },
      ],
      legacy: [{ engine_id: 'codex', name_en: 'Codex (old)' }],
    };
    const rows = agentRows(registry, [{ id: 'cursor', watching: true, name_en: 'Cursor' }]);
    expect(rows).toHaveLength(3);
    const counts = coverCounts(rows);
    expect(counts).toEqual({ covered: 2, watching: 1 });
    expect(todaySentence(counts.covered, text, counts.watching)).toBe(
      'Two covered Agents are working inside their limits. One more is in Watching: Korva writes down what it does.',
    );
  });

  // The count above the rows and the tag on each row come from one reading:
  // an older connection is covered in full and says so, and a broker
  // connection only the day's record names carries no claim either way.
  it.each([
    ['an older connection', { legacy: [{ engine_id: 'old' }] }, [], 'covered', { covered: 1, watching: 0 }],
    ['a registered agent with its hooks off', { agents: [{ id: 'c', engine_id: 'mcp:c', covered: false }] }, [], 'watching', { covered: 0, watching: 1 }],
    ['a partly covered registered agent', { agents: [{ id: 'c', engine_id: 'mcp:c', covered: true, partly_covered: true }] }, [], null, { covered: 0, watching: 0 }],
    ['a connection only the overview names', {}, [{ id: 'mcp:connect-ana', watching: false, allowed: 1 }], null, { covered: 0, watching: 0 }],
  ] as const)('tags and counts %s alike', (_, registry, overview, tag, counts) => {
    const rows = agentRows(registry, overview);
    expect(rows.map(coverTag)).toEqual([tag]);
    expect(coverCounts(rows)).toEqual(counts);
  });
});

describe('a partly covered agent', () => {
  const PARTLY = 'partly covered (some of its servers are behind Korva, not all)';
  // The registry or the overview may say so; either way the row is partly
  // covered, whatever its covered or watching flags say.
  const registry = {
    agents: [
      { id: 'r1', engine_id: 'cursor', covered: true, partly_covered: true, name_en: 'Cursor' },
      { id: 'r2', engine_id: 'zed', covered: false, partly_covered: true, name_en: 'Zed' },
      { id: 'r3', engine_id: 'cline', covered: true, name_en: 'Cline' },
      { id: 'r4', engine_id: 'codex', covered: false, partly_covered: false, name_en: 'Codex' },
    ],
  };
  const overview = [
    { id: 'cline', allowed: 0, asked: 0, stopped: 0, waiting: 0, partly_covered: true },
    { id: 'lonely', name_en: 'Lonely', watching: true, allowed: 1, asked: 0, stopped: 0, waiting: 0, partly_covered: true },
    { id: 'codex', allowed: 0, asked: 0, stopped: 0, waiting: 0, partly_covered: false },
  ];
  const rows = agentRows(registry, overview);
  const byId = (id: string) => rows.find((r) => r.id === id)!;

  it('reads the same words as set-up, never covered or Watching', () => {
    for (const id of ['r1', 'r2', 'r3', 'lonely']) expect(rowLine(byId(id), text)).toBe(PARTLY);
    expect(rowLine(byId('r4'), text)).toBe('Watching: recorded, not stopped or asked');
  });

  it('counts neither as covered nor as in Watching', () => {
    expect(coverCounts(rows)).toEqual({ covered: 0, watching: 1 });
  });

  it('leaves other rows as they were', () => {
    const plain = agentRows({ agents: [{ id: 'r1', engine_id: 'cursor', covered: true }] }, [{ id: 'cursor', allowed: 0, asked: 0, stopped: 0, waiting: 0 }]);
    expect(rowLine(plain[0], text)).toBe('Nothing today · covered: asks you, can be stopped');
    expect(plain[0]).not.toHaveProperty('partly_covered');
  });
});

describe('the hero', () => {
  it.each([
    ['running', false, 'calm', 'All calm.'],
    ['running', true, 'stopped', 'Stopped.'],
    ['asking', true, 'stopped', 'Stopped.'],
    ['stopped', false, 'stopped', 'Stopped.'],
    ['asking', false, 'asking', 'Your turn.'],
    ['paused', false, 'paused', 'Paused.'],
    ['down', false, 'down', 'Not running.'],
    ['down', true, 'down', 'Not running.'],
  ] as const)('frame %s, stopping %s is %s', (frame, stopping, hero, title) => {
    const m = heroMode(frame, stopping);
    expect(m).toBe(hero);
    const t = heroTitle(m, text);
    expect(`${t.lead}${t.last}.`).toBe(title);
  });

  it('emphasises the last word of the title', () => {
    expect(heroTitle('asking', text)).toEqual({ lead: 'Your ', last: 'turn' });
    expect(heroTitle('stopped', text)).toEqual({ lead: '', last: 'Stopped' });
  });

  it.each([
    ['stopped', { today: { waiting: 3 } }, 'Nothing runs until you start your Agents again'],
    ['asking', { today: { waiting: 3 } }, '3 waiting for you'],
    ['asking', { today: { waiting: '3' } }, '0 waiting for you'],
    ['paused', {}, 'Your Agents run without checks'],
    ['down', { today: { waiting: 3 } }, 'Nothing is allowed until Korva runs again'],
    ['calm', {}, 'the calm sentence'],
  ] as const)('says for %s: %s', (mode, overview, sentence) => {
    expect(heroSentence(mode, summarize(overview, []).mine, 'the calm sentence', text)).toBe(sentence);
  });

  it('counts the asks waiting for the person as the badge does, leaving out those waiting for a second key', () => {
    const overview = { today: { waiting: 3 } };
    const asks = [
      { id: 'a', status: 'waiting', agent: 'claude-code' },
      { id: 'b', status: 'waiting', agent: 'claude-code' },
      { id: 'c', status: 'waiting', agent: 'claude-code', second_key: { first_key_in: true } },
    ];
    const summary = summarize(overview, asks);
    const badge = badgeCount(overview, summary, true);
    expect(badge).toBe(2);
    expect(heroSentence('asking', summary.mine, '', text)).toBe(`${badge} waiting for you`);
  });

  it('names the weekday of the service clock, or of the device when it has none', () => {
    // 2026-12-14 is a Monday.
    const monday = Date.UTC(2026, 11, 14, 12) / 1000;
    expect(weekday(nowOf({ now: monday }, 0))).toBe('Monday');
    expect(weekday(nowOf({ now: 'x' }, (monday + 86400) * 1000))).toBe('Tuesday');
    expect(weekday(Number.NaN)).toBe('');
  });
});

describe('reading the overview', () => {
  it('counts what cannot be read as 0', () => {
    expect(todayCounts({ today: { allowed: 2, asked: '1', stopped: -1, waiting: null } })).toEqual({ allowed: 2, asked: 0, stopped: 0, waiting: 0 });
    expect(todayCounts(null)).toEqual({ allowed: 0, asked: 0, stopped: 0, waiting: 0 });
  });

  it('reads the pause of small questions only from a number', () => {
    expect(pausedUntil({ paused_until: 1_800_000_000 })).toBe(1_800_000_000);
    expect(pausedUntil({ paused_until: null })).toBeNull();
    expect(pausedUntil({ paused_until: '1800000000' })).toBeNull();
  });

  it.each([
    [{ status: 200, json: { ok: true, killed: true } }, true],
    [{ status: 200, json: { ok: true } }, false],
    [{ status: 200, json: { killed: 'true' } }, false],
    [{ status: 500, json: { killed: true } }, false],
    [{ status: 503, json: { error: 'rules_not_verified' } }, false],
  ])('takes the kill reply %j as done: %s', (reply, taken) => {
    expect(killTaken(reply)).toBe(taken);
  });
});
