// The parts of the Passes screen: the person's passes, the dial, the
// ready-made packs and the form that makes a new pass.
import type { VNode } from 'preact';

import type { ScreenProps } from '../../frame/screen';
import { plainWords } from '../../pieces/texts';
import type { Lookup } from '../../text/dictionary';
import { dialsOf, passCard, passNoneLines, passStatusText, str, type Obj } from './words';

const MAX_SENTENCE = 500;
export const FALLBACK_AGENT = 'claude-code';

export function PassCard({ cards, text }: { cards: unknown; text: ScreenProps['text'] }): VNode {
  const card = passCard(cards, plainWords);
  const column = (title: string, items: string[]) => (
    <div class="col">
      <h4>{title}</h4>
      <ul>{items.length === 0 ? <li>{text('pass.nothing')}</li> : items.map((item, i) => <li key={i}>{item}</li>)}</ul>
    </div>
  );
  return (
    <div class="pass-card">
      <p>
        <b>{card.summary}</b>
      </p>
      <div class="cols">
        {column(text('pass.alone'), card.alone)}
        {column(text('pass.asks'), card.asks)}
        {column(text('pass.never'), card.never)}
      </div>
    </div>
  );
}

export interface PassListProps {
  passes: Obj[];
  agents: Obj[];
  overview: ScreenProps['state']['overview'];
  whoOf: (id: string) => string;
  revoke: (id: unknown) => Promise<void>;
  text: Lookup;
}

export function PassList({ passes, agents, overview, whoOf, revoke, text }: PassListProps): VNode {
  return (
    <>
      <h3>{text('pass.yours')}</h3>
      {passes.length === 0 ? (
        <div class="pass-none">
          {passNoneLines(overview === null ? [] : agents, text).map((line) => (
            <p key={line}>{line}</p>
          ))}
        </div>
      ) : (
        passes.map((p, i) => (
          <article key={i} class="card pass">
            <h4>
              {text('pass.for', { who: whoOf(str(p.agent_id)) })}
              {' · '}
              {passStatusText(p.status, text)}
            </h4>
            <PassCard cards={p.card} text={text} />
            {p.status === 'active' ? (
              <p>
                <button type="button" aria-describedby={`pass-cancel-${i}`} onClick={() => void revoke(p.id)}>
                  {text('pass.cancel')}
                </button>
                <small class="hint" id={`pass-cancel-${i}`}>
                  {text('pass.cancel.hint')}
                </small>
              </p>
            ) : null}
          </article>
        ))
      )}
    </>
  );
}

export function DialChoice({ report, dial, setDial, text }: { report: Obj; dial: string; setDial: (dial: string) => Promise<void>; text: Lookup }): VNode {
  return (
    <>
      <h3>{text('pass.dial.title')}</h3>
      <div class="dials">
        {dialsOf(report).map((d) => (
          <p key={d}>
            <button type="button" aria-pressed={d === dial ? 'true' : 'false'} aria-describedby={`dial-${d}`} onClick={() => void setDial(d)}>
              {text(`dial.${d}`)}
            </button>
            <small class="hint" id={`dial-${d}`}>
              {text(`dial.${d}.hint`)}
            </small>
          </p>
        ))}
      </div>
    </>
  );
}

export function PackList({ packs, usePack, text }: { packs: Obj[]; usePack: (p: Obj) => void; text: Lookup }): VNode {
  return (
    <>
      <h3>{text('pass.packs')}</h3>
      {packs.map((p, i) => (
        <article key={i} class="card pack">
          <p>
            <b>{plainWords(p.en)}</b>
          </p>
          <p>{plainWords(p.desc_en)}</p>
          <button type="button" aria-describedby={`pack-use-${i}`} onClick={() => usePack(p)}>
            {text('pass.use')}
          </button>
          <small class="hint" id={`pack-use-${i}`}>
            {text('pass.use.hint')}
          </small>
        </article>
      ))}
    </>
  );
}

