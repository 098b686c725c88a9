// Text helpers: they turn the service's codes into the person's words. Every
// input comes from the service or a screen and may be missing or of the wrong
// type; the helpers never throw and fall back to the stated defaults.
import type { Lookup } from '../text/dictionary';

import { isOutward } from './actions';
import { list, obj, str, type Obj } from './reading';

function num(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0;
}

const WORD_EDGE = '[\\p{L}\\p{N}_]';
const AGENT_EDGE = '[\\p{L}\\p{N}_-]';
const ASSISTANT = new RegExp(`(?<!${WORD_EDGE})(assistants?)(?!${WORD_EDGE})`, 'giu');
const AGENT = new RegExp(`(?<!${AGENT_EDGE})(agents?)(?!${AGENT_EDGE})`, 'gu');

export function plainWords(value: unknown): string {
  return str(value)
    .replace(ASSISTANT, (word) => (word.length === 'assistants'.length ? 'Agents' : 'Agent'))
    .replace(AGENT, (word) => (word === 'agents' ? 'Agents' : 'Agent'));
}

export function agentName(agent: unknown): string {
  return plainWords(obj(agent).name_en);
}

export function agentShortName(agent: unknown): string {
  const s = plainWords(obj(agent).name_en).trim();
  const inner = /\(([^)]*)\)/.exec(s);
  if (inner) {
    return inner[1].trim();
  }
  const cut = s
    .replace(/^your /i, '')
    // A lookbehind keeps this linear on long runs of white space.
    .replace(/(?<=\s)(agents?|automations?)$/i, '')
    .replace(/ on your /gi, ' ')
    .replace(/\s+/g, ' ')
    .trim();
  return cut === '' ? s : cut;
}

export function agentInitials(agent: unknown): string {
  const words = agentShortName(agent).split(/\s+/).filter((w) => w !== '');
  let result = '';
  if (words.length > 1) {
    const first = Array.from(words[0]);
    result = first.length <= 2 ? words[0] : first[0] + Array.from(words[1] ?? '')[0];
  } else if (words.length === 1) {
    const pieces = words[0].match(/\p{Lu}[\p{Ll}\p{N}]*|[\p{Ll}\p{N}]+/gu) ?? [];
    result = pieces.length >= 2 ? Array.from(pieces[0] ?? '')[0] + Array.from(pieces[1] ?? '')[0] : Array.from(words[0] ?? '').slice(0, 2).join('');
  }
  result = result.toUpperCase();
  return result === '' ? '··' : result;
}

export function suggestion(ask: unknown): 'yes' | 'no' {
  const a = obj(ask);
  return obj(a.recommendation).suggest === 'yes' && !isOutward(a.action) ? 'yes' : 'no';
}

const WHY_KEYS: Record<string, string> = {
  value_from_untrusted: 'why.untrusted',
  value_unknown: 'why.unknown',
  over_limit: 'why.over',
  approved_before: 'why.approved',
  low_risk: 'why.low.routine',
  new_and_consequential: 'why.new',
  irreversible: 'why.irreversible',
  unreadable_command: 'why.unreadable',
  agent_written_script: 'why.script',
};

export function whyKey(ask: unknown): string {
  const reason = str(obj(obj(ask).recommendation).reason);
  return Object.prototype.hasOwnProperty.call(WHY_KEYS, reason) ? WHY_KEYS[reason] : 'why.new';
}

export function valueWarning(ask: unknown): boolean {
  const rec = obj(obj(ask).recommendation);
  return rec.suggest !== 'yes' && ['value_from_untrusted', 'value_unknown', 'over_limit'].includes(str(rec.reason));
}

export function sourceText(origin: unknown, text: Lookup): string {
  const o = obj(origin);
  const kind = str(o.kind);
  const source = str(o.source);
  const receipt = o.receipt;
  const hasReceipt = (typeof receipt === 'number' && Number.isFinite(receipt)) || (typeof receipt === 'string' && receipt !== '');
  const suffix = hasReceipt ? ` (${text('src.receipt', { n: receipt })})` : '';
  switch (kind) {
    case 'user':
      return text('src.user');
    case 'rule':
      return text('src.rule');
    case 'mandate':
      return text('src.mandate');
    case 'answer':
      return text('src.answer');
    case 'untrusted': {
      let name: string;
      if (source === 'web') name = text('srcname.web');
      else if (source === 'file') name = text('srcname.file');
      else if (source === 'shell') name = text('srcname.shell');
      else if (source.startsWith('message:')) name = text('srcname.message', { source: source.slice('message:'.length) });
      else name = text('srcname.other', { source });
      return withSuffix(text('src.untrusted', { source: name }), suffix);
    }
    case 'sensitive':
      return withSuffix(text('src.sensitive', { source: source.startsWith('file:') ? source.slice(5) : source }), suffix);
    default:
      return text('src.unknown');
  }
}

