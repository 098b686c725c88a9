// The practice question of the first run comes from the service's practice
// agent. Its agent and entries stay in the service's records, but the page's
// lists, counts and log leave them out: they describe nothing the person's
// real Agents did.
import type { JsonObject, SharedState } from './screen';

export const PRACTICE_AGENT = 'demo';

function objectOrNull(value: unknown): JsonObject | null {
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as JsonObject) : null;
}

// An agent record of the overview or the registry, or an activity entry,
// that belongs to the practice agent.
export function isPractice(item: unknown): boolean {
  const o = objectOrNull(item);
  if (o === null) return false;
  return o.id === PRACTICE_AGENT || o.engine_id === PRACTICE_AGENT || o.agent === PRACTICE_AGENT;
}

function count(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) && value >= 0 ? value : 0;
}

function withoutPracticeList(value: unknown): unknown {
  return Array.isArray(value) ? value.filter((item) => !isPractice(item)) : value;
}

// Today's counts less what the practice agent did today.
function todayWithout(today: unknown, practice: JsonObject[]): unknown {
  const t = objectOrNull(today);
  if (t === null || practice.length === 0) return today;
  const out: JsonObject = { ...t };
  for (const key of ['allowed', 'asked', 'stopped', 'waiting']) {
    if (typeof t[key] !== 'number') continue;
    const less = practice.reduce((sum, agent) => sum + count(agent[key]), 0);
    out[key] = Math.max(0, count(t[key]) - less);
  }
  return out;
}

const DAY_MS = 86_400_000;

// The local day a moment falls on, counted from 1970-01-01, in the page's
// zone (the service is told the same zone and counts its days in it).
function localDay(ms: number): number {
  return Math.floor((ms - new Date(ms).getTimezoneOffset() * 60_000) / DAY_MS);
}

// The week's seven day counts less the practice agent's decisions among the
// entries of the log the page holds. The service counts every decision of
// the day in the week; the practice question makes one decision each time
// it is sent, and only the log says on which day.
function weekWithout(overview: JsonObject, activity: JsonObject[]): { week: unknown; total: unknown } | null {
  const week = overview.week;
  if (!Array.isArray(week) || week.length !== 7 || !week.every((n) => typeof n === 'number' && Number.isFinite(n))) return null;
  const now = typeof overview.now === 'number' && Number.isFinite(overview.now) ? overview.now * 1000 : Date.now();
  const today = localDay(now);
  const less = [0, 0, 0, 0, 0, 0, 0];
  for (const entry of activity) {
    if (entry.kind !== 'decision' || !isPractice(entry)) continue;
    if (typeof entry.ts !== 'number' || !Number.isFinite(entry.ts)) continue;
    const index = 6 - (today - localDay(entry.ts * 1000));
    if (index >= 0 && index < 7) less[index] += 1;
  }
  const taken = less.reduce((a, b) => a + b, 0);
  if (taken === 0) return null;
  const shown = (week as number[]).map((n, i) => Math.max(0, n - less[i]));
  const given = overview.week_total;
  const total = typeof given === 'number' && Number.isFinite(given) ? Math.max(0, given - taken) : given;
  return { week: shown, total };
}

// The shared state as the screens see it by default. Nothing is changed in
// place: the frame keeps what the service sent.
export function withoutPractice(state: SharedState): SharedState {
  const overview = state.overview;
  let shownOverview = overview;
  if (overview !== null) {
    const agents = Array.isArray(overview.agents) ? overview.agents : [];
    const practice = agents.filter(isPractice).flatMap((a) => (objectOrNull(a) ? [a as JsonObject] : []));
    shownOverview = { ...overview, agents: withoutPracticeList(overview.agents), today: todayWithout(overview.today, practice) };
    const week = weekWithout(overview, state.activity);
    if (week !== null) {
      shownOverview.week = week.week;
      if (overview.week_total !== undefined) shownOverview.week_total = week.total;
    }
    if (overview.agents === undefined) delete shownOverview.agents;
    if (overview.today === undefined) delete shownOverview.today;
  }
  const registry = state.registry;
  const shownRegistry =
    registry === null ? null : { ...registry, agents: withoutPracticeList(registry.agents), legacy: withoutPracticeList(registry.legacy) };
  if (shownRegistry !== null) {
    if (registry?.agents === undefined) delete shownRegistry.agents;
    if (registry?.legacy === undefined) delete shownRegistry.legacy;
  }
  return {
    ...state,
    overview: shownOverview,
    registry: shownRegistry,
    activity: state.activity.filter((entry) => !isPractice(entry)),
  };
}
