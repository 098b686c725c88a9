// The page's own check of a signed proof record. Nothing from a record is
// shown before it passes here: the fingerprint is recomputed, the Ed25519
// signature is verified with the key the document carries, and the payload
// must be a proof record of a known kind and version that carries the
// printed limit. It runs entirely in the web view and sends nothing.
//
// The service checks a record more fully (dates, days, totals, the log
// head); this check only makes sure that what the page shows is signed and
// unchanged. It therefore also takes a `version` written as 1.0, which a
// JSON number in the page cannot tell from 1.
import type { ServicePath } from '../../shell/api-path';
import { serviceCall } from '../../shell/bridge';
import type { Lookup } from '../../text/dictionary';

export const PRINTED_LIMIT =
  'This record shows what Korva saw and decided. It does not prove that agents did nothing outside Korva.';

export type ProofReason = 'bad_shape' | 'bad_signature' | 'not_a_proof_record' | 'limit_missing';
export type ShortKind = 'day' | 'week' | 'month';

export interface ProofCheck {
  ok: boolean;
  reason: ProofReason | null;
  kind: ShortKind | null;
  sha256: string | null;
  signer: string | null;
  payload: Record<string, unknown> | null;
}

const KINDS: Record<string, ShortKind> = {
  'halvion.korva.proof-day': 'day',
  'halvion.korva.proof-week': 'week',
  'halvion.korva.proof-month': 'month',
};

const HEX_128 = /^[0-9A-Fa-f]{128}$/;
const HEX_64 = /^[0-9A-Fa-f]{64}$/;

function failed(reason: ProofReason, sha256: string | null, signer: string | null): ProofCheck {
  return { ok: false, reason, kind: null, sha256, signer, payload: null };
}

function hexBytes(hex: string): Uint8Array<ArrayBuffer> {
  const bytes = new Uint8Array(new ArrayBuffer(hex.length / 2));
  for (let i = 0; i < bytes.length; i += 1) bytes[i] = parseInt(hex.slice(2 * i, 2 * i + 2), 16);
  return bytes;
}

function lowerHex(buffer: ArrayBuffer): string {
  return Array.from(new Uint8Array(buffer), (b) => b.toString(16).padStart(2, '0')).join('');
}

async function signatureHolds(pubkey: string, sig: string, bytes: Uint8Array<ArrayBuffer>): Promise<boolean> {
  try {
    const key = await crypto.subtle.importKey('raw', hexBytes(pubkey), { name: 'Ed25519' }, false, ['verify']);
    return await crypto.subtle.verify({ name: 'Ed25519' }, key, hexBytes(sig), bytes);
  } catch {
    // A web view that cannot import the key or verify at all proves
    // nothing, so the record counts as not matching its signature.
    return false;
  }
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

export async function checkProofRecord(doc: unknown): Promise<ProofCheck> {
  if (!isObject(doc)) return failed('bad_shape', null, null);
  const { payload, sig, pubkey } = doc;
  if (typeof payload !== 'string' || typeof sig !== 'string' || typeof pubkey !== 'string') {
    return failed('bad_shape', null, null);
  }
  if (!HEX_128.test(sig) || !HEX_64.test(pubkey)) return failed('bad_shape', null, null);

  const bytes = new TextEncoder().encode(payload);
  let sha256: string;
  try {
    sha256 = lowerHex(await crypto.subtle.digest('SHA-256', bytes));
  } catch {
    // Without a digest there is no fingerprint to show; the record is
    // treated as one whose signature does not hold.
    return failed('bad_signature', null, pubkey);
  }
  if (!(await signatureHolds(pubkey, sig, bytes))) return failed('bad_signature', sha256, pubkey);

  let record: unknown;
  try {
    record = JSON.parse(payload);
  } catch {
    return failed('not_a_proof_record', sha256, pubkey);
  }
  if (!isObject(record)) return failed('not_a_proof_record', sha256, pubkey);
  const kind = typeof record.kind === 'string' && Object.prototype.hasOwnProperty.call(KINDS, record.kind) ? KINDS[record.kind] : null;
  if (kind === null || record.version !== 1) return failed('not_a_proof_record', sha256, pubkey);
  if (record.limit_en !== PRINTED_LIMIT) return failed('limit_missing', sha256, pubkey);
  return { ok: true, reason: null, kind, sha256, signer: pubkey, payload: record };
}

export interface LoadedRecord {
  v: ProofCheck;
  doc: unknown;
  claim: string;
}

// Loads a record through a proof route and checks it. A refused call, a
// reply without `doc` or a call that fails outright gives none.
export async function loadProofRecord(path: ServicePath): Promise<LoadedRecord | null> {
  try {
    const reply = await serviceCall('GET', path);
    if (reply.status !== 200 || !isObject(reply.json) || !Object.prototype.hasOwnProperty.call(reply.json, 'doc')) return null;
    const doc = reply.json.doc;
    const claim = typeof reply.json.signed_by === 'string' ? reply.json.signed_by : '';
    return { v: await checkProofRecord(doc), doc, claim };
  } catch {
    return null;
  }
}

// The service's claim of who signed, in the person's words.
export function claimWords(claim: string, text: Lookup): string {
  return text(claim === 'this computer' ? 'proof.claim.mine' : 'proof.claim.other');
}
