// What the Devices screen reads from the service's phone status and device
// record. The service's replies are read member by member; a member of the
// wrong type counts as missing.
import type { Lookup } from '../../text/dictionary';
import { obj, str } from '../../pieces/reading';

export type PhoneState = 'none' | 'pairing' | 'paired';

export interface PhoneView {
  state: PhoneState;
  svg: string;
  link: string;
  error: string;
  passkey: boolean;
  // A whole number above zero, or null when not set.
  refusedLimit: number | null;
  goneAtRelay: boolean;
}

export interface DeviceView {
  name: string;
  kind: string;
}

export const NO_PHONE: PhoneView = { state: 'none', svg: '', link: '', error: '', passkey: false, refusedLimit: null, goneAtRelay: false };
export const NO_DEVICE: DeviceView = { name: '', kind: 'pc' };

export function readPhone(json: unknown): PhoneView {
  const o = obj(json);
  const state = o.state === 'pairing' || o.state === 'paired' ? o.state : 'none';
  const limit = o.refused_limit;
  return {
    state,
    svg: str(o.svg),
    link: str(o.link),
    error: str(o.error),
    passkey: o.passkey === true,
    refusedLimit: typeof limit === 'number' && Number.isSafeInteger(limit) && limit > 0 ? limit : null,
    goneAtRelay: o.gone_at_relay === true,
  };
}

export function readDevice(json: unknown): DeviceView {
  const o = obj(json);
  return { name: str(o.name), kind: o.kind === 'server' ? 'server' : 'pc' };
}

// The service's words for a phone link that this build does not run.
export const LINK_NOT_RUNNING = 'phone link is not running';

// The text shown when a pairing request was refused: the service's own
// text when it gave one, else the fixed line. A link that does not run is
// said in the person's words: pairing is not available in this version.
export function pairingError(json: unknown, fallback: string, unavailable = fallback): string {
  const error = obj(json).error;
  if (error === LINK_NOT_RUNNING) return unavailable;
  return typeof error === 'string' && error.trim() !== '' ? error : fallback;
}

// What a pairing that the relay did not start says, in words: the address
// Korva tried and what the person can do. The service answers 502 with the
// system's own text when the relay could not be reached or refused, and 504
// when it did not answer in time; that text is not for the person.
export function relayFailure(status: number, json: unknown, relay: string, text: Lookup): string | null {
  if (status !== 502 && status !== 504) return null;
  const error = str(obj(json).error).trim();
  const unreached = status === 504 || /^(connect|resolve|dns|tls|timed out|socket)\b/i.test(error) || error === '';
  return text(unreached ? 'pair.noRelay' : 'pair.relayRefused', { relay });
}

// The same for a phone link's own last error, which the service reports in
// the system's words while it tries the relay again.
export function linkErrorWords(error: string, relay: string, text: Lookup): string {
  if (error === '') return '';
  return /^(connect|resolve|dns|tls|timed out|socket)\b/i.test(error) ? text('pair.noRelay', { relay }) : error;
}

// The QR code as a picture address. The SVG's bytes are carried unchanged
// (UTF-8, then base64); shown through <img>, an SVG cannot run script or
// reach the page, whatever it holds.
export function svgPicture(svg: string): string {
  const bytes = new TextEncoder().encode(svg);
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000) {
    binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  }
  return 'data:image/svg+xml;base64,' + btoa(binary);
}