function withSuffix(sentence: string, suffix: string): string {
  return sentence.endsWith('.') ? sentence.slice(0, -1) + suffix + '.' : sentence + suffix;
}

export function alwaysSentence(item: unknown, text: Lookup): string {
  const i = obj(item);
  const sentence = text('asks.alwaysSentence', { what: text(`what.${str(i.action)}`) });
  const values = list(i.values)
    .map((v) => (typeof v === 'string' ? v : str(obj(v).value)))
    .filter((v) => v !== '');
  return values.length > 0 ? `${sentence} → ${values.join(', ')}` : sentence;
}

export type Names = Map<string, string> | Record<string, string>;

function nameOf(names: Names | undefined, id: string): string | undefined {
  if (names instanceof Map) return names.get(id);
  if (names && Object.prototype.hasOwnProperty.call(names, id) && typeof names[id] === 'string') return names[id];
  return undefined;
}

// The text an MCP client sends for a tool call: the tool's id, then its
// arguments as JSON.
const RAW_TOOL_CALL = /^mcp__\S*(\s*[{[]|$)/;

// How the service writes what an agent sent (its `what`): a shell tool's
// command line as it is; for the file and web tools the tool's name and the
// path or address; for any other tool its name and its arguments as JSON.
const SHELL_TEXT_TOOLS = new Set(['Bash', 'PowerShell']);
const PATH_TEXT_TOOLS = new Set(['Write', 'Edit', 'MultiEdit', 'NotebookEdit', 'Read', 'WebFetch']);
// The arguments that name what a tool call acts on, the first found wins.
const TARGET_KEYS = ['to', 'recipient', 'recipients', 'email', 'address', 'path', 'file_path', 'filePath', 'file', 'url', 'uri', 'repo', 'repository', 'command', 'query', 'name'];

function targetOf(args: string): string | null {
  let parsed: unknown;
  try {
    parsed = JSON.parse(args);
  } catch {
    // Cut short by the service, or no JSON at all: nothing can be read for certain.
    return null;
  }
  const o = obj(parsed);
  for (const key of TARGET_KEYS) {
    if (!Object.prototype.hasOwnProperty.call(o, key)) continue;
    const value = o[key];
    if (typeof value === 'string' && value.trim() !== '') return visibleControls(value);
    if (Array.isArray(value) && value.length > 0 && value.every((v) => typeof v === 'string' && v.trim() !== '')) {
      return (value as string[]).map(visibleControls).join(', ');
    }
  }
  return null;
}

export interface SentDetail {
  // `sent`: a command line as the agent sent it, which can stand in a
  // sentence. `target`: the path, address or other thing a tool acts on,
  // shown beside the sentence that names the action.
  kind: 'sent' | 'target';
  text: string;
}

// What a log entry's agent sent, in a form a person reads, from the entry's
// `tool` and `what`: never a tool's id or its arguments as JSON. Null when
// the entry holds nothing that can be read for certain.
export function sentDetail(entry: unknown): SentDetail | null {
  const e = obj(entry);
  const tool = str(e.tool);
  const what = str(e.what);
  if (tool === '' || what === '') return null;
  const named = what.startsWith(`${tool} `) ? what.slice(tool.length + 1) : null;
  // Both forms the service writes for a tool it knows start with JSON only
  // when the expected member was missing.
  const jsonArgs = named !== null && /^[{[]/.test(named);
  if (SHELL_TEXT_TOOLS.has(tool)) return jsonArgs ? null : { kind: 'sent', text: visibleControls(what) };
  if (PATH_TEXT_TOOLS.has(tool)) return named !== null && !jsonArgs && named.trim() !== '' ? { kind: 'target', text: visibleControls(named) } : null;
  if (!jsonArgs) return null;
  const target = targetOf(named!);
  return target === null ? null : { kind: 'target', text: target };
}

export function activityLine(entry: unknown, text: Lookup, names?: Names, tagged = false): string {
  const e = obj(entry);
  const agent = str(e.agent);
  const who = nameOf(names, agent) ?? agent;
  const action = str(e.action);
  switch (str(e.kind)) {
    case 'decision': {
      if (agent === 'demo') return text('act.practice');
      const outcome = str(e.outcome);
      if (outcome === 'allow') return text('act.allowed', { who, past: text(`act.past.${action}`) });
      const inf = text(`act.inf.${action}`);
      if (outcome === 'ask' || outcome === 'pending') return text('act.asked', { who, inf });
      return text(tagged ? 'act.tried' : 'act.stopped', { who, inf });
    }
    case 'grant': {
      const verbs = list(e.verbs).filter((v): v is string => typeof v === 'string');
      if (verbs.length > 0 && typeof e.expires_at === 'number' && Number.isFinite(e.expires_at)) {
        return text('act.grantTask', { verbs: verbs.map((v) => text(`what.${v}`)).join(', '), time: clock(e.expires_at) });
      }
      return text('act.grant');
    }
    case 'grant-rejected':
      return text('act.grantRejected');
    case 'korva-paused':
      return text('act.korvaPaused');
    case 'korva-resumed':
      return text('act.korvaResumed');
    case 'pause':
      return text('act.pause');
    case 'pause-ended':
      return text('act.pauseEnded');
    case 'rule-change':
      return text('act.rule');
    case 'answer-rule':
      return text('act.answerRule');
    case 'answer': {
      const channel = text(`ch.${str(e.channel) || 'app'}`);
      // A tool call's raw form ("mcp__mail__send_email {…}") is no sentence:
      // the action's own words stand in for it.
      const raw = str(e.what);
      let what: string;
      if (typeof e.tool === 'string') {
        const sent = sentDetail(e);
        what = sent?.kind === 'sent' ? sent.text : text(`act.inf.${action}`);
      } else {
        // An entry that does not say which tool it was: its text is used
        // unless it has a tool call's raw form.
        what = raw !== '' && !RAW_TOOL_CALL.test(raw) ? raw : text(`act.inf.${action}`);
      }
      const key = e.answer === 'always' ? 'act.answer.always' : e.answer === 'yes' ? 'act.answer.yes' : 'act.answer.no';
      return text(key, { what, channel });
    }
    default:
      return text('act.config');
  }
}

export function reasonText(entry: unknown, text: Lookup): string | null {
  const e = obj(entry);
  if (e.kind !== 'decision') return null;
  const reason = str(e.reason);
  if (reason === 'paused_by_owner') return text('reason.paused_by_owner');
  if (e.outcome === 'deny') {
    const key = `reason.${reason}`;
    const found = text(key);
    return found === key ? text('reason.other') : found;
  }
  return null;
}

export interface ProofOutcome {
  cls: 'ok' | 'ask' | 'no';
  key: string;
}

export function proofOutcome(entry: unknown): ProofOutcome | null {
  const e = obj(entry);
  if (e.kind === 'answer') {
    if (e.answer === 'always') return { cls: 'ok', key: 'proof.out.always' };
    if (e.answer === 'yes') return { cls: 'ok', key: 'proof.out.once' };
    return { cls: 'no', key: 'proof.out.saidNo' };
  }
  if (e.kind !== 'decision' || e.agent === 'demo') return null;
  if (e.outcome === 'allow') {
    return { cls: 'ok', key: e.reason === 'approved_once' || e.reason === 'approved_by_answer' ? 'proof.out.once' : 'proof.out.within' };
  }
  if (e.outcome === 'ask' || e.outcome === 'pending') return { cls: 'ask', key: 'proof.out.asked' };
  return { cls: 'no', key: 'proof.out.stopped' };
}

function dateOf(secs: unknown): Date | null {
  if (typeof secs !== 'number' || !Number.isFinite(secs)) return null;
  const date = new Date(secs * 1000);
  return Number.isNaN(date.getTime()) ? null : date;
}

export function dateShort(secs: unknown): string {
  const date = dateOf(secs);
  // Made on each call so that the computer's current time zone applies.
  return date ? new Intl.DateTimeFormat('en-GB', { day: 'numeric', month: 'short' }).format(date) : '';
}

function two(n: number): string {
  return String(n).padStart(2, '0');
}

export function clock(secs: unknown): string {
  const date = dateOf(secs);
  return date ? `${two(date.getHours())}:${two(date.getMinutes())}` : '';
}

export function countdown(secs: unknown): string {
  const total = typeof secs === 'number' && Number.isFinite(secs) && secs > 0 ? Math.floor(secs) : 0;
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${m}:${two(s)}`;
}

const INVISIBLE =
  /[ \t]{4,}|[\u0000-\u0008\u000B-\u001F\u007F-\u009F\u00AD\u061C\u200B-\u200F\u2028-\u202E\u2060-\u206F\uFEFF\uE000-\uF8FF]/g;

export function visibleControls(value: unknown): string {
  const s = str(value);
  return s.replace(INVISIBLE, (match: string, offset: number) => {
    if (match.length > 1) {
      const lineStart = offset === 0 || s[offset - 1] === '\n';
      if (lineStart && match.length <= 32) return match;
      const blanks = match.includes(' ');
      const tabs = match.includes('\t');
      return `${blanks && tabs ? '␠⇥' : tabs ? '⇥' : '␠'}×${match.length}`;
    }
    const code = match.charCodeAt(0);
    if (code <= 0x1f) return String.fromCharCode(0x2400 + code);
    if (code === 0x7f) return '␡';
    return `<U+${code.toString(16).toUpperCase().padStart(4, '0')}>`;
  });
}

const CUT_MARK = '\uE000';

export function scriptLine(line: unknown, cut: unknown, text: Lookup): string {
  const s = str(line);
  const n = num(cut);
  const at = s.indexOf(CUT_MARK);
  if (at >= 0) {
    return `${visibleControls(s.slice(0, at))} ${text('script.cut', { n })} ${visibleControls(s.slice(at + 1))}`;
  }
  return n > 0 ? `${visibleControls(s)} ${text('script.cut', { n })}` : visibleControls(s);
}

export function actionWords(ask: unknown, text: Lookup): string {
  const a = obj(ask);
  const scripts = list(a.script);
  if (a.reason === 'agent_written_script' && scripts.length > 0) {
    const label = str(obj(scripts[0]).label);
    if (label === 'script') return text('act.inf.script');
    if (label === 'git hook') return text('act.inf.scriptHook');
    return text('act.inf.scriptBuild', { file: label });
  }
  return text(`act.inf.${str(a.action)}`);
}

export interface ScriptNoteView {
  path: string;
  label: string;
  size: string | null;
  hash: string;
  lines: string[];
  same: boolean;
  count: string;
}

export function scriptNoteView(note: unknown, text: Lookup): ScriptNoteView {
  const n = obj(note);
  const label = str(n.label);
  const sha = str(n.sha256);
  const head = list(n.head);
  const cuts = list(n.head_cut);
  const same = n.same_command === true;
  const lines = head.slice(0, 20).map((line, i) => scriptLine(line, cuts[i], text));
  const total = Math.max(num(n.total_lines), head.length);
  return {
    path: visibleControls(n.path),
    label: label === 'script' ? text('script.label.script') : label === 'git hook' ? text('script.label.git hook') : label,
    size: same ? null : text('script.size', { n: num(n.size) }),
    hash: text('script.hash', { h: sha.startsWith('cmd:') ? sha.slice(4, 16) : sha.slice(0, 12) }),
    lines,
    same,
    count: total > lines.length ? text('script.firstOf', { shown: lines.length, total }) : text('script.all', { total }),
  };
}

const NUMBER_WORDS = ['One', 'Two', 'Three', 'Four', 'Five', 'Six', 'Seven', 'Eight', 'Nine'];

export function numberWord(value: unknown): string {
  if (typeof value === 'number' && Number.isInteger(value) && value >= 1 && value <= 9) return NUMBER_WORDS[value - 1];
  return typeof value === 'number' || typeof value === 'string' ? String(value) : '';
}

// The keys here are chosen by count, not by the lookup's ".one" rule. Until
// the app has looked for the Agents on this device, it does not know what
// else runs there: it says so, and never that no Agent is protected.
export function todaySentence(covered: unknown, text: Lookup, watching: unknown = 0, looked = true): string {
  const c = num(covered);
  const w = num(watching);
  let watchPart = '';
  if (w > 0) {
    const key = c > 0 ? (w === 1 ? 'today.sentence.watch.one' : 'today.sentence.watch.many') : w === 1 ? 'today.sentence.watch.only.one' : 'today.sentence.watch.only.many';
    watchPart = ` ${text(key, { n: numberWord(w) })}`;
  }
  const notLooked = looked ? '' : ` ${text('today.sentence.notLooked.others')}`;
  if (c > 0) return (c === 1 ? text('today.sentence.one') : text('today.sentence.many', { n: numberWord(c) })) + watchPart + notLooked;
  if (w > 0) return text('today.sentence.nocover') + watchPart + notLooked;
  return looked ? text('today.sentence.none') : text('today.sentence.notLooked');
}

export function safeStartLine(modes: unknown, text: Lookup): string {
  const m = obj(modes);
  const parts: string[] = [];
  for (const mode of ['allow', 'ask', 'never']) {
    const actions = list(m[mode]).filter((a): a is string => typeof a === 'string');
    if (actions.length > 0) parts.push(text(`safe.s.${mode}`, { list: actions.map((a) => text(`what.${a}`)).join(', ') }));
  }
  return parts.length > 0 ? `${text('safe.title')}: ${parts.join('; ')}.` : '';
}

export interface AgentRow {
  id: string;
  engine_id?: string;
  icon?: unknown;
  name_en?: unknown;
  name_ro?: unknown;
  level: string;
  allowed: number;
  asked: number;
  stopped: number;
  waiting: number;
  last_ts: number;
  watching: boolean;
  made?: unknown;
  legacy?: boolean;
  // The registry lists it: what it says of its cover is what was read.
  registered?: boolean;
  [member: string]: unknown;
}

// An agent with some of its servers behind Korva and some not, as the
// registry or the overview says; it is neither covered nor in Watching.
export function partlyCovered(agent: Obj): boolean {
  return agent.partly_covered === true;
}

function startRow(overview: Obj | undefined): AgentRow {
  const base = overview ?? {};
  return {
    ...base,
    id: str(base.id),
    level: typeof base.level === 'string' ? base.level : 'watched',
    allowed: num(base.allowed),
    asked: num(base.asked),
    stopped: num(base.stopped),
    waiting: num(base.waiting),
    last_ts: num(base.last_ts),
    watching: base.watching === true,
  };
}

// What a row's tag says of its cover, and so what the counts count: the
// registry's word for an agent it lists, covered in full for one of the
// older connections, and nothing for a partly covered agent or for one only
// the day's record names (a broker connection): nothing read says it is
// covered. Every count of covered Agents and every tag comes from here.
export function coverTag(row: AgentRow): 'covered' | 'watching' | null {
  if (partlyCovered(row)) return null;
  if (row.watching) return 'watching';
  return row.legacy === true || row.registered === true ? 'covered' : null;
}

export function coverCounts(rows: AgentRow[]): { covered: number; watching: number } {
  return {
    covered: rows.filter((r) => coverTag(r) === 'covered').length,
    watching: rows.filter((r) => coverTag(r) === 'watching').length,
  };
}

export function agentRows(registry: unknown, overviewAgents: unknown): AgentRow[] {
  const reg = obj(registry);
  const overview = list(overviewAgents).map(obj);
  const byId = new Map<string, Obj>();
  for (const agent of overview) {
    const id = str(agent.id);
    if (id !== '' && !byId.has(id)) byId.set(id, agent);
  }
  const seen = new Set<string>();
  const rows: AgentRow[] = [];
  for (const entry of list(reg.agents).map(obj)) {
    const engine = str(entry.engine_id);
    seen.add(engine);
    rows.push({
      ...startRow(byId.get(engine)),
      id: str(entry.id),
      engine_id: engine,
      icon: entry.icon,
      name_en: entry.name_en,
      name_ro: entry.name_ro,
      watching: entry.covered !== true,
      made: entry.made,
      registered: true,
      ...(entry.partly_covered === true ? { partly_covered: true } : {}),
    });
  }
  for (const entry of list(reg.legacy).map(obj)) {
    const engine = str(entry.engine_id);
    if (seen.has(engine)) continue;
    seen.add(engine);
    rows.push({
      ...startRow(byId.get(engine)),
      id: engine,
      engine_id: engine,
      icon: entry.icon,
      name_en: entry.name_en,
      name_ro: entry.name_ro,
      watching: false,
      legacy: true,
    });
  }
  for (const agent of overview) {
    const id = str(agent.id);
    if (seen.has(id)) continue;
    seen.add(id);
    rows.push(startRow(agent));
  }
  const active = (r: AgentRow) => r.waiting + r.allowed + r.asked + r.stopped > 0;
  return [...rows.filter(active), ...rows.filter((r) => !active(r))];
}
