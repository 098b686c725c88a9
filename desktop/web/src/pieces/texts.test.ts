import { beforeAll, describe, expect, it } from 'vitest';

import { text } from '../text/dictionary';

import { isRecordHash, shortHash } from './actions';
import {
  activityLine,
  sentDetail,
  actionWords,
  agentInitials,
  agentRows,
  agentShortName,
  alwaysSentence,
  clock,
  countdown,
  dateShort,
  numberWord,
  plainWords,
  proofOutcome,
  reasonText,
  safeStartLine,
  scriptLine,
  scriptNoteView,
  sourceText,
  suggestion,
  todaySentence,
  valueWarning,
  visibleControls,
  whyKey,
} from './texts';

beforeAll(() => {
  // A zone with a half-hour offset shows a wrong offset either way.
  process.env.TZ = 'Asia/Kolkata';
});

describe('the lookup', () => {
  it('falls back to the key, keeps unknown placeholders and writes 0', () => {
    expect(text('no.such.key')).toBe('no.such.key');
    expect(text('act.allowed', { past: 'paid' })).toBe('{who}: paid');
    expect(text('script.size', { n: 0 })).toBe('0 bytes');
    expect(text('act.allowed', { who: null, past: 'x' })).toBe('{who}: x');
  });
});

describe('record hash', () => {
  it.each([
    ['0'.repeat(64), true],
    ['AB'.repeat(32), true],
    ['0'.repeat(63), false],
    ['0'.repeat(65), false],
    ['g' + '0'.repeat(63), false],
    [' ' + '0'.repeat(63), false],
    [undefined, false],
  ])('%s is a record hash: %s', (hash, ok) => {
    expect(isRecordHash(hash)).toBe(ok);
  });
  it('shortens to 12 characters and an ellipsis', () => {
    expect(shortHash('ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad')).toBe('ba7816bf8f01…');
  });
});

describe('agent names', () => {
  it.each([
    ["the assistant's agents", "the Agent's Agents"],
    ['user-agent', 'user-agent'],
    ['Assistants and ASSISTANT', 'Agents and Agent'],
    ['agent_x agent2 Agent agents.', 'agent_x agent2 Agent Agents.'],
    ['assistantship', 'assistantship'],
    [undefined, ''],
    [42, ''],
  ])('plainWords(%j) = %j', (input, want) => {
    expect(plainWords(input)).toBe(want);
  });

  it.each([
    ['Your Cursor Agent', 'Cursor', 'CU'],
    ['Claude Code', 'Claude Code', 'CC'],
    ['OpenAI', 'OpenAI', 'OA'],
    ['Helper (Copilot CLI) for you', 'Copilot CLI', 'CC'],
    ['your zed automations', 'zed', 'ZE'],
    ['Codex on your laptop', 'Codex laptop', 'CL'],
    ['Agent', 'Agent', 'AG'],
    ['AI Studio', 'AI Studio', 'AI'],
    ['', '', '··'],
  ])('%j gives short name %j and initials %j', (name, short, initials) => {
    expect(agentShortName({ name_en: name })).toBe(short);
    expect(agentInitials({ name_en: name })).toBe(initials);
  });

  it('gives defaults for nothing', () => {
    expect(agentShortName(undefined)).toBe('');
    expect(agentInitials(null)).toBe('··');
  });
});

