// The Passes screen, shown as the "What they may do" tab: the passes, the
// dial, the ready-made passes and the form that makes a new one. Every pass
// decision is the service's; the screen sends what the person typed and shows
// the cards the service returns.
import type { VNode } from 'preact';
import { useState } from 'preact/hooks';

import type { ScreenProps } from '../../frame/screen';
import { agentName, plainWords } from '../../pieces/texts';
import { apiPath } from '../../shell/api-path';
import { serviceCall } from '../../shell/bridge';
import { usePoll, useLive } from './poll';
import { dialsOf, list, passNoneLines, obj, passCard, passErrorText, passStatusText, str, type Obj } from './words';

const MAX_SENTENCE = 500;
const FALLBACK_AGENT = 'claude-code';

function PassCard({ cards, text }: { cards: unknown; text: ScreenProps['text'] }): VNode {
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

export function PassesScreen({ text, state, pollNow }: Pick<ScreenProps, 'text' | 'state' | 'pollNow'>): VNode {
  const [report, setReport] = useState<Obj>({});
  const [sentence, setSentence] = useState('');
  const [pack, setPack] = useState('');
  const [agent, setAgent] = useState('');
  const [preview, setPreview] = useState<unknown>(null);
  const [error, setError] = useState<string | null>(null);
  const [why, setWhy] = useState(false);
  const live = useLive();

  const load = async () => {
    const reply = await serviceCall('GET', apiPath.pass);
    if (live() && reply.status === 200) setReport(obj(reply.json));
  };
  usePoll(load, 2000);
  const pollAgain = () => {
    void load().catch(() => {});
    pollNow();
  };

  const agents = list(obj(state.overview).agents).map(obj);
  const names = new Map(agents.map((a) => [str(a.id), agentName(a)]));
  const whoOf = (id: string) => names.get(id) ?? id;
  const agentSent = agent !== '' ? agent : agents.length > 0 ? str(agents[0].id) : FALLBACK_AGENT;
  const packs = list(report.packs).map(obj);
  const passes = list(report.passes).map(obj);

  const create = async (asPreview: boolean) => {
    if (asPreview) setError(null);
    const body = { sentence, pack, agent_id: agentSent, preview: asPreview };
    let reply: { status: number; json: unknown };
    try {
      reply = await serviceCall('POST', apiPath.passCreate, body);
    } catch {
      reply = { status: 0, json: {} };
    }
    if (!live()) return;
    if (reply.status === 200) {
      if (asPreview) {
        setPreview(obj(reply.json).card ?? {});
      } else {
        setPreview(null);
        setSentence('');
        setError(null);
        pollAgain();
      }
      return;
    }
    if (asPreview) setPreview(null);
    setError(passErrorText(reply.json, text));
  };

  const setDial = async (dial: string) => {
    try {
      const reply = await serviceCall('POST', apiPath.dial, { dial });
      if (live() && reply.status !== 200) setError(passErrorText(reply.json, text));
    } catch {
      if (live()) setError(passErrorText({}, text));
    }
    pollAgain();
  };

  const revoke = async (id: unknown) => {
    try {
      await serviceCall('POST', apiPath.passRevoke, { id });
    } catch {
      // The next poll shows whether the pass was cancelled.
    }
    pollAgain();
  };

  const usePack = (p: Obj) => {
    setPack(str(p.id));
    if (sentence.trim() === '') setSentence(plainWords(p.en));
    setPreview(null);
  };

  const canShow = sentence.trim() !== '' || pack !== '';
  const dial = str(report.dial);

  return (
    <div class="passes">
      <h2>{text('pass.title')}</h2>
      <p>{text('pass.sentence')}</p>
      <p>
        <button type="button" class="link" aria-expanded={why ? 'true' : 'false'} aria-describedby="pass-why-h" onClick={() => setWhy(!why)}>
          {text('pass.why')}
        </button>
        <small class="hint" id="pass-why-h">
          {text('pass.why.hint')}
        </small>
      </p>
      {why ? <div class="card">{text('pass.why.card')}</div> : null}
      {report.tampered === true ? (
        <p class="warn" role="alert">
          {text('pass.tampered')}
        </p>
      ) : null}

      <h3>{text('pass.yours')}</h3>
      {passes.length === 0 ? (
        <div class="pass-none">
          {passNoneLines(state.overview === null ? [] : agents, text).map((line) => (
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
    </div>
  );
}
