// What the set-up section makes of the korva tool's protect results and the
// registry read right after them.
import type { Lookup } from '../../text/dictionary';
import type { FoundAgent, ProtectResult } from '../firstrun/tool';
import { list, obj, str } from './words';

const RESULT_WORDS = ['protected', 'watching', 'already', 'needs-update', 'failed', 'not-yet', 'would-protect'];

// The ids the registry lists as not covered, by either of its ids; a reply
// that cannot be read lists none, so every result shows as reported.
export function notCoveredIds(reply: { status: number; json: unknown } | null): Set<string> {
  const ids = new Set<string>();
  if (reply === null || reply.status !== 200) return ids;
  for (const agent of list(obj(reply.json).agents).map(obj)) {
    if (agent.covered !== false) continue;
    for (const id of [str(agent.id), str(agent.engine_id)]) if (id !== '') ids.add(id);
  }
  return ids;
}

// The status shown for one found agent, or null when protect-all did not
// report on it.
export function shownResult(agent: FoundAgent, results: readonly ProtectResult[], notCovered: ReadonlySet<string>): string | null {
  const result = results.find((r) => r.id === agent.id);
  if (!result) return null;
  if ((result.status === 'protected' || result.status === 'already') && notCovered.has(agent.id)) return 'watching';
  return result.status;
}

export function resultWord(status: string, text: Lookup): string {
  return RESULT_WORDS.includes(status) ? text(`setup.result.${status}`) : status;
}

// Found agents that are neither protected already nor reported protected.
export function unprotectedCount(found: readonly FoundAgent[], results: readonly ProtectResult[]): number {
  return found.filter((agent) => {
    if (agent.protected) return false;
    const status = results.find((r) => r.id === agent.id)?.status;
    return status !== 'protected' && status !== 'already';
  }).length;
}