describe('ask helpers', () => {
  it.each<[unknown, string]>([
    [{ action: 'write', recommendation: { suggest: 'yes' } }, 'yes'],
    ...['send', 'share', 'push', 'pay', 'spend', 'trade', 'withdraw', 'delete'].map((action): [unknown, string] => [{ action, recommendation: { suggest: 'yes' } }, 'no']),
    [{ action: 'write', recommendation: { suggest: 'no' } }, 'no'],
    [{ action: 'write' }, 'no'],
    ['junk', 'no'],
  ])('suggestion(%j) = %s', (ask, want) => {
    expect(suggestion(ask)).toBe(want);
  });

  it.each([
    ['value_from_untrusted', 'why.untrusted'],
    ['value_unknown', 'why.unknown'],
    ['over_limit', 'why.over'],
    ['approved_before', 'why.approved'],
    ['low_risk', 'why.low.routine'],
    ['new_and_consequential', 'why.new'],
    ['irreversible', 'why.irreversible'],
    ['unreadable_command', 'why.unreadable'],
    ['agent_written_script', 'why.script'],
    ['toString', 'why.new'],
    [undefined, 'why.new'],
  ])('whyKey of %s is %s', (reason, key) => {
    expect(whyKey({ recommendation: { reason } })).toBe(key);
  });

  it.each([
    [{ suggest: 'no', reason: 'value_from_untrusted' }, true],
    [{ reason: 'value_unknown' }, true],
    [{ suggest: 'no', reason: 'over_limit' }, true],
    [{ suggest: 'yes', reason: 'over_limit' }, false],
    [{ suggest: 'no', reason: 'low_risk' }, false],
  ])('valueWarning(%j) = %s', (recommendation, want) => {
    expect(valueWarning({ recommendation })).toBe(want);
  });

  it.each([
    [{ reason: 'agent_written_script', script: [{ label: 'script' }] }, 'run a script it wrote itself'],
    [{ reason: 'agent_written_script', script: [{ label: 'git hook' }, { label: 'script' }] }, 'run a git hook it wrote'],
    [{ reason: 'agent_written_script', script: [{ label: 'Makefile' }] }, 'run commands it changed in Makefile'],
    [{ reason: 'agent_written_script', script: [], action: 'pay' }, 'pay'],
    [{ reason: 'low_risk', script: [{ label: 'script' }], action: 'write' }, 'change a file'],
  ])('actionWords(%j) = %s', (ask, want) => {
    expect(actionWords(ask, text)).toBe(want);
  });

  it('builds the always sentence with the values that are not empty', () => {
    expect(alwaysSentence({ action: 'send', values: [{ value: 'a@b.c' }, { value: '' }, 'x'] }, text)).toBe(
      'Always allow sending, nothing else. → a@b.c, x',
    );
    expect(alwaysSentence({ action: 'write' }, text)).toBe('Always allow changing files, nothing else.');
  });
});

describe('sourceText', () => {
  it.each([
    [{ kind: 'user', receipt: 3 }, 'You typed it.'],
    [{ kind: 'rule' }, 'It is in your rules.'],
    [{ kind: 'mandate' }, 'It is in this task.'],
    [{ kind: 'answer', receipt: 4 }, 'You allowed it before.'],
    [{ kind: 'untrusted', source: 'web', receipt: 12 }, 'It first appeared in a web page (record #12).'],
    [{ kind: 'untrusted', source: 'file' }, 'It first appeared in a file.'],
    [{ kind: 'untrusted', source: 'shell', receipt: 0 }, 'It first appeared in a command output (record #0).'],
    [{ kind: 'untrusted', source: 'message:bob@x.y' }, 'It first appeared in a message from someone else (bob@x.y).'],
    [{ kind: 'untrusted', source: 'pdf' }, 'It first appeared in something your Agent read (pdf).'],
    [{ kind: 'sensitive', source: 'file:/home/me/.env', receipt: 7 }, 'It comes from private content (/home/me/.env) (record #7).'],
    [{ kind: 'mystery', receipt: 1 }, 'Korva has not seen it anywhere before.'],
    [undefined, 'Korva has not seen it anywhere before.'],
  ])('sourceText(%j) = %s', (origin, want) => {
    expect(sourceText(origin, text)).toBe(want);
  });

  it('puts the suffix at the end of a text without a final full stop', () => {
    const lookup = (key: string, params?: Record<string, unknown>) => (key === 'src.untrusted' ? `seen in ${String(params?.source)}` : text(key, params));
    expect(sourceText({ kind: 'untrusted', source: 'web', receipt: 2 }, lookup)).toBe('seen in a web page (record #2)');
  });
});

