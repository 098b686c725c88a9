import { describe, expect, it } from 'vitest';

import { text } from '../../text/dictionary';
import {
  answerSentence,
  coveredWhat,
  currentMode,
  dialsOf,
  diffLine,
  envName,
  exposureReason,
  learningLine,
  limitText,
  newRule,
  passCard,
  passErrorText,
  passNoneLines,
  proposalView,
  rulesErrorText,
  laneErrorText,
  withNewRule,
  withoutRule,
  withRuleMode,
} from './words';
import { plainWords } from '../../pieces/texts';

describe('learning', () => {
  it('words an always item with its values, and a tighten item with its count', () => {
    const view = proposalView(
      {
        decisions: 30,
        asked: 4,
        stopped: 1,
        enough_evidence: true,
        items: [
          { kind: 'always', action: 'send', values: ['Anna', 'Ben'], evidence: 4 },
          { kind: 'tighten', action: 'delete', would_change: 2 },
          { kind: 'always', action: 'read', values: [], evidence: 1 },
        ],
      },
      text,
    );
    expect(view.seen).toBe('In this time: 30 actions, 4 asked you, 1 were stopped.');
    expect(view.note).toBeNull();
    expect(view.lines).toEqual([
      'You said yes 4 times to sending → Anna, Ben. Always allow exactly that, nothing else.',
      'It never did deleting, so Korva will ask before it does. (Would have changed 2 of the actions you saw.)',
      'You said yes once to reading. Always allow exactly that, nothing else.',
    ]);
  });

  it('says there is too little to go on, with days seen 0 when missing, even with items', () => {
    const view = proposalView({ decisions: 5, enough_evidence: false, items: [{ kind: 'tighten', action: 'send' }] }, text);
    expect(view.note).toBe(
      'Not enough to go on yet. Actions so far: 5. Days seen: 0. Korva needs at least 20 actions on at least 3 different days before it suggests anything.',
    );
    expect(view.lines).toEqual([]);
    expect(proposalView({ enough_evidence: true, items: [] }, text).note).toBe('Nothing to change: the rules already fit.');
  });

  it('gives the learning line only for a running watch of that agent with a day', () => {
    const obs = [
      { agent: 'a', state: 'done', day: 2, days: 7 },
      { agent: 'b', state: 'observing', days: 7 },
      { agent: 'c', state: 'observing', day: 3, days: 7 },
    ];
    expect(learningLine(obs, 'a', text)).toBeNull();
    expect(learningLine(obs, 'b', text)).toBeNull();
    expect(learningLine(obs, 'c', text)).toBe('Getting to know it, day 3 of 7');
    expect(learningLine('nonsense', 'c', text)).toBeNull();
  });
});

describe('passes', () => {
  const cc = { id: 'claude-code', name_en: 'Your coding helper (Claude Code)' };
  const cursor = { id: 'cursor', name_en: 'Cursor' };
  const mail = { id: 'mcp:connect-gmail', name_en: 'Gmail connector' };
  it.each([
    ['no agent', [], ['No Pass yet.']],
    ['a covered agent', [cc], ['No Pass yet.', 'Claude Code needs no Pass: a Pass is only for an Agent that reaches your accounts through Korva.']],
    [
      'three covered agents',
      [cc, cursor, { id: 'codex' }],
      ['No Pass yet.', 'Claude Code, Cursor and codex need no Pass: a Pass is only for an Agent that reaches your accounts through Korva.'],
    ],
    ['a connector only', [mail], ['No Pass yet.', 'An Agent with no Pass can do nothing through Korva.']],
    [
      'a connector and a covered agent',
      [mail, cc],
      [
        'No Pass yet.',
        'An Agent with no Pass can do nothing through Korva.',
        'Claude Code needs no Pass: a Pass is only for an Agent that reaches your accounts through Korva.',
      ],
    ],
    ['a list that is not one', 'nonsense', ['No Pass yet.']],
  ])('with %s, no Pass reads as it is', (_name, agents, lines) => {
    expect(passNoneLines(agents, text)).toEqual(lines);
  });

  it.each([
    [{ error: 'no_pack' }, 'Korva could not tell what to do from that sentence. Pick a ready-made Pass.'],
    [{ error: 'bad_sentence' }, 'Write one short sentence (up to 500 characters).'],
    [{ error: 'no_owner_key' }, 'This device has no Korva identity yet, so it cannot save a Pass.'],
    [{ error: 'bad_dial' }, 'Korva could not do that. Nothing was changed.'],
    [{ error: 'toString' }, 'Korva could not do that. Nothing was changed.'],
    [null, 'Korva could not do that. Nothing was changed.'],
  ])('error %j reads its text', (reply, expected) => {
    expect(passErrorText(reply, text)).toBe(expected);
  });

  it('offers the default dials only when the report has none', () => {
    expect(dialsOf({})).toEqual(['watch', 'draft', 'do_with_undo', 'autopilot_within_budget']);
    expect(dialsOf({ dials: ['draft', 7, 'watch'] })).toEqual(['draft', 'watch']);
    expect(dialsOf({ dials: [] })).toEqual([]);
  });

  it('reads the English card through plain words, with empty columns empty', () => {
    const card = passCard({ en: { summary: 'Your assistant may draft', does_alone: ['draft'], asks_first: 'x', never: [] } }, plainWords);
    expect(card).toEqual({ summary: 'Your Agent may draft', alone: ['draft'], asks: [], never: [] });
  });
});

