// What the Asks screen works out from the frame's asks list. Every member of
// an ask may be missing or of the wrong type: a list that cannot be read
// counts as empty, a flag counts as set only when it is exactly true, and a
// text that cannot be read falls back to the screen's own words.
import type { Lookup } from '../../text/dictionary';
import { isMoney } from '../../pieces/actions';
import { actionWords, agentShortName, suggestion, valueWarning, visibleControls } from '../../pieces/texts';
import { list, obj, str, type Obj } from '../../pieces/reading';
export { list, obj, str };
export type { Obj };

const OPEN = ['waiting', 'held', 'parked_for_brief'];

export function isOpen(ask: unknown): boolean {
  return OPEN.includes(str(obj(ask).status));
}

// The person's key is in only when the service says so in exactly that form.
export function firstKeyIn(ask: unknown): boolean {
  return obj(obj(ask).second_key).first_key_in === true;
}

// A second_key member of any kind other than null counts as present, so an
// ask whose two-person rule cannot be read is never offered "Always".
export function hasSecondKey(ask: unknown): boolean {
  const a = obj(ask);
  return a.second_key !== undefined && a.second_key !== null;
}

export interface AskGroups {
  open: Obj[];
  mine: Obj[];
  second: Obj[];
}

// Keeps the service's order; nothing is sorted on this side.
export function groupAsks(asks: unknown): AskGroups {
  const open = list(asks)
    .filter((a) => a !== null && typeof a === 'object' && !Array.isArray(a) && isOpen(a))
    .map((a) => a as Obj);
  return { open, mine: open.filter((a) => !firstKeyIn(a)), second: open.filter((a) => firstKeyIn(a)) };
}

export function askId(ask: unknown): string {
  return str(obj(ask).id);
}

export function selectAsk(groups: AskGroups, chosen: string | null): Obj | null {
  if (chosen !== null) {
    const found = groups.open.find((a) => askId(a) === chosen);
    if (found) return found;
  }
  return groups.mine[0] ?? groups.open[0] ?? null;
}

// The agent as Today and the other screens name it ("Claude Code"), not in
// its long form ("Your coding helper (Claude Code)").
export function whoOf(ask: unknown, names: Record<string, string>): string {
  const agent = str(obj(ask).agent);
  const name = Object.prototype.hasOwnProperty.call(names, agent) ? names[agent] : undefined;
  if (typeof name !== 'string' || name === '') return agent;
  const short = agentShortName({ name_en: name });
  return short !== '' ? short : name;
}

// Values come from what the agent proposed; invisible and direction-changing
// characters are shown, never applied.
export function askValues(ask: unknown): string[] {
  return list(obj(ask).values)
    .map((v) => {
      const value = obj(v).value;
      if (typeof value === 'number' && Number.isFinite(value)) return String(value);
      return str(value);
    })
    .filter((v) => v !== '')
    .map(visibleControls);
}

// What goes where, in the service's words: the amount, currency and payee
// of a payment, the recipients and subject of a message; empty otherwise.
export function askSummary(ask: unknown): string {
  return visibleControls(str(obj(ask).summary));
}

// The ask's title: what goes where when the service words it, else the
// kind of action.
export function askTitle(ask: unknown, text: Lookup): string {
  const summary = askSummary(ask);
  return summary !== '' ? summary : actionWords(ask, text);
}

export function detailTitle(ask: unknown, text: Lookup): string {
  // The words already name the amount and where it goes.
  const summary = askSummary(ask);
  if (summary !== '') return summary;
  const values = askValues(ask);
  const title = actionWords(ask, text);
  return values.length > 0 ? `${title} → ${values.join(', ')}` : title;
}

// True when the shown text is the tool's name followed by its raw input, a
// form for the curious that is kept behind "More".
export function isRawCall(ask: unknown): boolean {
  const shown = obj(obj(ask).shown);
  const tool = str(shown.tool);
  const what = str(shown.what);
  return tool !== '' && !SHELL_TOOLS.has(tool) && (what.startsWith(`${tool} {`) || what.startsWith(`${tool} [`));
}

