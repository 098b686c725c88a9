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
import { DialChoice, FALLBACK_AGENT, PackList, PassFields, PassList, PassPreview } from './pass-parts';
import { usePoll, useLive } from './poll';
import { list, obj, passErrorText, str, type Obj } from './words';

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

      <PassList passes={passes} agents={agents} overview={state.overview} whoOf={whoOf} revoke={revoke} text={text} />

      <DialChoice report={report} dial={dial} setDial={setDial} text={text} />

      <PackList packs={packs} usePack={usePack} text={text} />

      <PassFields
        sentence={sentence}
        setSentence={setSentence}
        agent={agent}
        setAgent={setAgent}
        agentSent={agentSent}
        agents={agents}
        whoOf={whoOf}
        pack={pack}
        setPack={setPack}
        packs={packs}
        setPreview={setPreview}
        text={text}
      />
      <PassPreview canShow={canShow} create={create} error={error} preview={preview} setPreview={setPreview} text={text} />
    </div>
  );
}
