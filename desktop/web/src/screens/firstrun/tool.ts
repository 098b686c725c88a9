// Reading what the korva tool prints for "scan" and "protect-all". The tool
// runs over files an agent may have written, so every member is read with
// care: a member of the wrong type is left out, never guessed at, and an
// output that is not one JSON object counts as a failure of the tool.
import { markLooked } from '../../frame/look';
import type { Lookup } from '../../text/dictionary';
import { str, type Obj } from '../../pieces/reading';
import { visibleControls } from '../../pieces/texts';

export interface FoundAgent {
  id: string;
  config: string;
  servers: number;
  protected: boolean;
  name_en: string;
  // Some of its servers are behind Korva and some not (the tool's
  // `partly_covered`); such an agent is not protected.
  partly?: boolean;
}

export interface FoundKey {
  name: string;
  kind: string;
  file: string;
  fingerprint: string;
}

export interface ProtectResult {
  id: string;
  status: string;
  // The tool's reason, for a result it could not reach.
  detail?: string;
}

export interface ToolResult {
  found: FoundAgent[];
  keys: FoundKey[];
  results: ProtectResult[];
  // What the signed rules in force do, in the tool's words (the same words
  // `korva init` prints); absent when the tool could not read the rules.
  safeStart?: string;
}

function isObj(value: unknown): value is Obj {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

function objects(value: unknown): Obj[] {
  return Array.isArray(value) ? value.filter(isObj) : [];
}

// A count of tools is a whole number of at least zero; anything else shows
// no count rather than a made-up one.
function count(value: unknown): number {
  return typeof value === 'number' && Number.isInteger(value) && value > 0 ? value : 0;
}

// Gives null when the output is not a JSON object: the screens then show
// their failure line and keep the step.
export function readToolResult(output: unknown): ToolResult | null {
  if (!isObj(output)) return null;
  const safeStart = str(output.safe_start);
  return {
    ...(safeStart !== '' ? { safeStart } : {}),
    found: objects(output.found).map((a) => ({
      id: str(a.id),
      config: str(a.config),
      servers: count(a.servers),
      protected: a.protected === true,
      name_en: str(a.name_en),
      ...(a.partly_covered === true ? { partly: true } : {}),
    })),
    keys: objects(output.keys).map((k) => ({
      name: str(k.name),
      kind: str(k.kind),
      file: str(k.file),
      fingerprint: str(k.fingerprint),
    })),
    results: objects(output.results).map((r) => {
      const detail = str(r.detail);
      return detail !== '' ? { id: str(r.id), status: str(r.status), detail } : { id: str(r.id), status: str(r.status) };
    }),
  };
}

// Runs the tool through the given bridge call. A tool that cannot be run,
// fails, or prints something other than a JSON object gives null; the
// reason the tool or the application gave, when there is one, goes to
// `onFailure`, so the person reads why rather than only "try again".
export async function runTool(
  run: (which: 'scan' | 'protect-all') => Promise<unknown>,
  which: 'scan' | 'protect-all',
  onFailure?: (reason: string) => void,
): Promise<ToolResult | null> {
  try {
    const result = readToolResult(await run(which));
    // Both commands read the Agents' settings first: from now on the
    // screens may speak of what was found.
    if (result !== null) markLooked();
    return result;
  } catch (error) {
    onFailure?.(toolFailureReason(error));
    return null;
  }
}

// The words of a failed run worth showing: the tool's own reason after the
// application's "korva failed: ", or the application's sentence; nothing
// for the page's internal errors.
export function toolFailureReason(error: unknown): string {
  // A reply that is no JSON says nothing a person can act on.
  if (error instanceof SyntaxError) return '';
  const message = error instanceof Error ? error.message : typeof error === 'string' ? error : '';
  const prefix = 'korva failed: ';
  if (message.startsWith(prefix)) return visibleControls(message.slice(prefix.length)).trim();
  if (message === '' || message === 'cli' || message === 'korva failed' || message === 'not inside the shell') return '';
  return visibleControls(message).trim();
}

// The last two parts of a settings file's path, split at either kind of
// slash, so a Windows path and a Unix path read the same way.
export function keyFileShort(path: string): string {
  return path
    .split(/[/\\]/)
    .filter((part) => part !== '')
    .slice(-2)
    .join('/');
}

export function foundHeading(found: readonly FoundAgent[], text: Lookup): string {
  return found.length === 0 ? text('setup.foundNone') : text('setup.found', { n: found.length });
}

// "{n} tools" when the agent has tools, then " · Korva is connected" when
// Korva already stands in front of it.
export function agentLine(agent: FoundAgent, text: Lookup): string {
  let line = agent.servers > 0 ? text('setup.tools', { n: agent.servers }) : '';
  if (agent.protected) line += text('setup.sep') + text('setup.connected');
  else if (agent.partly === true) line += text('setup.sep') + text('setup.partly');
  return line;
}

export function keyLine(key: FoundKey, text: Lookup): string {
  return text('setup.keyLine', { name: key.name, kind: key.kind, file: keyFileShort(key.file), fp: key.fingerprint });
}
