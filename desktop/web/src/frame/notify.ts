// Which new asks the person is told about, and what the notification says.
import { folderApplies } from '../pieces/actions';
import type { Lookup } from '../text/dictionary';
import type { JsonObject } from './screen';
import { asObject } from './state';

// Ten minutes: a focus of the window within this time of the last
// notification takes the person to the Asks screen.
export const FOCUS_WINDOW_MS = 600_000;

function askId(ask: JsonObject): string | null {
  if (typeof ask.id === 'string') return ask.id;
  if (typeof ask.id === 'number' && Number.isFinite(ask.id)) return String(ask.id);
  return null;
}

export interface AskNotifier {
  // Given each new asks list, gives the asks to notify now.
  next: (asks: JsonObject[], smallPaused: boolean) => JsonObject[];
}

// The first list is only remembered. After that every id is looked at once
// in the page's life: an ask that is not waiting when first seen, or a small
// one while small questions are paused, is remembered and never notified,
// even if it leaves the list and comes back.
export function askNotifier(): AskNotifier {
  const seen = new Set<string>();
  let first = true;
  return {
    next(asks, smallPaused) {
      const notify: JsonObject[] = [];
      for (const ask of asks) {
        const id = askId(ask);
        if (id === null || seen.has(id)) continue;
        seen.add(id);
        if (first) continue;
        if (ask.status !== 'waiting') continue;
        if (ask.tier === 'low' && smallPaused) continue;
        notify.push(ask);
      }
      first = false;
      return notify;
    },
  };
}

function endsSentence(text: string): boolean {
  return /[.!?]$/.test(text);
}

export function askNoticeBody(ask: JsonObject, names: Record<string, string>, text: Lookup): string {
  const agent = typeof ask.agent === 'string' ? ask.agent : '';
  const named = Object.prototype.hasOwnProperty.call(names, agent) ? names[agent] : '';
  const who = named !== '' ? named : agent;
  const shown = asObject(ask.shown);
  // A payment or a message is told by what goes where (amount, payee,
  // recipient), as the service words it; anything else by its command.
  const summary = typeof ask.summary === 'string' ? ask.summary : '';
  const what =
    summary !== '' ? summary : typeof shown?.what === 'string' && shown.what !== '' ? shown.what : text('asks.noText');
  const cwd = typeof shown?.cwd === 'string' && shown.cwd !== '' ? shown.cwd : null;
  // A payment or a message goes to someone, wherever the Agent worked: the
  // folder line is left out for those.
  let where = !folderApplies(ask) ? '' : cwd === null ? text('asks.whereUnknown') : text('asks.where', { cwd });
  if (where !== '' && !endsSentence(where)) where += '.';
  const wait = typeof ask.wait_text === 'string' ? ask.wait_text : '';
  // A line left out leaves no double space behind.
  return text('notify.ask.full', { who, what, where, wait }).replace(/ {2,}/g, ' ').trim();
}

// Whether a focus of the window should open the Asks screen.
export function focusOpensAsks(lastNotice: number | null, now: number, asks: JsonObject[]): boolean {
  return lastNotice !== null && now - lastNotice < FOCUS_WINDOW_MS && asks.some((ask) => ask.status === 'waiting');
}