const SHORT_CHARS = 48;

function cut(text: string, chars: number): string {
  const points = Array.from(text);
  return points.length > chars ? `${points.slice(0, chars - 1).join('')}…` : text;
}

// A short form of what the ask is about, so that asks of one kind can be
// told apart in the list: the start of a command line, the name of a file,
// the tool of a call whose input is raw. Empty when the title says it all.
export function shortTarget(ask: unknown): string {
  if (askSummary(ask) !== '') return '';
  const shown = obj(obj(ask).shown);
  const tool = str(shown.tool);
  const what = shownWhat(ask);
  if (what === '') return '';
  if (SHELL_TOOLS.has(tool)) return cut(what, SHORT_CHARS);
  if (isRawCall(ask)) return cut(tool.replace(/^mcp__/, '').replace(/__/g, ' · '), SHORT_CHARS);
  const target = tool !== '' && what.startsWith(`${tool} `) ? what.slice(tool.length + 1) : what;
  const parts = target.split(/[\\/]/).filter((p) => p !== '');
  const name = parts.length > 0 && /^[\\/~]|^[A-Za-z]:/.test(target) ? parts[parts.length - 1] : target;
  return cut(name, SHORT_CHARS);
}

// Twins, the same call asked again, are one entry with a count.
export interface ListEntry {
  ask: Obj;
  count: number;
  // Every id the entry stands for, the shown ask first.
  ids: string[];
}

function twinKey(ask: Obj): string {
  const shown = obj(ask.shown);
  return JSON.stringify([
    str(ask.agent),
    str(ask.action),
    str(ask.service),
    str(ask.scope),
    str(ask.summary),
    str(shown.tool),
    str(shown.what),
    str(shown.cwd),
    str(obj(ask.second_key).rule),
    firstKeyIn(ask),
  ]);
}

export function listEntries(asks: Obj[]): ListEntry[] {
  const entries: ListEntry[] = [];
  const byKey = new Map<string, ListEntry>();
  for (const ask of asks) {
    const key = twinKey(ask);
    const entry = byKey.get(key);
    if (entry !== undefined && str(obj(ask.shown).what) !== '') {
      entry.count += 1;
      entry.ids.push(askId(ask));
      continue;
    }
    const fresh = { ask, count: 1, ids: [askId(ask)] };
    byKey.set(key, fresh);
    entries.push(fresh);
  }
  return entries;
}

export function offersAlways(ask: unknown): boolean {
  return !isMoney(obj(ask).action) && !valueWarning(ask) && !hasSecondKey(ask);
}

export type Primary = 'allow' | 'no' | 'none';

export function primaryButton(ask: unknown): Primary {
  if (firstKeyIn(ask)) return 'none';
  return suggestion(ask) === 'yes' ? 'allow' : 'no';
}

export function holderNames(ask: unknown): string {
  return list(obj(obj(ask).second_key).holders)
    .map((h) => str(obj(h).name))
    .filter((n) => n !== '')
    .map(visibleControls)
    .join(' / ');
}

const RULES = ['pay_over', 'new_payee', 'publish_or_send'];

// The rule line of a two-key ask, or null for a rule this screen has no words for.
export function ruleLine(ask: unknown, text: Lookup): string | null {
  const rule = str(obj(obj(ask).second_key).rule);
  return RULES.includes(rule) ? text(`asks.rule.${rule}`) : null;
}

const REASONS = ['rule_ask', 'no_rule', 'exceeded_ask', 'origin_lock', 'unreadable_command', 'agent_written_script'];

export function reasonRow(ask: unknown, text: Lookup): string | null {
  const reason = str(obj(ask).reason);
  if (!REASONS.includes(reason)) return null;
  // The lines under it say where each value was seen. When none was seen in
  // something another party wrote, "came from something you did not write"
  // would contradict them: the reason then says only what Korva knows.
  // The service's own recommendation says the same when it found every
  // value unseen, also for an ask that carries no origin lines.
  if (reason === 'origin_lock') {
    const seen = list(obj(ask).provenance).map((p) => str(obj(p).kind));
    const unseen = str(obj(obj(ask).recommendation).reason) === 'value_unknown';
    if ((seen.length > 0 || unseen) && !seen.some((kind) => kind === 'untrusted' || kind === 'sensitive')) {
      return text('asks.reason.origin_unseen');
    }
  }
  return text(`asks.reason.${reason}`);
}


