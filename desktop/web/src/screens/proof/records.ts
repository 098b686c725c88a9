// Numbers and dates of checked day and week records, as the proof screen
// shows them. Every value that is not a finite number counts as 0.
import { clock, dateShort } from '../../pieces/texts';
import { obj } from '../../pieces/reading';

function num(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0;
}

export interface RecordCounts {
  allowed: number;
  asked: number;
  stopped: number;
  yes: number;
  no: number;
  moneyLetThrough: number;
  moneyAsked: number;
  moneyRefused: number;
  stops: number;
  stopTimes: number[];
}

export function recordCounts(payload: unknown): RecordCounts {
  const p = obj(payload);
  const totals = obj(p.totals);
  const answers = obj(p.answers);
  const money = obj(p.money_actions);
  const stops = obj(p.stops);
  const at = Array.isArray(stops.at) ? stops.at : [];
  return {
    allowed: num(totals.allowed),
    asked: num(totals.asked),
    stopped: num(totals.stopped),
    yes: num(answers.yes) + num(answers.always),
    no: num(answers.no),
    moneyLetThrough: num(money.let_through),
    moneyAsked: num(money.asked),
    moneyRefused: num(money.refused),
    stops: num(stops.count),
    stopTimes: at.filter((t): t is number => typeof t === 'number' && Number.isFinite(t)),
  };
}

export interface WeekDay {
  date: string;
  sha256: unknown;
}

const DATE_LABEL = /^\d{4}-\d{2}-\d{2}$/;

// The days of a week record whose date reads as a date label; the others are
// left out everywhere, since no day can be opened or drawn for them.
export function weekDays(payload: unknown): WeekDay[] {
  const days = obj(payload).days;
  if (!Array.isArray(days)) return [];
  return days
    .map(obj)
    .filter((d) => typeof d.date === 'string' && DATE_LABEL.test(d.date))
    .map((d) => ({ date: d.date as string, sha256: d.sha256 }));
}

// A date label read as that day at 12:00 local time, so that no time zone
// moves it to another day. Null when it does not read.
export function labelDate(label: unknown): Date | null {
  if (typeof label !== 'string' || !DATE_LABEL.test(label)) return null;
  const [y, m, d] = label.split('-').map(Number);
  const date = new Date(y, m - 1, d, 12, 0, 0);
  return Number.isNaN(date.getTime()) ? null : date;
}

const LOCALE = 'en-GB';

export function dayTitle(label: unknown): string {
  const date = labelDate(label);
  return date ? date.toLocaleDateString(LOCALE, { weekday: 'short', day: 'numeric', month: 'short' }) : String(label ?? '');
}

export function shortDay(label: unknown): string {
  const date = labelDate(label);
  return date ? date.toLocaleDateString(LOCALE, { day: 'numeric', month: 'short' }) : String(label ?? '');
}

export function stamp(secs: unknown): string {
  const day = dateShort(secs);
  return day === '' ? '' : `${day} ${clock(secs)}`;
}

// Assistant names as records carry them, in the screen's word: every whole
// word "assistant" or "assistants", in any case, becomes "Agent".
const ASSISTANT = /(?<![\p{L}\p{N}_])assistants?(?![\p{L}\p{N}_])/giu;

export function agentWords(name: unknown, agent: string): string {
  return (typeof name === 'string' ? name : '').replace(ASSISTANT, agent);
}

export function groupDigits(n: number): string {
  return n.toLocaleString(LOCALE);
}

// Which week a signed week is, seen from today: a week is signed once it has
// ended, so the latest one is never the week under way. 'last' for the week
// before this one, 'older' for any earlier, null when its Sunday cannot be
// read or has not passed.
export function signedWeekAge(sunday: unknown, now: Date): 'last' | 'older' | null {
  const end = labelDate(sunday);
  if (!end) return null;
  const today = new Date(now.getFullYear(), now.getMonth(), now.getDate());
  const days = Math.round((today.getTime() - new Date(end.getFullYear(), end.getMonth(), end.getDate()).getTime()) / 86_400_000);
  if (days < 1) return null;
  return days <= 7 ? 'last' : 'older';
}