export interface PassFormProps {
  sentence: string;
  setSentence: (sentence: string) => void;
  agent: string;
  setAgent: (agent: string) => void;
  agentSent: string;
  agents: Obj[];
  whoOf: (id: string) => string;
  pack: string;
  setPack: (pack: string) => void;
  packs: Obj[];
  setPreview: (preview: unknown) => void;
  text: Lookup;
}

// The sentence, the agent and the pack of a new pass.
export function PassFields({ sentence, setSentence, agent, setAgent, agentSent, agents, whoOf, pack, setPack, packs, setPreview, text }: PassFormProps): VNode {
  return (
    <>
      <h3>{text('pass.make')}</h3>
      <label for="pass-sentence">{text('pass.what')}</label>
      <input
        id="pass-sentence"
        type="text"
        maxLength={MAX_SENTENCE}
        placeholder={text('pass.what.placeholder')}
        aria-describedby="pass-sentence-h"
        value={sentence}
        onInput={(event) => {
          setSentence((event.currentTarget as HTMLInputElement).value);
          setPreview(null);
        }}
      />
      <small class="hint" id="pass-sentence-h">
        {text('pass.what.hint')}
      </small>
      <label for="pass-agent">{text('pass.agent')}</label>
      <select
        id="pass-agent"
        aria-describedby="pass-agent-h"
        value={agent !== '' ? agent : agentSent}
        onChange={(event) => setAgent((event.currentTarget as HTMLSelectElement).value)}
      >
        {agents.length === 0 ? (
          <option value={FALLBACK_AGENT}>{FALLBACK_AGENT}</option>
        ) : (
          agents.map((a, i) => (
            <option key={i} value={str(a.id)}>
              {whoOf(str(a.id))}
            </option>
          ))
        )}
      </select>
      <small class="hint" id="pass-agent-h">
        {text('pass.agent.hint')}
      </small>
      <label for="pass-pack">{text('pass.pack')}</label>
      <select
        id="pass-pack"
        aria-describedby="pass-pack-h"
        value={pack}
        onChange={(event) => {
          setPack((event.currentTarget as HTMLSelectElement).value);
          setPreview(null);
        }}
      >
        <option value="">{text('pass.pack.auto')}</option>
        {packs.map((p, i) => (
          <option key={i} value={str(p.id)}>
            {plainWords(p.en)}
          </option>
        ))}
      </select>
      <small class="hint" id="pass-pack-h">
        {text('pass.pack.hint')}
      </small>
    </>
  );
}

export interface PassPreviewProps {
  canShow: boolean;
  create: (asPreview: boolean) => Promise<void>;
  error: string | null;
  preview: unknown;
  setPreview: (preview: unknown) => void;
  text: Lookup;
}

// Showing the pass before it is made, and making it.
export function PassPreview({ canShow, create, error, preview, setPreview, text }: PassPreviewProps): VNode {
  return (
    <>
      <p>
        <button type="button" class="primary" disabled={!canShow} aria-describedby="pass-show-h" onClick={() => void create(true)}>
          {text('pass.show')}
        </button>
        <small class="hint" id="pass-show-h">
          {text('pass.show.hint')}
        </small>
      </p>
      {error !== null ? (
        <p class="warn" role="alert">
          {error}
        </p>
      ) : null}
      {preview !== null ? (
        <div class="card preview">
          <PassCard cards={preview} text={text} />
          <button type="button" class="primary" aria-describedby="pass-save-h" onClick={() => void create(false)}>
            {text('pass.save')}
          </button>
          <small class="hint" id="pass-save-h">
            {text('pass.save.hint')}
          </small>
          <button type="button" aria-describedby="pass-over-h" onClick={() => setPreview(null)}>
            {text('pass.over')}
          </button>
          <small class="hint" id="pass-over-h">
            {text('pass.over.hint')}
          </small>
        </div>
      ) : null}
    </>
  );
}
