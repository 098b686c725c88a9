// The frame's shared state and what it derives from it: one poll of the
// service, the state summary, the Asks badge, the agent names and the key
// that tells when the agent registry must be fetched again. Everything the
// service sent is read member by member: a member that is missing or of the
// wrong type takes its default.
import { agentName } from '../pieces/texts';
import { apiPath, type ServicePath } from '../shell/api-path';
import type { ServiceResult } from '../shell/bridge';
import type { Lookup } from '../text/dictionary';
import type { JsonObject, SharedState, StateSummary } from './screen';

export type ServiceCall = (method: string, path: ServicePath, body?: unknown) => Promise<ServiceResult>;

export function asObject(value: unknown): JsonObject | null {
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as JsonObject) : null;
}

function objects(value: unknown): JsonObject[] {
  return Array.isArray(value) ? value.flatMap((item) => (asObject(item) ? [item as JsonObject] : [])) : [];
}

// A count the service sent: a whole number that is not negative, else 0.
function count(value: unknown): number {
  return typeof value === 'number' && Number.isSafeInteger(value) && value >= 0 ? value : 0;
}

// Whether a member that is null while a state is off says it is on. Only a
// missing member, null or false say off; anything else, even a value that
// cannot be read further, counts as on, so that a pause is never hidden.
export function isSet(value: unknown): boolean {
  return value !== undefined && value !== null && value !== false;
}

export const INITIAL_STATE: SharedState = { overview: null, asks: [], activity: [], up: 'checking', registry: null, readAt: null };

export const POLL_PATHS = [apiPath.overview, apiPath.asks, `${apiPath.activity}?limit=60`] as const;

export interface PollData {
  overview: JsonObject;
  asks: JsonObject[];
  activity: JsonObject[];
}

// One poll: the three reads at once. Null when any of them fails or the
// overview cannot be taken as the service's answer; the caller then keeps
// its earlier data. The statuses of the asks and the activity are not read:
// an error reply lacks the member and gives an empty list.
export async function pollOnce(call: ServiceCall): Promise<PollData | null> {
  try {
    const [overview, asks, activity] = await Promise.all(POLL_PATHS.map((path) => call('GET', path)));
    const body = asObject(overview.json);
    // An overview that is not an object cannot be read with certainty, so it
    // counts as no answer rather than as an overview without members. While
    // no rule set is trusted the service answers a fixed stand-in overview:
    // nothing is allowed then, so the page must not look calm.
    if (overview.status !== 200 || body === null || body.rules_not_verified === true) return null;
    return {
      overview: body,
      asks: objects(asObject(asks.json)?.asks),
      activity: objects(asObject(activity.json)?.items),
    };
  } catch {
    return null;
  }
}

export function applyPoll(state: SharedState, data: PollData | null, nowMs: number = Date.now()): SharedState {
  if (data === null) return { ...state, up: 'down' };
  return { ...state, overview: data.overview, asks: data.asks, activity: data.activity, up: 'ok', readAt: nowMs };
}

// What the screens say while the service's data is not current, or null
// when it is: nothing read yet means the counts and lists are unknown, never
// zero or empty; data read before the service went away keeps its time.
export function notCurrentWords(state: SharedState, text: Lookup): string | null {
  if (state.up === 'ok') return null;
  const at = state.readAt ?? null;
  if (at === null) return text(state.up === 'down' ? 'unknown.down' : 'unknown.checking');
  const date = new Date(at);
  const time = `${String(date.getHours()).padStart(2, '0')}:${String(date.getMinutes()).padStart(2, '0')}`;
  return text('unknown.asOf', { time });
}

// True when nothing has been read from the service since the window opened
// and it does not answer now: no count or list can be shown.
export function nothingRead(state: SharedState): boolean {
  return state.up !== 'ok' && (state.readAt ?? null) === null;
}

const OPEN = new Set(['waiting', 'held', 'parked_for_brief']);

export function isOpenAsk(ask: JsonObject): boolean {
  return typeof ask.status === 'string' && OPEN.has(ask.status);
}

// An ask waiting only for a second holder's key: the person's own key is in.
export function isSecondAsk(ask: JsonObject): boolean {
  return isOpenAsk(ask) && asObject(ask.second_key)?.first_key_in === true;
}

export function summarize(overview: JsonObject | null, asks: JsonObject[]): StateSummary {
  if (overview === null) return { mode: 'calm', smallPaused: false, mine: 0, second: 0, korvaPaused: false };
  // A stop outranks everything: nothing else of the overview is looked at.
  if (overview.killed === true) return { mode: 'stopped', smallPaused: false, mine: 0, second: 0, korvaPaused: false };
  const korvaPaused = isSet(overview.korva_paused);
  const waiting = count(asObject(overview.today)?.waiting);
  const second = asks.filter(isSecondAsk).length;
  const mine = Math.max(0, waiting - second);
  return {
    mode: mine > 0 ? 'asking' : 'calm',
    smallPaused: isSet(overview.paused_until),
    mine,
    second,
    korvaPaused,
  };
}

// The number on the Asks button: mine, or before any asks list has come the
// overview's count of waiting asks. Nothing is shown for 0.
export function badgeCount(overview: JsonObject | null, summary: StateSummary, asksArrived: boolean): number {
  if (asksArrived) return summary.mine;
  return count(asObject(overview?.today)?.waiting);
}

export function overviewAgents(overview: JsonObject | null): JsonObject[] {
  return objects(overview?.agents);
}

export function agentNames(overview: JsonObject | null): Record<string, string> {
  const names: Record<string, string> = {};
  for (const agent of overviewAgents(overview)) {
    if (typeof agent.id === 'string') names[agent.id] = agentName(agent);
  }
  return names;
}

// Changes exactly when an agent comes or goes or its watching flag changes.
export function registryKey(overview: JsonObject | null): string {
  return JSON.stringify(overviewAgents(overview).map((agent) => [agent.id ?? null, agent.watching === true]));
}

// The state text of the chip and the hold control: the first that applies.
export function stateKey(summary: StateSummary): string {
  if (summary.mode === 'stopped') return 'state.stopped';
  if (summary.mode === 'asking') return 'state.asking';
  if (summary.korvaPaused) return 'korva.paused';
  if (summary.second > 0) return 'state.second';
  return 'state.calm';
}

export function mayShowSpaces(overview: JsonObject | null): boolean {
  return count(overview?.spaces) > 1;
}
