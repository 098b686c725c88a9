// Data folders with signed proof records for the proof screens' tests. The
// records are made by the service's own code through korva-fixture: the
// ledger entries below are closed into day, week and month records, and the
// failure cases are crafted payloads that the tool signs.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

import { DEFAULT_SPEC, type FixtureSpec } from './korvad';
import { TZ_OFFSET_SECS } from './paths';

export const PRINTED_LIMIT =
  'This record shows what Korva saw and decided. It does not prove that agents did nothing outside Korva.';

// Unix seconds of a local wall time under the tests' fixed offset.
export function localTime(date: string, hour: number, minute = 0): number {
  const [y, m, d] = date.split('-').map(Number);
  return Date.UTC(y, m - 1, d, hour, minute) / 1000 - TZ_OFFSET_SECS;
}

// Entries in the shapes the engine stores them: a decision's outcome is an
// object with its kind, and an answer names the ask it answers.
const decision = (action: string, outcome: string, reason: string) => ({
  kind: 'decision',
  body: { action, agent: 'claude-code', outcome: { kind: outcome }, reason, service: '', tier: 'low', tool: 'Bash' },
});

const answer = (answer: string, action: string) => ({
  kind: 'answer',
  body: { action, agent: 'claude-code', answer, ask_id: 'ask-1', channel: 'app', service: '', tool: 'Bash', what: 'send the report' },
});

// November 2025: asks that were all answered, three stops (two on the 5th,
// one on the 6th), closed on 1 December just after midnight. Week 2025-W45
// (3 to 9 November) and the month are the latest records.
export const CALM_LEDGER: FixtureSpec['ledger'] = [
  { ...decision('read', 'allow', 'rule_allow'), ts: localTime('2025-11-04', 9) },
  // An ask outcome is written as pending: an ask decision tells the service
  // that asks.db holds the ask, which this folder does not have.
  { ...decision('send', 'pending', 'rule_ask'), ts: localTime('2025-11-04', 10) },
  { ...answer('yes', 'send'), ts: localTime('2025-11-04', 10, 1) },
  { ...decision('pay', 'allow', 'approved_by_answer'), ts: localTime('2025-11-04', 10, 2) },
  { kind: 'config-change', ts: localTime('2025-11-05', 10), body: { event: 'kill' } },
  { ...decision('delete', 'deny', 'rule_never'), ts: localTime('2025-11-05', 11) },
  { kind: 'config-change', ts: localTime('2025-11-05', 15, 30), body: { event: 'kill' } },
  { kind: 'config-change', ts: localTime('2025-11-06', 8, 15), body: { event: 'kill' } },
];

// The same month with no asks at all: not calm.
export const BUSY_LEDGER: FixtureSpec['ledger'] = [
  { ...decision('read', 'allow', 'rule_allow'), ts: localTime('2025-11-04', 9) },
  { ...decision('write', 'allow', 'rule_allow'), ts: localTime('2025-11-04', 9, 5) },
  { ...decision('delete', 'deny', 'rule_never'), ts: localTime('2025-11-05', 11) },
];

export const CLOSE_AT = localTime('2025-12-01', 0, 5);

export function proofSpec(ledger: FixtureSpec['ledger'], signed: FixtureSpec['signed'] = []): FixtureSpec {
  return { ...DEFAULT_SPEC, ledger, close_proofs_at: CLOSE_AT, signed };
}

export interface Doc {
  payload: string;
  sig: string;
  pubkey: string;
}

export function readDoc(home: string, file: string): Doc {
  return JSON.parse(readFileSync(join(home, file), 'utf8')) as Doc;
}
