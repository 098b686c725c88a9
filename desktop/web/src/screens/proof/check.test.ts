// The page's record check on records that the service's own code signed at
// test time (through korva-fixture), and on tampered copies of them.
import { createHash } from 'node:crypto';
import { rmSync } from 'node:fs';
import { join } from 'node:path';

import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import { makeTempDir, prepareHome } from '../../../tests/support/korvad';
import { CALM_LEDGER, type Doc, PRINTED_LIMIT, proofSpec, readDoc } from '../../../tests/support/proof-fixture';
import { text } from '../../text/dictionary';

// The fixture tool is a sanitizer build; on a busy machine one run takes
// several seconds.
const FIXTURE_TIMEOUT = 60_000;
import { checkProofRecord } from './check';
import { resultMarkup } from './verify';

const sha = (s: string) => createHash('sha256').update(s, 'utf8').digest('hex');

let home = '';
let day: Doc;
let week: Doc;
let month: Doc;
let other: Doc;
let rules: Doc;
let version2: Doc;
let offByOne: Doc;

beforeAll(() => {
  const root = makeTempDir('korva-check-');
  home = join(root, 'home');
  prepareHome(
    home,
    proofSpec(CALM_LEDGER, [
      { file: 'crafted/v2.json', payload: { kind: 'halvion.korva.proof-day', version: 2, limit_en: PRINTED_LIMIT, date: '2025-11-04' } },
      {
        file: 'crafted/limit.json',
        payload: { kind: 'halvion.korva.proof-day', version: 1, limit_en: PRINTED_LIMIT.slice(0, -1) + '!', date: '2025-11-04' },
      },
      {
        file: 'crafted/other.json',
        key_byte: 7,
        payload: { kind: 'halvion.korva.proof-month', version: 1, limit_en: PRINTED_LIMIT, month: '2025-11' },
      },
    ]),
  );
  day = readDoc(home, 'proof/day-2025-11-04.json');
  week = readDoc(home, 'proof/week-2025-W45.json');
  month = readDoc(home, 'proof/month-2025-11.json');
  other = readDoc(home, 'crafted/other.json');
  rules = readDoc(home, 'rules.signed.json');
  version2 = readDoc(home, 'crafted/v2.json');
  offByOne = readDoc(home, 'crafted/limit.json');
}, FIXTURE_TIMEOUT);

afterAll(() => {
  if (home !== '') rmSync(join(home, '..'), { recursive: true, force: true });
});

describe('checkProofRecord on records the service signed', () => {
  it.each([
    ['day', () => day],
    ['week', () => week],
    ['month', () => month],
  ])('a %s record is intact, with its fields in order', async (kind, doc) => {
    const d = doc();
    const v = await checkProofRecord(d);
    expect(Object.keys(v)).toEqual(['ok', 'reason', 'kind', 'sha256', 'signer', 'payload']);
    expect(v).toEqual({ ok: true, reason: null, kind, sha256: sha(d.payload), signer: d.pubkey, payload: JSON.parse(d.payload) });
  });

  it('upper-case hex passes, and the signer is kept as given', async () => {
    const v = await checkProofRecord({ ...week, sig: week.sig.toUpperCase(), pubkey: week.pubkey.toUpperCase() });
    expect(v.ok).toBe(true);
    expect(v.signer).toBe(week.pubkey.toUpperCase());
  });

  it('checks with the key the record carries, whoever holds it', async () => {
    const v = await checkProofRecord(other);
    expect(v).toMatchObject({ ok: true, kind: 'month', signer: other.pubkey });
    expect(other.pubkey).not.toBe(month.pubkey);
  });

  it('a record that does not parse as a document gives bad_shape, without fingerprint or signer', async () => {
    const cases: unknown[] = [
      { ...day, sig: day.sig.slice(0, 127) },
      { ...day, sig: day.sig + 'a' },
      { ...day, pubkey: 'g' + day.pubkey.slice(1) },
      { ...day, sig: ' ' + day.sig.slice(1) },
      { ...day, payload: JSON.parse(day.payload) },
      { sig: day.sig, pubkey: day.pubkey },
      [day.payload, day.sig, day.pubkey],
      null,
      [],
      'text',
    ];
    for (const doc of cases) {
      expect(await checkProofRecord(doc)).toEqual({ ok: false, reason: 'bad_shape', kind: null, sha256: null, signer: null, payload: null });
    }
  });

  it('one changed payload character gives bad_signature with the changed fingerprint', async () => {
    const changed = day.payload.replace('"yes":1', '"yes":2');
    expect(changed).not.toBe(day.payload);
    const v = await checkProofRecord({ ...day, payload: changed });
    expect(v).toEqual({ ok: false, reason: 'bad_signature', kind: null, sha256: sha(changed), signer: day.pubkey, payload: null });
  });

  it('a signature of another record, or under another key, gives bad_signature', async () => {
    expect((await checkProofRecord({ ...day, sig: week.sig })).reason).toBe('bad_signature');
    expect((await checkProofRecord({ ...day, pubkey: other.pubkey })).reason).toBe('bad_signature');
    // Not a point on the curve: the key cannot be imported at all.
    expect((await checkProofRecord({ ...day, pubkey: 'f'.repeat(64) })).reason).toBe('bad_signature');
  });

  it.each([
    ['a signed rules document', () => rules, 'not_a_proof_record'],
    ['a proof record of version 2', () => version2, 'not_a_proof_record'],
    ['a limit off by one character', () => offByOne, 'limit_missing'],
  ])('%s is refused after the signature holds', async (_name, doc, reason) => {
    const d = doc();
    expect(await checkProofRecord(d)).toEqual({ ok: false, reason, kind: null, sha256: sha(d.payload), signer: d.pubkey, payload: null });
  });
});

