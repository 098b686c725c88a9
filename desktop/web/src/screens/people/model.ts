// What the People screen reads from the service's second-key status and what
// it sends back. The status is read member by member: a member of the wrong
// type counts as missing, and a missing setting takes the value a first
// working copy has, so nothing unreadable is read as a looser rule.
import { list, obj, str } from '../../pieces/reading';

export type KeyState = 'on' | 'off' | 'broken';

export interface Holder {
  // Given by the service; a holder added on this screen has none until the
  // save's reload brings it.
  id?: string;
  name: string;
  role: string;
}

export interface KeyStatus {
  state: KeyState;
  holders: Holder[];
  payOver: number | null;
  newPayee: boolean;
  publishOrSend: boolean;
  waitMinutes: number;
  stopped: string[];
  // Holder ids whose phone link reports "paired".
  paired: string[];
}

// The values the person edits and saves.
export interface WorkingCopy {
  holders: Holder[];
  payOver: number | null;
  newPayee: boolean;
  publishOrSend: boolean;
  wait: number;
  changed: boolean;
}

export const MAX_HOLDERS = 4;
// The owner and the holders.
export const MAX_PEOPLE = MAX_HOLDERS + 1;
export const FIELD_MAX = 40;
export const WAITS = [15, 30, 60] as const;
export const DEFAULT_PAY_OVER = 50000;

export const FIRST_COPY: WorkingCopy = {
  holders: [],
  payOver: DEFAULT_PAY_OVER,
  newPayee: true,
  publishOrSend: false,
  wait: 30,
  changed: false,
};

export const NO_STATUS: KeyStatus = {
  state: 'off',
  holders: [],
  payOver: FIRST_COPY.payOver,
  newPayee: FIRST_COPY.newPayee,
  publishOrSend: FIRST_COPY.publishOrSend,
  waitMinutes: FIRST_COPY.wait,
  stopped: [],
  paired: [],
};

function isCents(value: unknown): value is number {
  return typeof value === 'number' && Number.isSafeInteger(value) && value >= 0;
}

function own(o: Record<string, unknown>, key: string): unknown {
  return Object.prototype.hasOwnProperty.call(o, key) ? o[key] : undefined;
}

function readHolder(json: unknown): Holder {
  const o = obj(json);
  const id = o.id;
  return typeof id === 'string' && id !== '' ? { id, name: str(o.name), role: str(o.role) } : { name: str(o.name), role: str(o.role) };
}

export function readStatus(json: unknown): KeyStatus {
  const o = obj(json);
  const state: KeyState = o.state === 'on' || o.state === 'broken' ? o.state : 'off';
  const rules = obj(o.rules);
  const payOver = rules.pay_over === null ? null : isCents(rules.pay_over) ? rules.pay_over : FIRST_COPY.payOver;
  const wait = o.wait_minutes;
  const phones = obj(o.phones);
  const holders = list(o.holders).map(readHolder);
  return {
    state,
    holders,
    payOver,
    newPayee: typeof rules.new_payee === 'boolean' ? rules.new_payee : FIRST_COPY.newPayee,
    publishOrSend: typeof rules.publish_or_send === 'boolean' ? rules.publish_or_send : FIRST_COPY.publishOrSend,
    waitMinutes: typeof wait === 'number' && Number.isSafeInteger(wait) && wait > 0 ? wait : FIRST_COPY.wait,
    stopped: list(o.stopped).filter((s): s is string => typeof s === 'string'),
    // Phone states are looked up by the holder ids of the map itself, never
    // through what every object inherits (a holder may be named
    // "constructor").
    paired: Object.keys(phones).filter((id) => obj(own(phones, id)).state === 'paired'),
  };
}

// The working copy after a status was read: taken from the status only
// while the settings are in force, else kept as it is.
export function copyFromStatus(status: KeyStatus, current: WorkingCopy): WorkingCopy {
  if (status.state !== 'on') return current;
  return {
    holders: status.holders.map((h) => ({ ...h })),
    payOver: status.payOver,
    newPayee: status.newPayee,
    publishOrSend: status.publishOrSend,
    wait: status.waitMinutes,
    changed: false,
  };
}

// The body of the save: the given holders with the copy's rules and wait.
export function saveBody(holders: Holder[], copy: WorkingCopy): unknown {
  return {
    holders: holders.map((h) => (h.id !== undefined ? { id: h.id, name: h.name, role: h.role } : { name: h.name, role: h.role })),
    rules: { pay_over_cents: copy.payOver, new_payee: copy.newPayee, publish_or_send: copy.publishOrSend },
    wait_minutes: copy.wait,
  };
}

// The holder a new person's fields make, or null while the name is blank.
export function newHolder(name: string, role: string): Holder | null {
  const trimmed = name.trim();
  return trimmed === '' ? null : { name: trimmed, role: role.trim() };
}

// The amount field's text for a threshold in cents: empty without one.
export function amountText(payOver: number | null): string {
  return payOver === null ? '' : String(payOver / 100);
}

// Whole cents from the amount field's text, never below 0; an empty or
// unreadable field counts as 0. The product is fixed to a few decimals
// before rounding, so 12.345 gives 1235 and not the 1234 of its binary
// form, and an amount too large to hold in whole cents is held at the
// largest that is, so it can never turn into a JSON null (no threshold).
export function amountCents(field: string): number {
  const amount = field.trim() === '' ? 0 : Number(field);
  if (Number.isNaN(amount) || amount <= 0) return 0;
  const cents = Math.round(Number((amount * 100).toFixed(6)));
  return Number.isFinite(cents) && cents <= Number.MAX_SAFE_INTEGER ? cents : Number.MAX_SAFE_INTEGER;
}

// The first letters of the first two words, upper-cased; "?" without a word.
export function initials(name: string): string {
  const words = name.split(/\s+/u).filter((w) => w !== '');
  if (words.length === 0) return '?';
  return words
    .slice(0, 2)
    .map((w) => Array.from(w)[0])
    .join('')
    .toUpperCase();
}

// The text key for a refused save, by the reply's error code.
export function saveErrorKey(json: unknown): string {
  switch (obj(json).error) {
    case 'a_holder_needs_a_name':
      return 'people.err.needsName';
    case 'at_most_four_holders':
      return 'people.err.atMostFour';
    case 'bad_holder_id':
      return 'people.err.badHolderId';
    case 'too_long':
      return obj(json).field === 'role' ? 'people.err.roleTooLong' : 'people.err.nameTooLong';
    case 'cannot_save':
      return 'people.err.cannotSave';
    default:
      return 'people.err.other';
  }
}
