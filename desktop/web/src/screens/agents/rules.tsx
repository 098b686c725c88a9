// The rules table and the saved answers. The screen decides nothing itself:
// every change goes to the service, which checks, signs and stores it, and the
// screen then loads both views again. It does not poll.
import type { VNode } from 'preact';
import { useEffect, useState } from 'preact/hooks';

import type { ScreenProps } from '../../frame/screen';
import { apiPath, type ServicePath } from '../../shell/api-path';
import { serviceCall } from '../../shell/bridge';
import { TabBar } from './tabbar';
import { useLive } from './poll';
import { CodePanel, CustomPanel, SimplePanel } from './rules-edit';
import { AgentMap, ExposureCard, SavedAnswers, SlipDetails } from './rules-views';
import { list, obj, rulesErrorText, str, type NewRuleFields, type Obj } from './words';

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

      <SavedAnswers answers={answers} quiet={quiet} text={text} />

      <div role="tabpanel" id={`rules-panel-${depth}`} aria-labelledby={`rules-tab-${depth}`}>
        {depth === 'simple' ? <SimplePanel view={view} save={save} text={text} /> : null}
        {depth === 'custom' ? <CustomPanel view={view} fields={fields} setFields={setFields} saveRules={saveRules} text={text} /> : null}
        {depth === 'code' ? <CodePanel yaml={yaml} setYaml={setYaml} save={save} text={text} /> : null}
      </div>

      <ExposureCard view={view} text={text} />

      <AgentMap agents={agents} text={text} />

      <SlipDetails view={view} text={text} />
    </section>
  );
}
