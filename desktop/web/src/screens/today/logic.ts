// What the Today screen works out from the overview and the agent registry.
// Every member may be missing or of the wrong type; a count that cannot be
// read is 0 and a week that cannot be read is seven empty days.
import type { FrameState } from '../../frame/words';
import type { Lookup } from '../../text/dictionary';
import { coverCounts, partlyCovered, type AgentRow } from '../../pieces/texts';
import { obj } from '../../pieces/reading';
export { obj };

function count(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) && value >= 0 ? value : 0;
}

export interface WeekChart {
  counts: number[];
  // Bar heights in percent.
  heights: number[];
  total: number;
}

function readWeek(week: unknown): number[] {
  if (!Array.isArray(week) || week.length !== 7) return [0, 0, 0, 0, 0, 0, 0];
  if (!week.every((n) => typeof n === 'number' && Number.isFinite(n) && n >= 0)) return [0, 0, 0, 0, 0, 0, 0];
  return week as number[];
}

export function weekChart(overview: unknown): WeekChart {
  const o = obj(overview);
  const counts = readWeek(o.week);
  const max = Math.max(1, ...counts);
  const heights = counts.map((c) => (c === 0 ? 5 : Math.max(8, Math.round((100 * c) / max))));
  const given = o.week_total;
  const total = typeof given === 'number' && Number.isFinite(given) && given >= 0 ? given : counts.reduce((a, b) => a + b, 0);
  return { counts, heights, total };
}

export function weekLabel(chart: WeekChart, text: Lookup): string {
  return text('today.week', { n: chart.total });
}

export interface TodayCounts {
  allowed: number;
  asked: number;
  stopped: number;
  waiting: number;
}

export function todayCounts(overview: unknown): TodayCounts {
  const t = obj(obj(overview).today);
  return { allowed: count(t.allowed), asked: count(t.asked), stopped: count(t.stopped), waiting: count(t.waiting) };
}

export type HeroMode = 'down' | 'stopped' | 'asking' | 'second' | 'paused' | 'calm';

// The frame's one state, so that the headline says what the chip says; the
// stopping flag of a hold that completed makes the screen stopped at once,
// before the next poll. A service that does not answer outranks both: its
// stop cannot be known.
export function heroMode(frame: FrameState, stopping: boolean): HeroMode {
  if (frame === 'down') return 'down';
  if (stopping || frame === 'stopped') return 'stopped';
  if (frame === 'asking') return 'asking';
  if (frame === 'second') return 'second';
  return frame === 'paused' ? 'paused' : 'calm';
}

export function heroTitle(mode: HeroMode, text: Lookup): { lead: string; last: string } {
  const words = text(`today.title.${mode}`).split(' ');
  const last = words.pop() ?? '';
  return { lead: words.length > 0 ? `${words.join(' ')} ` : '', last };
}

// `waiting` is the frame's one count of the asks waiting for the person,
// the number the Asks badge shows.
export function heroSentence(mode: HeroMode, waiting: number, calm: string, text: Lookup): string {
  if (mode === 'down') return text('today.say.down');
  if (mode === 'stopped') return text('today.say.stopped');
  if (mode === 'asking') return text('today.say.asking', { n: waiting });
  if (mode === 'paused') return text('today.say.paused');
  return calm;
}

const WEEKDAYS = ['Sunday', 'Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday'];

export function weekday(secs: number): string {
  const date = new Date(secs * 1000);
  return Number.isNaN(date.getTime()) ? '' : WEEKDAYS[date.getDay()];
}

// The service's clock, or the device's when the overview has none.
export function nowOf(overview: unknown, deviceMs: number): number {
  const now = obj(overview).now;
  return typeof now === 'number' && Number.isFinite(now) ? now : Math.floor(deviceMs / 1000);
}

export { coverCounts };

export function rowActivity(row: AgentRow, text: Lookup): string {
  if (row.legacy === true) return text('today.row.legacy');
  const askedCount = count(row.asked);
  const a = count(row.allowed) + askedCount + count(row.stopped);
  if (a === 0) return text('today.row.nothing');
  const base = text('today.row.actions', { n: a });
  if (askedCount === 0) return base;
  const asked =
    askedCount === 1 ? text('today.row.askedOnce') : askedCount === 2 ? text('today.row.askedTwice') : text('today.row.askedTimes', { k: askedCount });
  return `${base} · ${asked}`;
}

// The line under an agent's name: partly covered, in Watching, or what it
// did today.
export function rowLine(row: AgentRow, text: Lookup): string {
  if (partlyCovered(row)) return text('setup.partly');
  return row.watching ? text('today.row.watching') : rowActivity(row, text);
}

export function levelWords(level: string, text: Lookup): string {
  return text(level === 'bypass' ? 'today.level.bypass' : 'today.level.watched');
}

// The end of the pause of small questions, when one is set.
export function pausedUntil(overview: unknown): number | null {
  const until = obj(overview).paused_until;
  return typeof until === 'number' && Number.isFinite(until) ? until : null;
}

// A kill counts as done only when the service says so in its own words.
export function killTaken(reply: { status: number; json: unknown }): boolean {
  return reply.status === 200 && obj(reply.json).killed === true;
}