describe('activityLine', () => {
  const names = { a1: 'Cursor' };
  it.each([
    [{ kind: 'decision', agent: 'demo', outcome: 'allow', action: 'pay' }, false, 'Practice question, nothing was sent.'],
    [{ kind: 'decision', agent: 'a1', outcome: 'allow', action: 'write' }, false, 'Cursor: changed a file'],
    [{ kind: 'decision', agent: 'a2', outcome: 'ask', action: 'send' }, false, 'a2 asked to send something out'],
    [{ kind: 'decision', agent: 'a1', outcome: 'pending', action: 'pay' }, false, 'Cursor asked to pay'],
    [{ kind: 'decision', agent: 'a1', outcome: 'deny', action: 'delete' }, false, 'Cursor tried to delete something — stopped'],
    [{ kind: 'decision', agent: 'a1', outcome: 'deny', action: 'delete' }, true, 'Cursor tried to delete something'],
    [{ kind: 'decision', outcome: 'allow', action: 'read' }, false, ': read something'],
    [{ kind: 'grant', verbs: ['send', 'pay'], expires_at: 1765000000 }, false, 'You gave a task: sending, paying until 11:16.'],
    [{ kind: 'grant', verbs: [], expires_at: 1765000000 }, false, 'A grant for this task was made'],
    [{ kind: 'grant', verbs: ['send'] }, false, 'A grant for this task was made'],
    [{ kind: 'grant-rejected' }, false, 'A grant was refused'],
    [{ kind: 'korva-paused' }, false, 'You paused Korva'],
    [{ kind: 'korva-resumed' }, false, 'You resumed Korva'],
    [{ kind: 'pause' }, false, 'Small questions were paused'],
    [{ kind: 'pause-ended' }, false, 'The pause ended'],
    [{ kind: 'rule-change' }, false, 'Your rules changed'],
    [{ kind: 'answer-rule' }, false, 'You saved a choice'],
    [{ kind: 'answer', answer: 'yes', what: 'git push', channel: 'phone' }, false, 'You allowed “git push” in your phone.'],
    [{ kind: 'answer', answer: 'always', action: 'send', channel: 'notice' }, false, 'You allowed “send something out” in the desktop notice and chose Always for this.'],
    [{ kind: 'answer', answer: 'no', what: 'rm -rf', channel: 'cli' }, false, 'You said no to “rm -rf” in the command line.'],
    [{ kind: 'answer', answer: 'maybe', what: 'x' }, false, 'You said no to “x” in the app.'],
    [{ kind: 'answer', answer: 'no', action: 'send', what: 'mcp__demo__send_email {"to":"demo@example.com"}' }, false, 'You said no to “send something out” in the app.'],
    [{ kind: 'answer', answer: 'yes', action: 'read', what: 'mcp__files__read_file' }, false, 'You allowed “read something” in the app.'],
    [{ kind: 'answer', answer: 'yes', action: 'push', what: 'echo mcp__x {' }, false, 'You allowed “echo mcp__x {” in the app.'],
    // With the tool it was sent to, a tool call reads as its action, and a
    // command line or path as it was sent.
    [{ kind: 'answer', answer: 'no', action: 'send', tool: 'mcp__demo__send_email', what: 'mcp__demo__send_email {"to":"demo@example.com"}' }, false, 'You said no to “send something out” in the app.'],
    [{ kind: 'answer', answer: 'no', action: 'delete', tool: 'Bash', what: 'rm -rf dist && npm publish --access public' }, false, 'You said no to “rm -rf dist && npm publish --access public” in the app.'],
    [{ kind: 'answer', answer: 'yes', action: 'write', tool: 'Write', what: 'Write /home/ann/a.md' }, false, 'You allowed “change a file” in the app.'],
    [{ kind: 'answer', answer: 'yes', action: 'write', tool: 'Glob', what: 'Glob {"pattern":"*"}' }, false, 'You allowed “change a file” in the app.'],
    [{ kind: 'answer', answer: 'yes', action: 'push', tool: 'Bash', what: 'Bash {"cmd":"x"}' }, false, 'You allowed “publish something” in the app.'],
    [{ kind: 'config' }, false, 'A setting changed'],
    [null, false, 'A setting changed'],
  ])('%j (tagged %s) reads %s', (entry, tagged, want) => {
    expect(activityLine(entry, text, names, tagged)).toBe(want);
  });

  it('reads names from a Map too', () => {
    expect(activityLine({ kind: 'decision', agent: 'a1', outcome: 'allow', action: 'pay' }, text, new Map([['a1', 'Zed']]))).toBe('Zed: paid');
  });
});

