// The page's one flat text dictionary: key to English text. Each group of
// screens keeps its texts in its own file under families/; the texts below are
// those the shared pieces use to turn the service's codes into the person's
// words.
import { AGENTS_TEXTS } from './families/agents';
import { ASKS_TEXTS } from './families/asks';
import { FRAME_TEXTS } from './families/frame';
import { PEOPLE_TEXTS } from './families/people';
import { PROOF_TEXTS } from './families/proof';
import { SETUP_TEXTS } from './families/setup';
import { TODAY_TEXTS } from './families/today';

export type Params = Record<string, unknown>;
export type Lookup = (key: string, params?: Params) => string;

const PIECES_TEXTS: Record<string, string> = {
  'what.read': 'reading',
  'what.write': 'changing files',
  'what.send': 'sending',
  'what.share': 'sharing',
  'what.delete': 'deleting',
  'what.pay': 'paying',
  'what.spend': 'spending',
  'what.push': 'publishing',
  'what.secret': 'touching passwords or keys',
  'what.trade': 'trading',
  'what.withdraw': 'withdrawing',

  'act.past.read': 'read something',
  'act.past.write': 'changed a file',
  'act.past.send': 'sent something out',
  'act.past.share': 'shared something',
  'act.past.delete': 'deleted something',
  'act.past.pay': 'paid',
  'act.past.spend': 'spent money',
  'act.past.push': 'published something',
  'act.past.secret': 'touched a password or key',
  'act.past.trade': 'traded',
  'act.past.withdraw': 'withdrew money',

  'act.inf.read': 'read something',
  'act.inf.write': 'change a file',
  'act.inf.send': 'send something out',
  'act.inf.share': 'share something',
  'act.inf.delete': 'delete something',
  'act.inf.pay': 'pay',
  'act.inf.spend': 'spend money',
  'act.inf.push': 'publish something',
  'act.inf.secret': 'touch a password or key',
  'act.inf.trade': 'trade',
  'act.inf.withdraw': 'withdraw money',
  'act.inf.script': 'run a script it wrote itself',
  'act.inf.scriptHook': 'run a git hook it wrote',
  'act.inf.scriptBuild': 'run commands it changed in {file}',

  'act.allowed': '{who}: {past}',
  'act.asked': '{who} asked to {inf}',
  'act.tried': '{who} tried to {inf}',
  'act.stopped': '{who} tried to {inf} — stopped',
  'act.practice': 'Practice question, nothing was sent.',
  'act.grantTask': 'You gave a task: {verbs} until {time}.',
  'act.grant': 'A grant for this task was made',
  'act.grantRejected': 'A grant was refused',
  'act.korvaPaused': 'You paused Korva',
  'act.korvaResumed': 'You resumed Korva',
  'act.pause': 'Small questions were paused',
  'act.pauseEnded': 'The pause ended',
  'act.rule': 'Your rules changed',
  'act.answerRule': 'You saved a choice',
  'act.config': 'A setting changed',
  'act.answer.yes': 'You allowed “{what}” in {channel}.',
  'act.answer.always': 'You allowed “{what}” in {channel} and chose Always for this.',
  'act.answer.no': 'You said no to “{what}” in {channel}.',

  'ch.app': 'the app',
  'ch.notice': 'the desktop notice',
  'ch.cli': 'the command line',
  'ch.phone': 'your phone',

  'why.untrusted': 'This came from something you did not write.',
  'why.unknown': 'Korva has not seen this address or number before.',
  'why.over': 'This goes over a limit you set.',
  'why.approved': 'You allowed the same thing before.',
  'why.low.routine': 'This looks like ordinary work inside your project.',
  'why.new': 'Money or sending, and nothing says it is expected.',
  'why.irreversible': 'This cannot be undone.',
  'why.unreadable': 'Korva cannot read what this command will do.',
  'why.script': "The Agent wrote this script itself and now wants to run it. Korva can't know what it does, so it asks you.",

  'reason.NoRule': 'No rule of yours allows it.',
  'reason.RuleNever': 'Your rules never allow it.',
  'reason.OriginLock': 'The address or number came from something you did not write.',
  'reason.KillSwitch': 'Everything was stopped.',
  'reason.ExceededDeny': 'It went over a limit.',
  'reason.DaemonUnreachable': 'Korva could not check it.',
  'reason.other': 'Korva stopped it.',
  'reason.paused_by_owner': 'Ran while Korva was paused by you',

  'src.user': 'You typed it.',
  'src.rule': 'It is in your rules.',
  'src.mandate': 'It is in this task.',
  'src.answer': 'You allowed it before.',
  'src.untrusted': 'It first appeared in {source}.',
  'src.sensitive': 'It comes from private content ({source}).',
  'src.unknown': 'Korva has not seen it anywhere before.',
  'src.receipt': 'record #{n}',
  'srcname.web': 'a web page',
  'srcname.file': 'a file',
  'srcname.shell': 'a command output',
  'srcname.message': 'a message from someone else ({source})',
  'srcname.other': 'something your Agent read ({source})',

  'script.label.script': 'script',
  'script.label.git hook': 'git hook',
  'script.size': '{n} bytes',
  'script.size.one': '1 byte',
  'script.hash': 'fingerprint {h}',
  'script.firstOf': 'First {shown} of {total} lines — the rest is not shown',
  'script.all': 'All {total} lines of the file',
  'script.cut': '… ({n} characters in the middle not shown) …',
  'script.cut.one': '… (1 character in the middle not shown) …',

  'today.sentence.none': 'No Agent is protected yet.',
  'today.sentence.notLooked': 'Korva has not looked for the Agents on this device yet.',
  'today.sentence.notLooked.others': 'Korva has not looked for other Agents on this device yet.',
  'today.sentence.nocover': 'No Agent is covered yet.',
  'today.sentence.one': 'One covered Agent is working inside its limits.',
  'today.sentence.many': '{n} covered Agents are working inside their limits.',
  'today.sentence.watch.one': 'One more is in Watching: Korva writes down what it does.',
  'today.sentence.watch.many': '{n} more are in Watching: Korva writes down what they do.',
  'today.sentence.watch.only.one': 'One is in Watching: Korva writes down what it does.',
  'today.sentence.watch.only.many': '{n} are in Watching: Korva writes down what they do.',

  'safe.title': 'Safe start',
  'safe.s.allow': 'allowed without asking: {list}',
  'safe.s.ask': 'asks you first: {list}',
  'safe.s.never': 'stopped: {list}',

  'proof.out.within': 'Within limits',
  'proof.out.once': 'Allowed once',
  'proof.out.always': 'Allowed always',
  'proof.out.saidNo': 'You said no',
  'proof.out.asked': 'Asked you',
  'proof.out.stopped': 'Stopped',

  'asks.alwaysSentence': 'Always allow {what}, nothing else.',
};

