// The Agents screen's decisions that do not need the page: texts made from
// the service's replies and the rule-set copies its editors send. Every input
// comes from the service and may be missing or of the wrong type.
import type { Lookup } from '../../text/dictionary';
import { list, obj, str, type Obj } from '../../pieces/reading';
import { agentShortName, partlyCovered } from '../../pieces/texts';
export { list, obj, str };
export type { Obj };

// How far Korva covers an agent of the registry.
export function coveredWhat(agent: Obj, text: Lookup): string {
  if (partlyCovered(agent)) return text('setup.partly');
  return text(agent.covered === false ? 'covered.what.watching' : 'covered.what.covered');
}

export function texts(value: unknown): string[] {
  return list(value).filter((v): v is string => typeof v === 'string');
}

// A count as shown: a finite number as it is, anything else as 0.
export function count(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0;
}

export const ACTION_KINDS = ['read', 'write', 'send', 'share', 'delete', 'pay', 'spend', 'push', 'secret', 'trade', 'withdraw'] as const;
export const MODES = ['allow', 'ask', 'never'] as const;
export const DEFAULT_DIALS = ['watch', 'draft', 'do_with_undo', 'autopilot_within_budget'];

export function whatText(action: unknown, text: Lookup): string {
  return text(`what.${str(action)}`);
}

export function modeText(mode: unknown, text: Lookup): string {
  return text(`mode.${str(mode)}`);
}

// ---- The tabs of the Agents screen.

export const AGENT_TABS = ['covered', 'overview', 'may', 'lane', 'spaces'] as const;

export function agentTabs(mayShowSpaces: boolean, text: Lookup): { id: string; label: string }[] {
  return AGENT_TABS.filter((id) => id !== 'spaces' || mayShowSpaces).map((id) => ({ id, label: text(`agents.tab.${id}`) }));
}

// The tab to show: the frame's choice when it is offered, else Overview (a
// Spaces choice stays with the frame but shows Overview while the tab is
// not offered).
export function shownTab(chosen: string, mayShowSpaces: boolean): string {
  const offered = AGENT_TABS.filter((id) => id !== 'spaces' || mayShowSpaces) as readonly string[];
  return offered.includes(chosen) ? chosen : 'overview';
}

// ---- Agents and learning.

export function levelMark(level: unknown): string {
  return level === 'bypass' ? '✕' : '◇';
}

export function levelText(level: unknown, text: Lookup): string {
  const key = `level.${str(level)}`;
  const found = text(key);
  return found === key ? str(level) : found;
}

// "Getting to know it, day n of m" for an agent that has a running watch.
export function learningLine(observations: unknown, agentId: string, text: Lookup): string | null {
  for (const o of list(observations).map(obj)) {
    if (str(o.agent) !== agentId || o.state === 'done') continue;
    if (typeof o.day !== 'number' || !Number.isFinite(o.day)) continue;
    return text('ov.learning', { n: o.day, m: count(o.days) });
  }
  return null;
}

export function learnStateText(state: unknown, text: Lookup): string {
  const key = `learn.state.${str(state)}`;
  const found = text(key);
  return found === key ? str(state) : found;
}

export const MIN_ACTIONS = 20;

export interface ProposalView {
  seen: string;
  // The single sentence shown instead of items, when there is one.
  note: string | null;
  lines: string[];
}

export function proposalView(proposal: unknown, text: Lookup): ProposalView {
  const p = obj(proposal);
  const seen = text('learn.seen', { n: count(p.decisions), a: count(p.asked), s: count(p.stopped) });
  const items = list(p.items).map(obj);
  if (p.enough_evidence !== true) {
    return {
      seen,
      note: text('learn.notEnough', { n: count(p.decisions), d: count(p.days_seen), min: MIN_ACTIONS }),
      lines: [],
    };
  }
  if (items.length === 0) return { seen, note: text('learn.fits'), lines: [] };
  return { seen, note: null, lines: items.map((item) => proposalLine(item, text)) };
}

export function proposalLine(item: unknown, text: Lookup): string {
  const i = obj(item);
  const what = whatText(i.action, text);
  if (i.kind === 'tighten') return text('learn.tighten', { what, c: count(i.would_change) });
  const values = texts(i.values);
  const full = values.length > 0 ? `${what} → ${values.join(', ')}` : what;
  return text('learn.always', { n: count(i.evidence), what: full });
}

