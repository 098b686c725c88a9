import { describe, expect, it } from 'vitest';

import { text } from '../text/dictionary';
import { askNoticeBody, askNotifier, focusOpensAsks, FOCUS_WINDOW_MS } from './notify';
import type { JsonObject } from './screen';

const ask = (id: string, status = 'waiting', tier = 'high'): JsonObject => ({ id, status, tier });
const ids = (asks: JsonObject[]) => asks.map((a) => a.id);

describe('new-ask notifications', () => {
  it('keeps the first list silent and notifies each later waiting ask once', () => {
    const notifier = askNotifier();
    expect(notifier.next([ask('a'), ask('b')], false)).toEqual([]);
    expect(ids(notifier.next([ask('a'), ask('c')], false))).toEqual(['c']);
    expect(notifier.next([ask('a'), ask('c')], false)).toEqual([]);
  });

  it('never notifies an ask that arrives already answered, even once it waits', () => {
    const notifier = askNotifier();
    notifier.next([], false);
    expect(notifier.next([ask('a', 'allowed')], false)).toEqual([]);
    expect(notifier.next([ask('a', 'waiting')], false)).toEqual([]);
  });

  it('remembers a small ask that came while small questions were paused', () => {
    const notifier = askNotifier();
    notifier.next([], true);
    expect(notifier.next([ask('low', 'waiting', 'low'), ask('big', 'waiting', 'high')], true).map((a) => a.id)).toEqual(['big']);
    expect(notifier.next([ask('low', 'waiting', 'low')], false)).toEqual([]);
    expect(ids(notifier.next([ask('low2', 'waiting', 'low')], false))).toEqual(['low2']);
  });

  it('does not notify an id that leaves and comes back', () => {
    const notifier = askNotifier();
    notifier.next([], false);
    expect(ids(notifier.next([ask('a')], false))).toEqual(['a']);
    expect(notifier.next([], false)).toEqual([]);
    expect(notifier.next([ask('a')], false)).toEqual([]);
  });

  it('skips asks without a readable id', () => {
    const notifier = askNotifier();
    notifier.next([], false);
    expect(notifier.next([{ status: 'waiting' }, { id: { x: 1 }, status: 'waiting' }], false)).toEqual([]);
  });
});

describe('the notification body', () => {
  const names = { 'claude-code': 'Claude Code' };
  it.each<[string, JsonObject, string]>([
    [
      'a named agent with a folder',
      { agent: 'claude-code', shown: { what: 'Write notes.md', cwd: '/home/ann/proj' }, wait_text: 'Answer within 5 minutes, then Korva says No.' },
      'Claude Code wants to: Write notes.md. Where: /home/ann/proj. Answer within 5 minutes, then Korva says No.',
    ],
    [
      'a folder that already ends a sentence, and no wait text',
      { agent: 'mcp:x', shown: { what: 'Send', cwd: '/tmp/done!' } },
      'mcp:x wants to: Send. Where: /tmp/done!',
    ],
    [
      'no agent, no text, no folder',
      { shown: {} },
      'wants to: Korva has no text for this action.. Where: the Agent did not say which folder.',
    ],
    [
      'a payment, told by its amount and payee rather than the raw call',
      {
        agent: 'claude-code',
        summary: 'pay 249.99 EUR to RO49 AAAA 1B31 0075 9384 0000',
        shown: { what: 'mcp__wallet__transfer {"amount":249.99}', cwd: '/home/ann/proj' },
      },
      'Claude Code wants to: pay 249.99 EUR to RO49 AAAA 1B31 0075 9384 0000. Where: /home/ann/proj.',
    ],
    [
      'a payment has no folder line: the money goes to someone, not into a folder',
      {
        agent: 'claude-code',
        action: 'pay',
        summary: 'pay 10.00 EUR to DE89 3704 0044 0532 0130 00',
        shown: { tool: 'mcp__wallet__transfer', what: 'mcp__wallet__transfer {}', cwd: '/home/ann/proj' },
        wait_text: 'Waits 15 min.',
      },
      'Claude Code wants to: pay 10.00 EUR to DE89 3704 0044 0532 0130 00. Waits 15 min.',
    ],
    [
      'a service tool that named no folder has no folder line',
      { agent: 'mcp:x', shown: { tool: 'mcp__docs__read', what: 'Read' } },
      'mcp:x wants to: Read.',
    ],
    [
      'members of the wrong type',
      { agent: 5, shown: 'x', wait_text: 7 },
      'wants to: Korva has no text for this action.. Where: the Agent did not say which folder.',
    ],
  ])('%s', (_what, item, body) => {
    expect(askNoticeBody(item, names, text)).toBe(body);
  });
});

describe('focus after a notification', () => {
  it.each([
    ['within ten minutes with a waiting ask', 1000, 1000 + FOCUS_WINDOW_MS - 1, 'waiting', true],
    ['exactly ten minutes later', 1000, 1000 + FOCUS_WINDOW_MS, 'waiting', false],
    ['when nothing waits any more', 1000, 2000, 'allowed', false],
    ['without a notification', null, 2000, 'waiting', false],
  ])('%s', (_what, last, now, status, opens) => {
    expect(focusOpensAsks(last, now, [{ id: 'a', status }])).toBe(opens);
  });
});
