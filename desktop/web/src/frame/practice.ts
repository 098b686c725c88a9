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
// that belongs to the practice agent: the agent the service decides the
// practice question for, which no agent's own request can be named. A
// registry row carries the engine's id beside its own (an MCP server named
// "demo" is "mcp:demo" to the engine, and a real agent), so it is known by
// that one.
export function isPractice(item: unknown): boolean {
  const o = objectOrNull(item);
  if (o === null) return false;
  if (typeof o.engine_id === 'string') return o.engine_id === PRACTICE_AGENT;
  return o.id === PRACTICE_AGENT || o.agent === PRACTICE_AGENT;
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

function sevenCounts(value: unknown): number[] | null {
  return Array.isArray(value) && value.length === 7 && value.every((n) => typeof n === 'number' && Number.isFinite(n) && n >= 0)
    ? (value as number[])
    : null;
}

// The week's seven day counts less the practice agent's decisions, which the
// service counts apart on the same days (`practice_week`) however busy the
// week was. A week or practice counts that cannot be read stay as they are.
function weekWithout(overview: JsonObject): { week: unknown; total: unknown } | null {
  const week = sevenCounts(overview.week);
  const less = sevenCounts(overview.practice_week);
  if (week === null || less === null) return null;
  const taken = less.reduce((a, b) => a + b, 0);
  if (taken === 0) return null;
  const shown = week.map((n, i) => Math.max(0, n - less[i]));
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
    const week = weekWithout(overview);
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
