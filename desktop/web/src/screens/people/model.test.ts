import { describe, expect, it } from 'vitest';

import { text } from '../../text/dictionary';
import {
  amountCents,
  amountText,
  copyFromStatus,
  FIRST_COPY,
  initials,
  newHolder,
  readStatus,
  saveBody,
  saveErrorKey,
  type WorkingCopy,
} from './model';

// The service's reply with settings in force, as the second-key route writes it.
const ON = {
  currency: 'EUR',
  holders: [
    { id: 'maria', name: 'Maria Pop', role: 'sister' },
    { id: 'dan', name: 'Dan', role: '' },
  ],
  phones: {
    dan: { device: false, error: null, passkey: false, state: 'none' },
    maria: { device: true, error: null, passkey: true, state: 'paired' },
  },
  rules: { new_payee: false, pay_over: 125000, publish_or_send: true },
  state: 'on',
  stopped: ['eve'],
  version: 3,
  wait_minutes: 60,
  waiting: 0,
  waiting_asks: [],
};

describe('readStatus', () => {
  it('reads settings in force, the stopped holders and the paired phones', () => {
    expect(readStatus(ON)).toEqual({
      state: 'on',
      holders: [
        { id: 'maria', name: 'Maria Pop', role: 'sister' },
        { id: 'dan', name: 'Dan', role: '' },
      ],
      payOver: 125000,
      newPayee: false,
      publishOrSend: true,
      waitMinutes: 60,
      stopped: ['eve'],
      paired: ['maria'],
    });
    expect(readStatus({ ...ON, rules: { ...ON.rules, pay_over: null } }).payOver).toBeNull();
  });

  it.each([
    [{ state: 'off' }, 'off'],
    [{ state: 'broken', stopped: [] }, 'broken'],
    [{ state: 'ON' }, 'off'],
    [{ state: 'paused' }, 'off'],
    [{ state: 1 }, 'off'],
    [{}, 'off'],
    [null, 'off'],
    [['on'], 'off'],
    ['on', 'off'],
  ])('%j has the state %s', (json, state) => {
    expect(readStatus(json).state).toBe(state);
  });

  it('gives a holder without a text id no id, and a phone in any state but "paired" counts as not connected', () => {
    const status = readStatus({
      state: 'on',
      holders: [{ id: 7, name: 'Ann' }, { id: '', name: 'Bo' }, { name: 'Cy', role: 5 }, 'Dee', { id: 'ed', name: ['Ed'] }],
      phones: { ed: { state: 'PAIRED' }, ann: 'paired', bo: { state: 'pairing' }, cy: { state: ['paired'] } },
    });
    expect(status.holders).toEqual([
      { name: 'Ann', role: '' },
      { name: 'Bo', role: '' },
      { name: 'Cy', role: '' },
      { name: '', role: '' },
      { id: 'ed', name: '', role: '' },
    ]);
    expect(status.paired).toEqual([]);
  });

  it('never reads a phone state from what every object inherits', () => {
    // Holder ids are lower-case words, so "constructor" is a possible one.
    const status = readStatus(JSON.parse('{"state":"on","holders":[{"id":"constructor","name":"C"}],"phones":{}}'));
    expect(status.paired).toEqual([]);
  });

  it('reads wrong-typed settings as the first working copy has them, never as a looser rule', () => {
    const status = readStatus({
      state: 'on',
      holders: 'maria',
      rules: { pay_over: '125000', new_payee: 'false', publish_or_send: 1 },
      wait_minutes: '60',
      stopped: ['eve', 3, null, { name: 'x' }, 'dan'],
      phones: ['maria'],
    });
    expect(status).toMatchObject({
      holders: [],
      payOver: 50000,
      newPayee: true,
      publishOrSend: false,
      waitMinutes: 30,
      stopped: ['eve', 'dan'],
      paired: [],
    });
    for (const payOver of [-1, 1.5, Number.MAX_SAFE_INTEGER + 2, undefined, true]) {
      expect(readStatus({ state: 'on', rules: { pay_over: payOver } }).payOver).toBe(50000);
    }
    for (const wait of [0, -15, 2.5]) {
      expect(readStatus({ state: 'on', wait_minutes: wait }).waitMinutes).toBe(30);
    }
    expect(readStatus({ state: 'on', rules: null }).payOver).toBe(50000);
  });
});