describe('rules', () => {
  it.each([
    [{ error: 'widens', layer: 'work', action: 'send' }, 'Not saved: work would allow sending, which the rules above it do not allow. A layer can only make things stricter.'],
    [{ error: 'invalid' }, 'Not saved: the file or the rule is not valid.'],
    [{ error: 'duplicate' }, 'Not saved: two rules have the same name.'],
    [{ error: 'no_key' }, 'Not saved: Korva has no signing key on this device.'],
    [{ error: 'bad_yaml' }, 'Not saved.'],
    [{}, 'Not saved.'],
  ])('save error %j reads its text', (reply, expected) => {
    expect(rulesErrorText(reply, text)).toBe(expected);
  });

  it('takes a kind in neither list as never', () => {
    const safe = { allow: ['read', 'send'], ask: ['send', 'write'] };
    expect(currentMode(safe, 'send')).toBe('allow');
    expect(currentMode(safe, 'write')).toBe('ask');
    expect(currentMode(safe, 'pay')).toBe('never');
    expect(currentMode(null, 'read')).toBe('never');
  });

  it.each([
    ['origin_lock_off', 'The check on where addresses and numbers come from is off'],
    ['bypass:1', '1 Agent can bypass Korva'],
    ['bypass:3', '3 Agents can bypass Korva'],
    ['send:allow', 'Allowed: sending'],
    ['pay:ask', 'Asks you: paying'],
  ])('exposure reason %s reads %s', (reason, expected) => {
    expect(exposureReason(reason, text)).toBe(expected);
  });

  it.each([
    [{ action: 'send', values: ['alpha', 'beta'], scope: 'x' }, 'Always allow sending → alpha, beta, nothing else'],
    [{ action: 'push', values: [], scope: 'github.com/ann' }, 'Always allow publishing → github.com/ann, nothing else'],
    [{ action: 'read' }, 'Always allow reading, nothing else'],
  ])('saved answer %j reads %s', (answer, expected) => {
    expect(answerSentence(answer, text)).toBe(expected);
  });

  it.each([
    [{ conditions: { max_amount_per_day: 500 } }, 'up to 500 a day'],
    [{ conditions: { destinations: ['a@x', 'b@x'] } }, 'only to a@x, b@x'],
    [{ conditions: { max_amount_per_day: 0, destinations: ['a@x'] } }, 'up to 0 a day · only to a@x'],
    [{ conditions: { max_amount_per_day: null } }, '—'],
    [{}, '—'],
  ])('limit of %j reads %s', (rule, expected) => {
    expect(limitText(rule, text)).toBe(expected);
  });
});