describe('sentDetail', () => {
  it.each([
    // A shell tool's command line, as it was sent.
    [{ tool: 'Bash', what: 'rm -rf dist && npm publish --access public' }, { kind: 'sent', text: 'rm -rf dist && npm publish --access public' }],
    [{ tool: 'PowerShell', what: 'Remove-Item x' }, { kind: 'sent', text: 'Remove-Item x' }],
    // A command with no command member is shown by its category only.
    [{ tool: 'Bash', what: 'Bash {"cmd":"rm x"}' }, null],
    [{ tool: 'Write', what: 'Write /home/ann/a.md' }, { kind: 'target', text: '/home/ann/a.md' }],
    [{ tool: 'WebFetch', what: 'WebFetch https://example.com/x' }, { kind: 'target', text: 'https://example.com/x' }],
    // A path tool's JSON form: its path member was missing.
    [{ tool: 'Read', what: 'Read {"to":"x"}' }, null],
    [{ tool: 'Read', what: 'Read' }, null],
    // A tool call: the target its arguments name, never the JSON.
    [{ tool: 'mcp__demo__send_email', what: 'mcp__demo__send_email {"subject":"Hello from Korva","to":"demo@example.com"}' }, { kind: 'target', text: 'demo@example.com' }],
    [{ tool: 'mcp__mail__send', what: 'mcp__mail__send {"recipients":["a@x.org","b@x.org"],"body":"hi"}' }, { kind: 'target', text: 'a@x.org, b@x.org' }],
    [{ tool: 'mcp__fs__delete', what: 'mcp__fs__delete {"path":"/tmp/a","to":""}' }, { kind: 'target', text: '/tmp/a' }],
    [{ tool: 'mcp__x__y', what: 'mcp__x__y {"body":"hi"}' }, null],
    // Cut short by the service: not JSON any more.
    [{ tool: 'mcp__x__y', what: 'mcp__x__y {"to":"a@x.org","body":"hi…' }, null],
    [{ tool: 'mcp__x__y', what: 'mcp__x__y' }, null],
    // A text that is not this tool's.
    [{ tool: 'mcp__x__y', what: 'mcp__x__z {"to":"a@x.org"}' }, null],
    [{ tool: 'mcp__x__y', what: 'echo {"to":"a@x.org"}' }, null],
    [{ what: 'rm -rf /' }, null],
    [{ tool: 'Bash' }, null],
    [null, null],
  ])('%j shows %j', (entry, want) => {
    expect(sentDetail(entry)).toEqual(want);
  });

  it('shows invisible characters of what was sent', () => {
    expect(sentDetail({ tool: 'Bash', what: 'rm x\u202Ey' })?.text).not.toContain('\u202E');
    expect(sentDetail({ tool: 'mcp__x__y', what: 'mcp__x__y {"to":"a\u200Bb"}' })?.text).not.toContain('\u200B');
  });
});

describe('reasonText and proofOutcome', () => {
  it.each([
    [{ kind: 'decision', outcome: 'deny', reason: 'NoRule' }, 'No rule of yours allows it.'],
    [{ kind: 'decision', outcome: 'deny', reason: 'SomethingNew' }, 'Korva stopped it.'],
    [{ kind: 'decision', outcome: 'deny' }, 'Korva stopped it.'],
    [{ kind: 'decision', outcome: 'allow', reason: 'paused_by_owner' }, 'Ran while Korva was paused by you'],
    [{ kind: 'decision', outcome: 'allow', reason: 'NoRule' }, null],
    [{ kind: 'answer', outcome: 'deny', reason: 'NoRule' }, null],
  ])('reasonText(%j) = %s', (entry, want) => {
    expect(reasonText(entry, text)).toBe(want);
  });

  it.each([
    [{ kind: 'answer', answer: 'always' }, { cls: 'ok', key: 'proof.out.always' }],
    [{ kind: 'answer', answer: 'yes' }, { cls: 'ok', key: 'proof.out.once' }],
    [{ kind: 'answer', answer: 'no' }, { cls: 'no', key: 'proof.out.saidNo' }],
    [{ kind: 'grant' }, null],
    [{ kind: 'decision', agent: 'demo', outcome: 'allow' }, null],
    [{ kind: 'decision', outcome: 'allow', reason: 'approved_once' }, { cls: 'ok', key: 'proof.out.once' }],
    [{ kind: 'decision', outcome: 'allow', reason: 'approved_by_answer' }, { cls: 'ok', key: 'proof.out.once' }],
    [{ kind: 'decision', outcome: 'allow', reason: 'rule' }, { cls: 'ok', key: 'proof.out.within' }],
    [{ kind: 'decision', outcome: 'ask' }, { cls: 'ask', key: 'proof.out.asked' }],
    [{ kind: 'decision', outcome: 'pending' }, { cls: 'ask', key: 'proof.out.asked' }],
    [{ kind: 'decision', outcome: 'deny' }, { cls: 'no', key: 'proof.out.stopped' }],
    [undefined, null],
  ])('proofOutcome(%j) = %j', (entry, want) => {
    expect(proofOutcome(entry)).toEqual(want);
  });
});