describe('the working copy', () => {
  it('starts at 500 EUR, new payees on, publishing off and 30 minutes, unchanged', () => {
    expect(FIRST_COPY).toEqual({ holders: [], payOver: 50000, newPayee: true, publishOrSend: false, wait: 30, changed: false });
  });

  it('is taken from a status that is on and clears the changed mark', () => {
    const edited: WorkingCopy = { ...FIRST_COPY, wait: 15, changed: true };
    expect(copyFromStatus(readStatus(ON), edited)).toEqual({
      holders: [
        { id: 'maria', name: 'Maria Pop', role: 'sister' },
        { id: 'dan', name: 'Dan', role: '' },
      ],
      payOver: 125000,
      newPayee: false,
      publishOrSend: true,
      wait: 60,
      changed: false,
    });
  });

  it('keeps its values when the status is off or broken', () => {
    const edited: WorkingCopy = { holders: [{ name: 'Ann', role: '' }], payOver: null, newPayee: false, publishOrSend: true, wait: 60, changed: true };
    for (const json of [{ state: 'off' }, { ...ON, state: 'broken' }, { ...ON, state: 'unknown' }]) {
      expect(copyFromStatus(readStatus(json), edited)).toBe(edited);
    }
  });

  it('does not share its holders with the status it came from', () => {
    const status = readStatus(ON);
    const copy = copyFromStatus(status, FIRST_COPY);
    copy.holders[0].name = 'changed';
    expect(status.holders[0].name).toBe('Maria Pop');
  });
});

describe('saveBody', () => {
  it('sends the holders with their ids when they have one, the rules as cents and the wait', () => {
    const copy: WorkingCopy = { ...FIRST_COPY, payOver: 1235, publishOrSend: true, wait: 15 };
    expect(saveBody([{ id: 'maria', name: 'Maria', role: 'sister' }, { name: 'Ann', role: '' }], copy)).toEqual({
      holders: [{ id: 'maria', name: 'Maria', role: 'sister' }, { name: 'Ann', role: '' }],
      rules: { pay_over_cents: 1235, new_payee: true, publish_or_send: true },
      wait_minutes: 15,
    });
  });

  it('sends no threshold as null, which JSON keeps', () => {
    const body = JSON.parse(JSON.stringify(saveBody([], { ...FIRST_COPY, payOver: null }))) as { rules: Record<string, unknown> };
    expect(body.rules).toEqual({ pay_over_cents: null, new_payee: true, publish_or_send: false });
  });
});

describe('newHolder', () => {
  it.each([
    ['  Maria Pop ', ' sister  ', { name: 'Maria Pop', role: 'sister' }],
    ['Dan', '', { name: 'Dan', role: '' }],
    ['', 'sister', null],
    [' \t\n ', '', null],
  ])('%j with the role %j makes %j', (name, role, holder) => {
    expect(newHolder(name, role)).toEqual(holder);
  });
});

describe('the amount field', () => {
  it.each([
    ['12.345', 1235],
    ['500', 50000],
    ['0.1', 10],
    ['1.005', 101],
    ['19.99', 1999],
    ['0', 0],
    ['', 0],
    ['   ', 0],
    ['-5', 0],
    ['-0.004', 0],
    ['abc', 0],
    ['0.004', 0],
    ['0.005', 1],
    ['1e3', 100000],
  ])('%j stores %d cents', (field, cents) => {
    expect(amountCents(field)).toBe(cents);
  });

  it('holds an amount too large for whole cents at the largest whole number, never at no threshold', () => {
    for (const field of ['1e300', '1e400', 'Infinity', '99999999999999999999']) {
      const cents = amountCents(field);
      expect(cents).toBe(Number.MAX_SAFE_INTEGER);
      expect(JSON.stringify({ cents })).not.toContain('null');
    }
  });

  it('shows the cents divided by 100, and nothing without a threshold', () => {
    expect(amountText(50000)).toBe('500');
    expect(amountText(1235)).toBe('12.35');
    expect(amountText(0)).toBe('0');
    expect(amountText(null)).toBe('');
  });
});

describe('initials', () => {
  it.each([
    ['Maria Pop', 'MP'],
    ['maria ana pop', 'MA'],
    ['dan', 'D'],
    ['  ion   vasile ', 'IV'],
    ['élodie ţara', 'ÉŢ'],
    ['😀 Smile', '😀S'],
    ['', '?'],
    ['   ', '?'],
  ])('%j gives %j', (name, shown) => {
    expect(initials(name)).toBe(shown);
  });
});

describe('the text of a refused save', () => {
  it.each([
    [{ error: 'a_holder_needs_a_name' }, 'Each person needs a name.'],
    [{ error: 'at_most_four_holders' }, 'Five people at most hold keys: you and four more.'],
    [{ error: 'bad_holder_id' }, 'Could not save that person. Remove them and add them again.'],
    [{ error: 'cannot_save' }, 'Could not save the settings on this device.'],
    [{ error: 'bad_pay_over' }, 'Could not save.'],
    [{ error: 'no_owner_key' }, 'Could not save.'],
    [{ error: 'cannot_remove' }, 'Could not save.'],
    [{ error: 'constructor' }, 'Could not save.'],
    [{ error: ['cannot_save'] }, 'Could not save.'],
    [{}, 'Could not save.'],
    [null, 'Could not save.'],
    [undefined, 'Could not save.'],
  ])('%j shows "%s"', (json, shown) => {
    expect(text(saveErrorKey(json))).toBe(shown);
  });
});
