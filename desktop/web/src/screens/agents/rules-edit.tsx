// The rules screen's three ways to change the rules: one mode per kind of
// action, a table of the rules themselves, and the rule file as text.
import type { VNode } from 'preact';

import { apiPath, type ServicePath } from '../../shell/api-path';
import type { Lookup } from '../../text/dictionary';
import {
  ACTION_KINDS,
  baseRules,
  currentMode,
  limitText,
  MODES,
  modeText,
  str,
  whatText,
  withNewRule,
  withoutRule,
  withRuleMode,
  type NewRuleFields,
  type Obj,
} from './words';

export type Save = (path: ServicePath, body: unknown) => Promise<void>;

export function SimplePanel({ view, save, text }: { view: Obj; save: Save; text: Lookup }): VNode {
  return (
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
  );
}

function NewRuleCard({ view, fields, setFields, saveRules, text }: CustomPanelProps): VNode {
  return (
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
  );
}

export interface CustomPanelProps {
  view: Obj;
  fields: NewRuleFields;
  setFields: (fields: NewRuleFields) => void;
  saveRules: (rules: Obj | null) => void;
  text: Lookup;
}

export function CustomPanel(props: CustomPanelProps): VNode {
  const { view, saveRules, text } = props;
  return (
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
      <NewRuleCard {...props} />
    </>
  );
}

export function CodePanel({ yaml, setYaml, save, text }: { yaml: string; setYaml: (yaml: string) => void; save: Save; text: Lookup }): VNode {
  return (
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
  );
}