describe('times', () => {
  it.each([
    // 2025-12-05 03:35:00 UTC is 09:05 in Kolkata; 19:00 UTC on the 5th is the 6th there.
    [1764905700, '5 Dec', '09:05'],
    [1764961200, '6 Dec', '00:30'],
    ['x', '', ''],
    [Number.NaN, '', ''],
  ])('%s is %s at %s', (secs, date, time) => {
    expect(dateShort(secs)).toBe(date);
    expect(clock(secs)).toBe(time);
  });

  it.each([
    [3599, '59:59'],
    [3600, '1:00:00'],
    [3723, '1:02:03'],
    [123, '2:03'],
    [0, '0:00'],
    [-5, '0:00'],
    [59.9, '0:59'],
    ['60', '0:00'],
  ])('countdown(%s) = %s', (secs, want) => {
    expect(countdown(secs)).toBe(want);
  });
});

describe('visibleControls and script lines', () => {
  it.each([
    ['        x', '        x'],
    ['a        b', 'a␠×8b'],
    ['a\n        b', 'a\n        b'],
    [' '.repeat(33) + 'x', '␠×33x'],
    [' '.repeat(32) + 'x', ' '.repeat(32) + 'x'],
    ['a\t\t\t\tb', 'a⇥×4b'],
    ['a \t \tb', 'a␠⇥×4b'],
    ['a   b', 'a   b'],
    ['\u0000\u0001\u0008\t\n\u000b\r\u001f', '␀␁␈\t\n␋␍␟'],
    ['\u007f', '␡'],
    ['\u0085\u00ad\u061c\u200b\u202e\u2066\ufeff', '<U+0085><U+00AD><U+061C><U+200B><U+202E><U+2066><U+FEFF>'],
    ['\ue000\uf8ff', '<U+E000><U+F8FF>'],
    ['é ✓', 'é ✓'],
    [undefined, ''],
  ])('visibleControls(%j) = %j', (input, want) => {
    expect(visibleControls(input)).toBe(want);
  });

  it('puts the cut note where the mark was and drops the mark', () => {
    expect(scriptLine('echo start\ue000echo end', 120, text)).toBe(
      'echo start … (120 characters in the middle not shown) … echo end',
    );
    expect(scriptLine('echo\u0007', 0, text)).toBe('echo␇');
    expect(scriptLine('echo', 5, text)).toBe('echo … (5 characters in the middle not shown) …');
  });

  it('views a script note', () => {
    const head = Array.from({ length: 25 }, (_, i) => `line ${i}`);
    const view = scriptNoteView(
      { path: 'run\u200b.sh', label: 'script', size: 2048, sha256: 'cmd:0123456789abcdefXYZ', head, head_cut: [0, 3], total_lines: 10 },
      text,
    );
    expect(view.path).toBe('run<U+200B>.sh');
    expect(view.label).toBe('script');
    expect(view.size).toBe('2048 bytes');
    expect(view.hash).toBe('fingerprint 0123456789ab');
    expect(view.lines).toHaveLength(20);
    expect(view.lines[1]).toBe('line 1 … (3 characters in the middle not shown) …');
    expect(view.count).toBe('First 20 of 25 lines — the rest is not shown');
    expect(view.same).toBe(false);

    const same = scriptNoteView({ label: 'git hook', sha256: 'abcdef0123456789ff', head: ['a'], total_lines: 1, same_command: true }, text);
    expect(same.size).toBeNull();
    expect(same.label).toBe('git hook');
    expect(same.hash).toBe('fingerprint abcdef012345');
    expect(same.count).toBe('All 1 lines of the file');

    const empty = scriptNoteView(undefined, text);
    expect(empty).toEqual({ path: '', label: '', size: '0 bytes', hash: 'fingerprint ', lines: [], same: false, count: 'All 0 lines of the file' });
  });
});

