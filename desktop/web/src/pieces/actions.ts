// Fixed action groups and the record-hash rules shared by every screen.

export const OUTWARD_ACTIONS: readonly string[] = ['send', 'share', 'push', 'pay', 'spend', 'trade', 'withdraw', 'delete'];
export const MONEY_ACTIONS: readonly string[] = ['pay', 'spend', 'trade', 'withdraw'];

export function isOutward(action: unknown): boolean {
  return typeof action === 'string' && OUTWARD_ACTIONS.includes(action);
}

export function isMoney(action: unknown): boolean {
  return typeof action === 'string' && MONEY_ACTIONS.includes(action);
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
