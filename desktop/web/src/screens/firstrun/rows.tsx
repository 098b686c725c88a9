// The rows and cards that show what the korva tool found. The first run and
// the Agents screen's set-up section both show them, so they live here, apart
// from either screen.
import type { ComponentChildren, VNode } from 'preact';

import { agentInitials, agentShortName } from '../../pieces/texts';
import type { Lookup } from '../../text/dictionary';
import { agentLine, foundHeading, keyLine, type FoundAgent, type FoundKey } from './tool';

export { runTool, readToolResult, keyFileShort, foundHeading, agentLine, keyLine } from './tool';
export type { FoundAgent, FoundKey, ProtectResult, ToolResult } from './tool';

export interface AgentRowProps {
  agent: FoundAgent;
  text: Lookup;
  // Shown at the end of the row, such as a result tag.
  tag?: ComponentChildren;
}

export function AgentRow({ agent, text, tag }: AgentRowProps): VNode {
  const line = agentLine(agent, text);
  return (
    <li class="qz-row" data-agent={agent.id}>
      <span class="qz-initials" aria-hidden="true">
        {agentInitials(agent)}
      </span>
      <span class="qz-row-main">
        <b>{agentShortName(agent)}</b>
        {line !== '' ? <small class="qz-row-line">{line}</small> : null}
      </span>
      {tag ?? null}
    </li>
  );
}

export interface ResultTagProps {
  // The status shown, as shownResult gives it.
  status: string;
  // The tool's reason for a result it could not reach.
  detail?: string;
  words: (status: string) => string;
}

// The result of protect-all beside one agent: a chip, and for a failure the
// tool's reason after it, so the person sees why.
export function ResultTag({ status, detail, words }: ResultTagProps): VNode {
  return (
    <span class="qz-result">
      <span class="qz-tag" data-result={status} data-up={status === 'protected' || status === 'already' ? 'ok' : undefined}>
        {words(status)}
      </span>
      {detail !== undefined && detail !== '' && status !== 'protected' && status !== 'already' ? (
        <small class="qz-result-detail">{detail}</small>
      ) : null}
    </span>
  );
}

export interface FoundListProps {
  found: readonly FoundAgent[];
  text: Lookup;
  tagFor?: (agent: FoundAgent) => ComponentChildren;
}

// The found heading and one row per agent.
export function FoundList({ found, text, tagFor }: FoundListProps): VNode {
  return (
    <section class="qz-found">
      <h2>{foundHeading(found, text)}</h2>
      {found.length > 0 ? (
        <ul class="qz-rows">
          {found.map((agent, i) => (
            <AgentRow key={`${agent.id}\u0000${agent.config}\u0000${i}`} agent={agent} text={text} tag={tagFor?.(agent)} />
          ))}
        </ul>
      ) : null}
    </section>
  );
}

export interface KeysCardProps {
  keys: readonly FoundKey[];
  text: Lookup;
  // What closes the card: a button in the first run, a sentence elsewhere.
  children?: ComponentChildren;
}

// Nothing when no key was found.
export function KeysCard({ keys, text, children }: KeysCardProps): VNode | null {
  if (keys.length === 0) return null;
  return (
    <section class="qz-card qz-keys" role="note">
      <h3>{text('setup.keysTitle')}</h3>
      <p>{text('setup.keysSentence', { n: keys.length })}</p>
      <ul>
        {keys.map((key, i) => (
          <li key={i} class="qz-mono">
            {keyLine(key, text)}
          </li>
        ))}
      </ul>
      {children ?? null}
    </section>
  );
}

export interface HintedProps {
  id: string;
  label: string;
  hint: string;
  disabled?: boolean;
  primary?: boolean;
  onClick: () => void;
}

// A button with its hint, which is read out with it.
export function Hinted({ id, label, hint, disabled, primary, onClick }: HintedProps): VNode {
  return (
    <div class="qz-act">
      <button type="button" class={primary ? 'qz-btn pri' : 'qz-btn'} disabled={disabled} aria-describedby={id} onClick={onClick}>
        {label}
      </button>
      <small class="qz-hint" id={id}>
        {hint}
      </small>
    </div>
  );
}

// The line shown when the tool failed.
export function ToolFailed({ reason, text }: { reason: string; text: Lookup }): VNode {
  return (
    <p class="qz-banner warn" role="alert">
      {reason !== '' ? text('setup.toolFailedWhy', { reason }) : text('setup.toolFailed')}
    </p>
  );
}