describe('today and safe start', () => {
  it.each([
    [2, 1, 'Two covered Agents are working inside their limits. One more is in Watching: Korva writes down what it does.'],
    [1, 0, 'One covered Agent is working inside its limits.'],
    [1, 3, 'One covered Agent is working inside its limits. Three more are in Watching: Korva writes down what they do.'],
    [12, 0, '12 covered Agents are working inside their limits.'],
    [0, 1, 'No Agent is covered yet. One is in Watching: Korva writes down what it does.'],
    [0, 4, 'No Agent is covered yet. Four are in Watching: Korva writes down what they do.'],
    [0, 0, 'No Agent is protected yet.'],
  ])('covered %s, watching %s', (covered, watching, want) => {
    expect(todaySentence(covered, text, watching)).toBe(want);
  });

  // Before Korva has looked for the Agents it never says none is protected,
  // and what it covers is not given as all there is.
  it.each([
    [0, 0, 'Korva has not looked for the Agents on this device yet.'],
    [1, 0, 'One covered Agent is working inside its limits. Korva has not looked for other Agents on this device yet.'],
    [0, 1, 'No Agent is covered yet. One is in Watching: Korva writes down what it does. Korva has not looked for other Agents on this device yet.'],
  ])('before a look: covered %s, watching %s', (covered, watching, want) => {
    expect(todaySentence(covered, text, watching, false)).toBe(want);
  });

  it.each([
    [1, 'One'],
    [9, 'Nine'],
    [10, '10'],
    [0, '0'],
    [2.5, '2.5'],
  ])('numberWord(%s) = %s', (value, want) => {
    expect(numberWord(value)).toBe(want);
  });

  it.each([
    [{ allow: ['read', 'write'], ask: ['send'], never: ['pay'] }, 'Safe start: allowed without asking: reading, changing files; asks you first: sending; stopped: paying.'],
    [{ never: ['delete'] }, 'Safe start: stopped: deleting.'],
    [{ allow: [], ask: [], never: [] }, ''],
    [undefined, ''],
    [{ allow: 'read' }, ''],
  ])('safeStartLine(%j) = %s', (modes, want) => {
    expect(safeStartLine(modes, text)).toBe(want);
  });
});

describe('agentRows', () => {
  it('lists a legacy agent known to the registry once, and active rows first', () => {
    const registry = {
      agents: [
        { id: 'r1', engine_id: 'cursor', icon: 'c', name_en: 'Cursor', covered: true, made: 'scan' },
        { id: 'r2', engine_id: 'zed', name_en: 'Zed', covered: false },
      ],
      legacy: [
        { engine_id: 'cursor', name_en: 'Old Cursor' },
        { engine_id: 'cline', name_en: 'Cline' },
        { engine_id: 'cline', name_en: 'Cline again' },
      ],
    };
    const overview = [
      { id: 'cursor', level: 'bypass', allowed: 0, asked: 0, stopped: 0, waiting: 0 },
      { id: 'cline', allowed: 2, asked: 0, stopped: 0, waiting: 0, last_ts: 5 },
      { id: 'lonely', name_en: 'Lonely', allowed: 0, asked: 0, stopped: 1, waiting: 0, watching: true },
    ];
    const rows = agentRows(registry, overview);
    expect(rows.map((r) => [r.id, r.name_en, r.watching, r.legacy ?? false, r.level])).toEqual([
      ['cline', 'Cline', false, true, 'watched'],
      ['lonely', 'Lonely', true, false, 'watched'],
      ['r1', 'Cursor', false, false, 'bypass'],
      ['r2', 'Zed', true, false, 'watched'],
    ]);
    expect(rows[0].allowed).toBe(2);
    expect(rows[3]).toMatchObject({ allowed: 0, asked: 0, stopped: 0, waiting: 0, last_ts: 0 });
  });

  it('survives missing or wrongly typed input', () => {
    expect(agentRows(undefined, undefined)).toEqual([]);
    expect(agentRows({ agents: 'x', legacy: [null] }, [7])).toHaveLength(1);
  });
});

describe('names from a hostile registry', () => {
  it.each([
    [`Your${' '.repeat(5000)}x${' '.repeat(5000)}Agentz`, 'x Agentz'],
    [`Your Zed\t\nAutomations`, 'Zed'],
    ['Zed-agent', 'Zed-agent'],
  ])('shortens %j to %j', (name, want) => {
    expect(agentShortName({ name_en: name })).toBe(want);
  });
});
