// Fixed action groups and the record-hash rules shared by every screen.

export const OUTWARD_ACTIONS: readonly string[] = ['send', 'share', 'push', 'pay', 'spend', 'trade', 'withdraw', 'delete'];
export const MONEY_ACTIONS: readonly string[] = ['pay', 'spend', 'trade', 'withdraw'];

export function isOutward(action: unknown): boolean {
  return typeof action === 'string' && OUTWARD_ACTIONS.includes(action);
}

export function isMoney(action: unknown): boolean {
  return typeof action === 'string' && MONEY_ACTIONS.includes(action);
}

// Actions whose effect happens at a person or an account, not in a folder:
// the folder the Agent worked in says nothing about them.
const ELSEWHERE: readonly string[] = ['pay', 'spend', 'trade', 'withdraw', 'send', 'share'];

function member(value: unknown, name: string): unknown {
  return typeof value === 'object' && value !== null ? (value as Record<string, unknown>)[name] : undefined;
}

// Whether an ask's folder line applies: for an action on this computer
// always (the Agent may not have said which folder); for a payment or a
// message never; for a service's own tool only when a folder was named.
export function folderApplies(ask: unknown): boolean {
  const action = member(ask, 'action');
  if (typeof action === 'string' && ELSEWHERE.includes(action)) return false;
  const cwd = member(member(ask, 'shown'), 'cwd');
  const tool = member(member(ask, 'shown'), 'tool');
  return (typeof cwd === 'string' && cwd !== '') || !(typeof tool === 'string' && tool.startsWith('mcp__'));
}

// A record hash is exactly 64 hexadecimal digits, either case.
export function isRecordHash(hash: unknown): hash is string {
  return typeof hash === 'string' && /^[0-9A-Fa-f]{64}$/.test(hash);
}

export function shortHash(hash: string): string {
  return `${hash.slice(0, 12)}…`;
}

// The 32 digest bytes of a record hash that passed `isRecordHash`.
export function hashBytes(hash: string): Uint8Array {
  const bytes = new Uint8Array(32);
  for (let i = 0; i < 32; i++) {
    bytes[i] = parseInt(hash.slice(2 * i, 2 * i + 2), 16);
  }
  return bytes;
}
