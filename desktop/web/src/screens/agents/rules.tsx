// The rules table and the saved answers. The screen decides nothing itself:
// every change goes to the service, which checks, signs and stores it, and the
// screen then loads both views again. It does not poll.
import type { VNode } from 'preact';
import { useEffect, useState } from 'preact/hooks';

import type { ScreenProps } from '../../frame/screen';
import { agentInitials, agentName, clock } from '../../pieces/texts';
import { apiPath, type ServicePath } from '../../shell/api-path';
import { serviceCall } from '../../shell/bridge';
import { TabBar } from './tabbar';
import { useLive } from './poll';
import {
  ACTION_KINDS,
  answerSentence,
  baseRules,
  currentMode,
  exposureReason,
  levelMark,
  levelText,
  limitText,
  list,
  MODES,
  modeText,
  obj,
  rulesErrorText,
  str,
  whatText,
  withNewRule,
  withoutRule,
  withRuleMode,
  type NewRuleFields,
  type Obj,
} from './words';

type Depth = 'simple' | 'custom' | 'code';

export function RulesScreen({ text, state }: Pick<ScreenProps, 'text' | 'state'>): VNode {
  const [view, setView] = useState<Obj | null>(null);
  const [answers, setAnswers] = useState<Obj[]>([]);
  const [depth, setDepth] = useState<Depth>('simple');
  const [message, setMessage] = useState<{ ok: boolean; text: string } | null>(null);
  const [yaml, setYaml] = useState('');
  const [fields, setFields] = useState<NewRuleFields>({ kind: 'send', mode: 'ask', limit: '', to: '' });
  const live = useLive();

  const load = async () => {
    const [rules, saved] = await Promise.allSettled([serviceCall('GET', apiPath.rules), serviceCall('GET', apiPath.answers)]);
    if (!live()) return;
    if (rules.status === 'fulfilled' && rules.value.status === 200) setView(obj(rules.value.json));
    setAnswers(saved.status === 'fulfilled' ? list(obj(saved.value.json).answers).map(obj) : []);
  };
  useEffect(() => {
    void load();
  }, []);

  // The editor takes the stored text whenever the stored version changes,
  // and keeps the person's text otherwise (a refused save included).
  const version = view === null ? undefined : view.version;
  useEffect(() => {
    if (view !== null) setYaml(str(view.yaml));
  }, [version, view === null]);

  const save = async (path: ServicePath, body: unknown) => {
    let said: { ok: boolean; text: string };
    try {
      const reply = await serviceCall('POST', path, body);
      said =
        reply.status === 200
          ? { ok: true, text: text('rules.saved', { n: String(obj(reply.json).version ?? '') }) }
          : { ok: false, text: rulesErrorText(reply.json, text) };
    } catch {
      said = { ok: false, text: rulesErrorText({}, text) };
    }
    if (live()) setMessage(said);
    await load();
  };
  const quiet = async (path: ServicePath, id: unknown) => {
    try {
      await serviceCall('POST', path, { id });
    } catch {
      // The reload shows whether anything changed.
    }
    await load();
  };
  const saveRules = (rules: Obj | null) => {
    if (rules !== null) void save(apiPath.rules, { rules });
  };

  if (view === null) {
    return (
      <section class="rules">
        <h2>{text('rules.title')}</h2>
      </section>
    );
  }

  const agents = list(obj(state.overview).agents).map(obj);
  const exposure = obj(view.exposure);
  const slipHash = str(view.slip_hash);

  return (
    <section class="rules" aria-labelledby="rules-h">
      <h2 id="rules-h">{text('rules.title')}</h2>
      <p>
        <small>
          {text('rules.version', { n: String(view.version ?? '') })}
          {' · '}
          {text('rules.chain')}
        </small>
      </p>
      <TabBar
        label={text('rules.tabs')}
        idPrefix="rules"
        tabs={(['simple', 'custom', 'code'] as const).map((id) => ({ id, label: text(`rules.tab.${id}`) }))}
        chosen={depth}
        choose={(id) => setDepth(id as Depth)}
      />
      {message !== null ? (
        <p class={message.ok ? 'banner' : 'banner warn'} role="status">
          {message.text}
        </p>
      ) : null}

      <h3>{text('answers.title')}</h3>
      <p>{text('answers.sentence')}</p>
      {answers.length === 0 ? (
        <p>{text('answers.none')}</p>
      ) : (
        <ul class="answers">
          {answers.map((a, i) => (
            <li key={i}>
              <span>{answerSentence(a, text)}</span>
              <small>{a.can_undo === true ? text('answers.until', { time: clock(a.undo_until) }) : text('answers.closed')}</small>
              {a.can_undo === true ? (
                <button type="button" class="small" onClick={() => void quiet(apiPath.answersUndo, a.id)}>
                  {text('answers.undo')}
                </button>
              ) : null}
              <button type="button" class="small" onClick={() => void quiet(apiPath.answersRemove, a.id)}>
                {text('answers.remove')}
              </button>
            </li>
          ))}
        </ul>
      )}

      <div role="tabpanel" id={`rules-panel-${depth}`} aria-labelledby={`rules-tab-${depth}`}>
        {depth === 'simple' ? (
          <>
            <p>{text('simple.sentence')}</p>
            {ACTION_KINDS.map((kind) => {
              const now = currentMode(view.safe_start, kind);
              return (
                <div key={kind} class="simple-row">
                  <span id={`simple-${kind}`}>{whatText(kind, text)}</span>
                  <span role="group" aria-labelledby={`simple-${kind}`}>
                    {MODES.map((mode) => (
                      <button
                        key={mode}
                        type="button"
                        aria-pressed={mode === now ? 'true' : 'false'}
                        onClick={() => void save(apiPath.rulesSimple, { action: kind, mode })}
                      >
                        {modeText(mode, text)}
                      </button>
                    ))}
                  </span>
                </div>
              );
            })}
          </>
        ) : null}
        {depth === 'custom' ? (
          <>
            <p>{text('custom.sentence')}</p>
            <table>
              <thead>
                <tr>
                  <th>{text('custom.agent')}</th>
                  <th>{text('custom.what')}</th>
                  <th>{text('custom.where')}</th>
                  <th>{text('custom.limit')}</th>
                  <th>{text('custom.then')}</th>
                  <th />
                </tr>
              </thead>
              <tbody>
                {baseRules(view.rules).map((rule, i) => {
                  const id = str(rule.id);
                  return (
                    <tr key={i}>
                      <td>{str(rule.agent) !== '' ? str(rule.agent) : text('custom.everyAgent')}</td>
                      <td>{str(rule.action) !== '' ? whatText(rule.action, text) : text('custom.none')}</td>
                      <td>{str(rule.service) !== '' ? str(rule.service) : text('custom.anywhere')}</td>
                      <td>{limitText(rule, text)}</td>
                      <td>
                        <select
                          aria-label={text('custom.then')}
                          value={str(rule.mode)}
                          onChange={(event) => saveRules(withRuleMode(view.rules, id, (event.currentTarget as HTMLSelectElement).value))}
                        >
                          {MODES.map((mode) => (
                            <option key={mode} value={mode}>
                              {modeText(mode, text)}
                            </option>
                          ))}
                        </select>
                      </td>
                      <td>
                        <button type="button" class="small" onClick={() => saveRules(withoutRule(view.rules, id))}>
                          {text('custom.remove')}
                        </button>
                      </td>
                    </tr>
                  );
                })}
              </tbody>
            </table>
            <div class="card">
              <h4>{text('custom.add')}</h4>
              <label>
                {text('custom.kind')}
                <select value={fields.kind} onChange={(e) => setFields({ ...fields, kind: (e.currentTarget as HTMLSelectElement).value })}>
                  {ACTION_KINDS.map((kind) => (
                    <option key={kind} value={kind}>
                      {whatText(kind, text)}
                    </option>
                  ))}
                </select>
              </label>
              <label>
                {text('custom.mode')}
                <select value={fields.mode} onChange={(e) => setFields({ ...fields, mode: (e.currentTarget as HTMLSelectElement).value })}>
                  {MODES.map((mode) => (
                    <option key={mode} value={mode}>
                      {modeText(mode, text)}
                    </option>
                  ))}
                </select>
              </label>
              <label>
                {text('custom.limitField')}
                <input type="text" value={fields.limit} onInput={(e) => setFields({ ...fields, limit: (e.currentTarget as HTMLInputElement).value })} />
              </label>
              <label>
                {text('custom.toField')}
                <input type="text" value={fields.to} onInput={(e) => setFields({ ...fields, to: (e.currentTarget as HTMLInputElement).value })} />
              </label>
              <button type="button" class="primary" onClick={() => saveRules(withNewRule(view.rules, fields, Date.now()))}>
                {text('custom.addButton')}
              </button>
            </div>
          </>
        ) : null}
        {depth === 'code' ? (
          <>
            <p>{text('code.sentence')}</p>
            <textarea
              class="code"
              aria-label={text('rules.tab.code')}
              spellcheck={false}
              style={{ width: '100%', minHeight: '280px', fontFamily: "'JetBrains Mono', monospace" }}
              value={yaml}
              onInput={(e) => setYaml((e.currentTarget as HTMLTextAreaElement).value)}
            />
            <button type="button" class="primary" onClick={() => void save(apiPath.rulesYaml, { yaml })}>
              {text('code.save')}
            </button>
          </>
        ) : null}
      </div>

      <h3>{text('exposure.title')}</h3>
      <div class="card">
        <p>
          <b>{text('exposure.score', { n: String(exposure.score ?? '') })}</b>
        </p>
        <p>
          <small>{text('exposure.lower')}</small>
        </p>
        <ul>
          {list(exposure.reasons).map((reason, i) => (
            <li key={i}>{exposureReason(reason, text)}</li>
          ))}
        </ul>
      </div>

      <h3>{text('map.title')}</h3>
      <p>{text('map.sentence')}</p>
      <ul class="rows">
        {agents.map((agent, i) => (
          <li key={i} class="row">
            <span class="ic" aria-hidden="true">
              {agentInitials(agent)}
            </span>
            <span>{agentName(agent)}</span>
            <small>{text(agent.level === 'bypass' ? 'ov.bypass' : 'map.watched')}</small>
            <span>
              {agent.level === 'watched' ? '◉' : levelMark('other')} {text('ov.connection', { level: levelText(agent.level, text) })}
            </span>
          </li>
        ))}
      </ul>

      <h3>{text('slip.title')}</h3>
      <details>
        <summary>
          {text('slip.fingerprint', { h: slipHash.slice(0, 12) })}
          {view.slip_hash_matches === true ? ` · ${text('slip.matches')}` : ''}
        </summary>
        <pre>{str(view.slip)}</pre>
      </details>
    </section>
  );
}