// The parts of the flat table. A key belongs to exactly one part; the
// dictionary's tests hold them to that.
export const TEXT_PARTS: Record<string, Record<string, string>> = {
  pieces: PIECES_TEXTS,
  frame: FRAME_TEXTS,
  today: TODAY_TEXTS,
  asks: ASKS_TEXTS,
  setup: SETUP_TEXTS,
  agents: AGENTS_TEXTS,
  proof: PROOF_TEXTS,
  people: PEOPLE_TEXTS,
};

const EN: Record<string, string> = Object.assign({}, ...Object.values(TEXT_PARTS));

export const DICTIONARIES: Record<string, Record<string, string>> = { en: EN };

function has(table: Record<string, string> | undefined, key: string): table is Record<string, string> {
  return table !== undefined && Object.prototype.hasOwnProperty.call(table, key);
}

// Looks a key up, falling back to English and then to the key itself; callers
// compare the result with the key to learn that a text is missing.
export function lookup(lang: string, key: string, params: Params = {}): string {
  const table = Object.prototype.hasOwnProperty.call(DICTIONARIES, lang) ? DICTIONARIES[lang] : EN;
  let found: string | undefined;
  const n = params.n;
  if (n === 1 || n === '1') {
    const one = `${key}.one`;
    found = has(table, one) ? table[one] : has(EN, one) ? EN[one] : undefined;
  }
  if (found === undefined) {
    found = has(table, key) ? table[key] : has(EN, key) ? EN[key] : key;
  }
  return found.replace(/\{([A-Za-z0-9_]+)\}/g, (whole, name: string) => {
    const value = Object.prototype.hasOwnProperty.call(params, name) ? params[name] : undefined;
    return value === undefined || value === null ? whole : String(value);
  });
}

export const text: Lookup = (key, params) => lookup('en', key, params ?? {});
