// The service pause: its choices, the seconds of "Until tonight" and the
// time left that the paused banner counts down.
import { clock, countdown } from '../pieces/texts';
import type { Lookup } from '../text/dictionary';
import type { JsonObject } from './screen';
import { asObject, isSet } from './state';

export type PauseChoice = '1800' | '3600' | 'tonight' | 'open';
export const PAUSE_CHOICES: readonly PauseChoice[] = ['1800', '3600', 'tonight', 'open'];

// Seconds from the local time t to tonight's end of work: 22:00 the same day,
// or from 21:30 on, 06:00 the next day. Never under a minute.
export function tonightSeconds(t: Date): number {
  const target = new Date(t.getTime());
  if (t.getHours() * 60 + t.getMinutes() >= 1290) {
    target.setDate(target.getDate() + 1);
    target.setHours(6, 0, 0, 0);
  } else {
    target.setHours(22, 0, 0, 0);
  }
  return Math.max(60, Math.round((target.getTime() - t.getTime()) / 1000));
}

// The `secs` member of the pause request for a choice, at the local time t.
export function pauseSecs(choice: PauseChoice, t: Date): number | null {
  if (choice === 'open') return null;
  if (choice === 'tonight') return tonightSeconds(t);
  return Number(choice);
}

function finite(value: unknown): number | null {
  return typeof value === 'number' && Number.isFinite(value) ? value : null;
}

// The end of the person's pause of the service: a number, null for an open
// pause, undefined while the service is not paused.
export function pauseEnd(overview: JsonObject | null): number | null | undefined {
  const paused = overview?.korva_paused;
  if (!isSet(paused)) return undefined;
  return finite(asObject(paused)?.until);
}

// Seconds left of a timed pause: its end less the service's clock as it was
// when the overview arrived, less the whole seconds the device has counted
// since then. The service's clock is used so that a device clock set wrong
// does not change the count.
export function pauseLeft(until: number, serviceNow: number, arrivedMs: number, deviceNowMs: number): number {
  const passed = Math.max(0, Math.floor((deviceNowMs - arrivedMs) / 1000));
  return until - (serviceNow + passed);
}

// The line under the banner's sentence.
export function pauseLine(overview: JsonObject | null, arrivedMs: number, deviceNowMs: number, text: Lookup): string {
  const until = pauseEnd(overview);
  if (until === undefined) return '';
  if (until === null) return text('korva.untilResume');
  const serviceNow = finite(overview?.now) ?? Math.floor(arrivedMs / 1000);
  const left = pauseLeft(until, serviceNow, arrivedMs, deviceNowMs);
  return `${text('korva.left', { time: countdown(left) })} · ${clock(until)}`;
}