// ---- Passes.

export function passErrorText(reply: unknown, text: Lookup): string {
  const code = str(obj(reply).error);
  return ['no_pack', 'bad_sentence', 'no_owner_key'].includes(code) ? text(`pass.err.${code}`) : text('pass.err.other');
}

// Agents that reach the person's accounts run through Korva's connectors
// under an id of this form; a Pass is what lets such an agent act at all.
// Every other agent is judged by the rules alone, Pass or none.
const CONNECTOR_PREFIX = 'mcp:connect-';

// The lines under "Your Passes" when there is no Pass: that a connector
// agent can do nothing without one, said only when there is such an agent,
// and that the other agents need none, so a covered agent that is being
// asked is not described as one that can do nothing.
export function passNoneLines(agents: unknown, text: Lookup): string[] {
  const lines = [text('pass.none')];
  const all = list(agents).map(obj);
  if (all.some((a) => str(a.id).startsWith(CONNECTOR_PREFIX))) lines.push(text('pass.none.connector'));
  const others = all.filter((a) => !str(a.id).startsWith(CONNECTOR_PREFIX)).map((a) => agentShortName(a) || str(a.id));
  const names = [...new Set(others.filter((n) => n !== ''))];
  if (names.length > 0) {
    const who = names.length === 1 ? names[0] : text('pass.and', { list: names.slice(0, -1).join(', '), last: names[names.length - 1] });
    lines.push(text('pass.none.others', { who, n: names.length }));
  }
  return lines;
}

export function dialsOf(report: unknown): string[] {
  const r = obj(report);
  return Array.isArray(r.dials) ? texts(r.dials) : DEFAULT_DIALS;
}

export interface PassCardView {
  summary: string;
  alone: string[];
  asks: string[];
  never: string[];
}

// The English card, falling back to `en` when a card for the page's language
// is missing; the page speaks English, so both are the same member.
export function passCard(cards: unknown, plain: (v: unknown) => string): PassCardView {
  const card = obj(obj(cards).en);
  const column = (value: unknown) => texts(value).map(plain);
  return { summary: plain(card.summary), alone: column(card.does_alone), asks: column(card.asks_first), never: column(card.never) };
}

export function passStatusText(status: unknown, text: Lookup): string {
  const key = `pass.status.${str(status)}`;
  const found = text(key);
  return found === key ? str(status) : found;
}

// ---- Rules.

export function rulesErrorText(reply: unknown, text: Lookup): string {
  const r = obj(reply);
  switch (r.error) {
    case 'widens':
      return text('rules.err.widens', { layer: str(r.layer), what: whatText(r.action, text) });
    case 'invalid':
    case 'duplicate':
    case 'no_key':
      return text(`rules.err.${r.error}`);
    default:
      return text('rules.err.other');
  }
}

export function currentMode(safeStart: unknown, kind: string): 'allow' | 'ask' | 'never' {
  const s = obj(safeStart);
  if (texts(s.allow).includes(kind)) return 'allow';
  if (texts(s.ask).includes(kind)) return 'ask';
  return 'never';
}

export function limitText(rule: unknown, text: Lookup): string {
  const c = obj(obj(rule).conditions);
  const parts: string[] = [];
  if (c.max_amount_per_day !== undefined && c.max_amount_per_day !== null) {
    parts.push(text('custom.upTo', { n: String(c.max_amount_per_day) }));
  }
  if (Array.isArray(c.destinations)) {
    parts.push(text('custom.onlyTo', { list: c.destinations.map((d) => String(d)).join(', ') }));
  }
  return parts.length > 0 ? parts.join(' · ') : text('custom.none');
}

export function exposureReason(reason: unknown, text: Lookup): string {
  const r = str(reason);
  if (r === 'origin_lock_off') return text('exposure.origin_lock_off');
  if (r.startsWith('bypass:')) {
    const digits = r.slice('bypass:'.length);
    const n = /^[0-9]+$/.test(digits) ? Number(digits) : digits;
    return text('exposure.bypass', { n });
  }
  const at = r.indexOf(':');
  if (at > 0) {
    const what = whatText(r.slice(0, at), text);
    return r.slice(at + 1) === 'allow' ? text('exposure.allow', { what }) : text('exposure.ask', { what });
  }
  return r;
}