describe('the verify view result', () => {
  it.each([
    ['text that is not JSON', '{'],
    ['JSON that is not a record', 'null'],
    ['an empty list', '[]'],
  ])('%s reads "This is not a Korva record." without a picture', async (_name, source) => {
    let html: string;
    try {
      html = resultMarkup({ notJson: false, check: await checkProofRecord(JSON.parse(source)) }, text);
    } catch {
      html = resultMarkup({ notJson: true }, text);
    }
    expect(html).toContain('This is not a Korva record.');
    expect(html).not.toContain('<canvas');
  });

  it('an intact month names its kind and shows the valid picture and the limit', async () => {
    const v = await checkProofRecord(month);
    const html = resultMarkup({ notJson: false, check: v }, text);
    expect(html).toContain('This month record is intact.');
    expect(html).toContain(`data-qz-lp="${v.sha256}"`);
    expect(html).toContain('data-size="160"');
    expect(html).toContain('data-status="valid"');
    expect(html).toContain(`signed by key ${month.pubkey.slice(0, 12)}… · checked on this device`);
    expect(html).toContain('What this does not prove');
  });

  it.each([
    ['bad_signature', 'This record was changed after it was signed.'],
    ['not_a_proof_record', 'This is signed, but it is not a Korva proof record.'],
    ['limit_missing', 'This record does not carry the printed limit, so it is not accepted.'],
  ])('%s shows its title, the warning and the invalid picture', async (reason, title) => {
    const check = { ok: false, reason, kind: null, sha256: sha('x'), signer: day.pubkey, payload: null } as const;
    const html = resultMarkup({ notJson: false, check: { ...check, reason: reason as 'bad_signature' } }, text);
    expect(html).toContain(title);
    expect(html).toContain('Do not trust its numbers. Check the original on the device that made it.');
    expect(html).toContain('data-status="invalid"');
    expect(html).not.toContain('What this does not prove');
  });
});

describe('korva-fixture crafted records', () => {
  it.each(['../outside.json', '/tmp/outside.json', 'proof/../../outside.json', 'proof/./x.json', ''])(
    'refuses to write %j, which is not a plain path inside the folder',
    (file) => {
      const dir = join(makeTempDir('korva-craft-'), 'home');
      try {
        expect(() => prepareHome(dir, proofSpec([], [{ file, payload: {} }]))).toThrow(/not a path inside HOME/);
      } finally {
        rmSync(join(dir, '..'), { recursive: true, force: true });
      }
    },
    FIXTURE_TIMEOUT,
  );
});