export interface WaitChoice {
  key: string;
  wait: { kind: string; value?: number };
}

export const WAIT_CHOICES: readonly WaitChoice[] = [
  { key: 'asks.wait.min2', wait: { kind: 'min2' } },
  { key: 'asks.wait.min15', wait: { kind: 'min15' } },
  { key: 'asks.wait.hour1', wait: { kind: 'hour1' } },
  { key: 'asks.wait.nine', wait: { kind: 'until_minute_of_day', value: 540 } },
  { key: 'asks.wait.answered', wait: { kind: 'until_answered' } },
];

// Exactly these members: no channel, so the service counts the answer as made
// in the application.
export function answerBody(id: string, yes: boolean, always: boolean): { id: string; yes: boolean; always: boolean } {
  return { id, yes, always };
}

export function waitBody(id: string, choice: WaitChoice): { id: string; wait: WaitChoice['wait'] } {
  return { id, wait: { ...choice.wait } };
}

export interface Reply {
  status: number;
  json: unknown;
}

export interface AnswerOutcome {
  answered: boolean;
  alert: string | null;
}

// Only a 200 counts as taken. A yes that only put the person's key in keeps
// the ask open for the second holder, so it is not marked answered either.
export function answerOutcome(reply: Reply, ask: unknown, yes: boolean, text: Lookup): AnswerOutcome {
  if (reply.status === 200) {
    return { answered: !(yes && hasSecondKey(ask) && !firstKeyIn(ask)), alert: null };
  }
  if (reply.status === 409) {
    const error = str(obj(reply.json).error);
    if (error !== '') return { answered: false, alert: text('asks.refused', { error: visibleControls(error) }) };
  }
  return { answered: false, alert: text('asks.refused.general') };
}

// The tool names under which agents run a command line in a shell.
const SHELL_TOOLS = new Set(['Bash', 'bash', 'shell', 'Shell', 'run_shell_command', 'exec_command', 'terminal']);

export interface CardTitle {
  // The sentence: who wants to run, or who wants to do the action.
  lead: string;
  // The whole command line or the tool call's target as the agent sent it;
  // empty when the service has no text for it.
  code: string;
}

// The approval card's title names the agent and what it sent, so that a
// command that does more than its category (a delete that also publishes)
// is read in full before the person answers.
export function cardTitle(ask: unknown, who: string, text: Lookup): CardTitle {
  const tool = str(obj(obj(ask).shown).tool);
  const code = shownWhat(ask);
  const summary = askSummary(ask);
  // What goes where comes first; the raw call stays behind "More".
  if (summary !== '') return { lead: text('asks.card.do', { who, what: summary }), code: '' };
  if (SHELL_TOOLS.has(tool) && code !== '') return { lead: text('asks.card.run', { who }), code };
  return { lead: text('asks.card.do', { who, what: actionWords(ask, text) }), code: isRawCall(ask) ? '' : code };
}

// The time left to answer: the seconds until the ask times out, or null when
// it waits until answered or the service gave no time.
export function secondsLeft(ask: unknown, nowSecs: number): number | null {
  const by = obj(ask).answer_by;
  if (typeof by !== 'number' || !Number.isFinite(by)) return null;
  return Math.max(0, Math.floor(by - nowSecs));
}

// What the card says once answered here.
export function answeredWords(yes: boolean, always: boolean, keyIn: boolean, text: Lookup): string {
  const answer = always ? text('asks.always') : yes ? text('asks.allowOnce') : text(keyIn ? 'asks.noStop' : 'asks.no');
  return text('asks.answered.as', { answer });
}

export function shownWhat(ask: unknown): string {
  return visibleControls(str(obj(obj(ask).shown).what));
}

export function shownFolder(ask: unknown): string {
  return visibleControls(str(obj(obj(ask).shown).cwd));
}