export function answerSentence(answer: unknown, text: Lookup): string {
  const a = obj(answer);
  const values = texts(a.values);
  let what = whatText(a.action, text);
  if (values.length > 0) what += ` → ${values.join(', ')}`;
  else if (str(a.scope) !== '') what += ` → ${str(a.scope)}`;
  return text('answers.always', { what });
}

function copyRules(rules: unknown): Obj {
  return JSON.parse(JSON.stringify(rules ?? {})) as Obj;
}

// The copy's base layer: the first layer whose kind is "base".
function baseLayer(rules: Obj): Obj | null {
  for (const layer of list(rules.layers)) {
    const l = obj(layer);
    if (l === layer && l.kind === 'base') return l;
  }
  return null;
}

export function baseRules(rules: unknown): Obj[] {
  const base = baseLayer(obj(rules));
  return base ? list(base.rules).map(obj) : [];
}

// Each change below answers a deep copy of the whole rule set with the
// change made, or null when there is no base layer to change.
export function withRuleMode(rules: unknown, id: string, mode: string): Obj | null {
  const copy = copyRules(rules);
  const base = baseLayer(copy);
  if (!base) return null;
  for (const rule of list(base.rules)) {
    const r = obj(rule);
    if (r === rule && r.id === id) r.mode = mode;
  }
  return copy;
}

export function withoutRule(rules: unknown, id: string): Obj | null {
  const copy = copyRules(rules);
  const base = baseLayer(copy);
  if (!base) return null;
  base.rules = list(base.rules).filter((rule) => obj(rule).id !== id);
  return copy;
}

export interface NewRuleFields {
  kind: string;
  mode: string;
  limit: string;
  to: string;
}

export function newRule(fields: NewRuleFields, nowMs: number): Obj {
  const conditions: Obj = {};
  if (fields.limit !== '') {
    const n = Number(fields.limit.trim());
    // Text that is not a number goes as null, and the service refuses it or
    // treats it as no limit; the page does not guess a number.
    conditions.max_amount_per_day = fields.limit.trim() !== '' && Number.isFinite(n) ? n : null;
  }
  if (fields.to.trim() !== '') {
    conditions.destinations = fields.to
      .split(',')
      .map((part) => part.trim())
      .filter((part) => part !== '');
  }
  return {
    id: `custom.${fields.kind}.${nowMs}`,
    action: fields.kind,
    mode: fields.mode,
    on_exceed: 'ask',
    origin: { kind: 'rule' },
    conditions,
  };
}

export function withNewRule(rules: unknown, fields: NewRuleFields, nowMs: number): Obj | null {
  const copy = copyRules(rules);
  const base = baseLayer(copy);
  if (!base) return null;
  base.rules = [...list(base.rules), newRule(fields, nowMs)];
  return copy;
}

// ---- The browser lane.

export function laneErrorText(reply: unknown, text: Lookup): string {
  const code = str(obj(reply).error);
  return code === 'no_browser' || code === 'profile_not_separate' ? text(`lane.err.${code}`) : text('lane.err.other');
}

// ---- Spaces.

export function envName(name: unknown, text: Lookup): string {
  const n = str(name);
  return n === 'dev' || n === 'prod' ? text(`spaces.env.${n}`) : n;
}

function limitShown(value: unknown): string {
  return value === null || value === undefined ? '—' : String(value);
}

export function diffLine(item: unknown, text: Lookup): string {
  const i = obj(item);
  const what = whatText(i.action, text);
  if (i.change === 'added') return text('spaces.added', { what, mode: modeText(i.mode, text) });
  if (i.change === 'changed') {
    const byLimit = (i.from_limit !== null && i.from_limit !== undefined) || (i.to_limit !== null && i.to_limit !== undefined);
    return byLimit
      ? text('spaces.changed', { what, from: limitShown(i.from_limit), to: limitShown(i.to_limit) })
      : text('spaces.changed', { what, from: modeText(i.from, text), to: modeText(i.to, text) });
  }
  return text('spaces.removed', { what });
}
