// The real korvad from the test build tree, on port 0, against a data
// folder that korva-fixture prepared.
import { spawn, spawnSync, type ChildProcess } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, watch, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { KORVA_FIXTURE, KORVAD, TZ_OFFSET_SECS } from './paths';

export interface FixtureSpec {
  key_byte?: number;
  rules?: { id: string; action: string; mode: 'allow' | 'ask' | 'never' }[];
  agents?: { id: string; token: string }[];
  ledger?: { kind: string; ts: number; body: unknown }[];
  rule_set?: unknown;
  // The second key's settings, signed with the folder's owner key.
  second_key?: {
    kind: string;
    version: number;
    holders: { id: string; name: string; role: string }[];
    rules: { pay_over: number | null; new_payee: boolean; publish_or_send: boolean };
    wait_secs: number;
  };
  // Closes the proof records that are over at this time, as the service does.
  close_proofs_at?: number;
  // Crafted records, signed as given and written to a path inside the folder.
  signed?: { file: string; payload: unknown; key_byte?: number }[];
}

export const CLAUDE_TOKEN = 'claude-code-test-token';
export const DEFAULT_SPEC: FixtureSpec = { agents: [{ id: 'claude-code', token: CLAUDE_TOKEN }] };

// The environment of the test process without any KORVA_ variable, so a
// developer's own settings never reach the programs under test.
export function cleanEnv(changes: Record<string, string>): Record<string, string> {
  const env: Record<string, string> = {};
  for (const [name, value] of Object.entries(process.env)) {
    if (value !== undefined && !name.startsWith('KORVA_')) {
      env[name] = value;
    }
  }
  return { ...env, ...changes };
}

export function makeTempDir(prefix: string): string {
  return mkdtempSync(join(tmpdir(), prefix));
}

export function prepareHome(dir: string, spec: FixtureSpec = DEFAULT_SPEC): void {
  const specFile = join(dir, '..', `${dir.split('/').pop()}-spec.json`);
  writeFileSync(specFile, JSON.stringify(spec));
  // The tool reads local days with the offset the service is given.
  const run = spawnSync(KORVA_FIXTURE, [dir, specFile], {
    encoding: 'utf8',
    env: cleanEnv({ KORVA_TZ_OFFSET_SECS: String(TZ_OFFSET_SECS) }),
  });
  rmSync(specFile, { force: true });
  if (run.status !== 0) {
    throw new Error(`korva-fixture failed: ${run.stderr}`);
  }
}

function readDaemonJson(home: string): { pid: number; port: number } | undefined {
  try {
    const parsed = JSON.parse(readFileSync(join(home, 'daemon.json'), 'utf8'));
    return typeof parsed.pid === 'number' && typeof parsed.port === 'number' ? parsed : undefined;
  } catch {
    return undefined;
  }
}

export class Korvad {
  private constructor(
    readonly home: string,
    readonly port: number,
    private readonly child: ChildProcess,
  ) {}

  get ownerToken(): string {
    return readFileSync(join(this.home, 'daemon.token'), 'utf8').trim();
  }

  get url(): string {
    return `http://127.0.0.1:${this.port}`;
  }

  // Starts korvad and waits, by watching the data folder, until daemon.json
  // names this process and its port.
  static start(home: string, env: Record<string, string> = {}): Promise<Korvad> {
    const child = spawn(KORVAD, ['run'], {
      env: cleanEnv({ KORVA_HOME: home, KORVA_TZ_OFFSET_SECS: String(TZ_OFFSET_SECS), ...env }),
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    let stderr = '';
    child.stderr?.on('data', (chunk: Buffer) => {
      stderr += chunk.toString();
    });
    return new Promise((resolve, reject) => {
      const watcher = watch(home);
      const timer = setTimeout(() => finish(new Error(`korvad did not start in time: ${stderr}`)), 60_000);
      const finish = (error?: Error) => {
        watcher.close();
        clearTimeout(timer);
        child.off('exit', onExit);
        if (error) {
          child.kill('SIGKILL');
          reject(error);
          return;
        }
        resolve(new Korvad(home, readDaemonJson(home)!.port, child));
      };
      const check = () => {
        const d = readDaemonJson(home);
        if (d && d.pid === child.pid && d.port > 0) {
          finish();
        }
      };
      const onExit = (code: number | null) => finish(new Error(`korvad ended with ${code}: ${stderr}`));
      child.on('exit', onExit);
      watcher.on('change', check);
      check();
    });
  }

  async stop(): Promise<void> {
    if (this.child.exitCode !== null || this.child.signalCode !== null) {
      return;
    }
    const ended = new Promise<void>((resolve) => this.child.once('exit', () => resolve()));
    this.child.kill('SIGTERM');
    const timer = setTimeout(() => this.child.kill('SIGKILL'), 10_000);
    await ended;
    clearTimeout(timer);
  }
}

// A real Claude Code pre-hook body for one tool call.
export function hookBody(toolName: string, toolInput: Record<string, unknown>, cwd = '/home/ann/proj'): string {
  return JSON.stringify({
    session_id: 's-1',
    transcript_path: '/home/ann/.claude/projects/proj/s-1.jsonl',
    cwd,
    hook_event_name: 'PreToolUse',
    tool_name: toolName,
    tool_input: toolInput,
    tool_use_id: 'toolu_01',
  });
}

// Posts a hook body to the service as the agent whose token is given, the
// way the agent's hook bridge does; gives the status and the parsed reply.
export async function postHook(
  korvad: Korvad,
  body: string,
  token = CLAUDE_TOKEN,
): Promise<{ status: number; json: Record<string, unknown> }> {
  const response = await fetch(`${korvad.url}/v1/hook/pre`, {
    method: 'POST',
    headers: { 'x-korva-token': token, 'content-type': 'application/json' },
    body,
  });
  const text = await response.text();
  return { status: response.status, json: text === '' ? {} : JSON.parse(text) };
}