describe('custom rule changes', () => {
  const rules = {
    agents: [],
    layers: [
      { kind: 'space', rules: [{ id: 's1', action: 'send', mode: 'never' }] },
      { kind: 'base', rules: [{ id: 'r1', action: 'send', mode: 'ask' }, { id: 'r2', action: 'read', mode: 'allow' }] },
      { kind: 'base', rules: [{ id: 'r1', action: 'send', mode: 'ask' }] },
    ],
    settings: {},
  };
  const before = JSON.stringify(rules);

  it('changes and removes only in the first base layer, on a copy', () => {
    const changed = withRuleMode(rules, 'r1', 'never') as any;
    expect(changed.layers[1].rules[0].mode).toBe('never');
    expect(changed.layers[2].rules[0].mode).toBe('ask');
    const removed = withoutRule(rules, 'r1') as any;
    expect(removed.layers[1].rules.map((r: any) => r.id)).toEqual(['r2']);
    expect(removed.layers[2].rules).toHaveLength(1);
    expect(JSON.stringify(rules)).toBe(before);
  });

  it('sends nothing without a base layer', () => {
    const none = { layers: [{ kind: 'space', rules: [] }] };
    expect(withRuleMode(none, 'r1', 'ask')).toBeNull();
    expect(withoutRule(none, 'r1')).toBeNull();
    expect(withNewRule(none, { kind: 'send', mode: 'ask', limit: '', to: '' }, 1)).toBeNull();
    expect(withNewRule({}, { kind: 'send', mode: 'ask', limit: '', to: '' }, 1)).toBeNull();
  });

  it.each([
    [{ kind: 'send', mode: 'ask', limit: '', to: '' }, {}],
    [{ kind: 'pay', mode: 'allow', limit: '500', to: '' }, { max_amount_per_day: 500 }],
    [{ kind: 'pay', mode: 'allow', limit: 'lots', to: '' }, { max_amount_per_day: null }],
    [{ kind: 'pay', mode: 'allow', limit: '  ', to: '' }, { max_amount_per_day: null }],
    [{ kind: 'send', mode: 'never', limit: '', to: ' a@x , ,b@x,' }, { destinations: ['a@x', 'b@x'] }],
    [{ kind: 'send', mode: 'never', limit: '', to: '   ' }, {}],
  ])('a new rule from %j has the conditions %j', (fields, conditions) => {
    expect(newRule(fields, 1700000000123)).toEqual({
      id: `custom.${fields.kind}.1700000000123`,
      action: fields.kind,
      mode: fields.mode,
      on_exceed: 'ask',
      origin: { kind: 'rule' },
      conditions,
    });
  });

  it('appends the new rule to the base layer', () => {
    const added = withNewRule(rules, { kind: 'send', mode: 'ask', limit: '', to: '' }, 5) as any;
    expect(added.layers[1].rules.map((r: any) => r.id)).toEqual(['r1', 'r2', 'custom.send.5']);
  });
});

describe('lane and spaces', () => {
  it.each([
    [{ error: 'no_browser' }, 'Korva could not find Chrome or Edge on this device.'],
    [{ error: 'profile_not_separate' }, 'Korva refused: the lane folder would not be separate from your own browser data.'],
    [{ error: 'browser_did_not_start' }, 'Korva could not open the lane. Nothing was changed.'],
    ['', 'Korva could not open the lane. Nothing was changed.'],
  ])('lane error %j reads its text', (reply, expected) => {
    expect(laneErrorText(reply, text)).toBe(expected);
  });

  it('names dev and prod as testing and live, anything else as it is', () => {
    expect(['dev', 'prod', 'staging', 7].map((n) => envName(n, text))).toEqual(['testing', 'live', 'staging', '']);
  });

  it.each([
    [{ change: 'added', action: 'send', mode: 'ask' }, 'New: sending — Asks me'],
    [{ change: 'changed', action: 'send', from: 'ask', to: 'allow', from_limit: null, to_limit: 500 }, 'sending: from — to 500'],
    [{ change: 'changed', action: 'pay', from_limit: 100, to_limit: null }, 'paying: from 100 to —'],
    [{ change: 'changed', action: 'send', from: 'ask', to: 'never', from_limit: null, to_limit: null }, 'sending: from Asks me to Never'],
    [{ change: 'removed', action: 'delete' }, 'Removed: deleting'],
  ])('difference item %j reads %s', (item, expected) => {
    expect(diffLine(item, text)).toBe(expected);
  });
});

describe('how far a registry agent is covered', () => {
  const PARTLY = 'partly covered (some of its servers are behind Korva, not all)';
  it.each([
    [{ covered: true }, 'Covered: asks you, can be stopped'],
    [{}, 'Covered: asks you, can be stopped'],
    [{ covered: false }, 'Watching: recorded, not stopped or asked'],
    [{ covered: true, partly_covered: true }, PARTLY],
    [{ covered: false, partly_covered: true }, PARTLY],
    [{ covered: false, partly_covered: false }, 'Watching: recorded, not stopped or asked'],
    [{ covered: true, partly_covered: 'yes' }, 'Covered: asks you, can be stopped'],
  ])('%j reads %j', (agent, want) => {
    expect(coveredWhat(agent, text)).toBe(want);
  });
});
