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

// The shared state as the screens see it by default. Nothing is changed in
// place: the frame keeps what the service sent.
export function withoutPractice(state: SharedState): SharedState {
  const overview = state.overview;
  let shownOverview = overview;
  if (overview !== null) {
    const agents = Array.isArray(overview.agents) ? overview.agents : [];
    const practice = agents.filter(isPractice).flatMap((a) => (objectOrNull(a) ? [a as JsonObject] : []));
    shownOverview = { ...overview, agents: withoutPracticeList(overview.agents), today: todayWithout(overview.today, practice) };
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
