// The Spaces tab: the spaces, a new one, and the difference between the
// first two environments with one button that promotes it.
import type { VNode } from 'preact';
import { useEffect, useState } from 'preact/hooks';

import type { Lookup } from '../../text/dictionary';
import { apiPath } from '../../shell/api-path';
import { serviceCall } from '../../shell/bridge';
import { useLive } from './poll';
import { diffLine, envName, list, obj, str, type Obj } from './words';

export function SpacesTab({ text }: { text: Lookup }): VNode {
  const [view, setView] = useState<Obj | null>(null);
  const [diff, setDiff] = useState<Obj | null>(null);
  const [name, setName] = useState('');
  const [message, setMessage] = useState<string | null>(null);
  const live = useLive();

  const load = async () => {
    let spaces: Obj;
    try {
      spaces = obj((await serviceCall('GET', apiPath.spaces)).json);
    } catch {
      return;
    }
    if (!live()) return;
    setView(spaces);
    const envs = list(spaces.environments).map(obj);
    if (envs.length < 2) {
      setDiff(null);
      return;
    }
    // The names go into the query as they are: the service reads query
    // values literally, so encoding them would name other environments. A
    // name the service refuses makes the call fail, and no card shows.
    let next: Obj | null = null;
    try {
      const reply = await serviceCall('GET', `${apiPath.promoteDiff}?from=${str(envs[0].name)}&to=${str(envs[1].name)}`);
      next = reply.status === 200 ? obj(reply.json) : null;
    } catch {
      next = null;
    }
    if (live()) setDiff(next);
  };
  useEffect(() => {
    void load();
  }, []);

  const promote = async () => {
    if (diff === null) return;
    let said: string;
    try {
      const reply = await serviceCall('POST', apiPath.promote, { from: diff.from, to: diff.to });
      said = reply.status === 200 ? text('spaces.moved', { n: String(obj(reply.json).version ?? '') }) : text('spaces.notSaved');
    } catch {
      said = text('spaces.notSaved');
    }
    if (live()) setMessage(said);
    await load();
  };

  const create = async () => {
    const sent = name;
    setName('');
    try {
      await serviceCall('POST', apiPath.spaces, { name: sent });
    } catch {
      // The reply is not shown; the reload shows the outcome.
    }
    await load();
  };

  if (view === null) {
    return (
      <section class="spaces">
        <h2>{text('spaces.title')}</h2>
      </section>
    );
  }
  const items = diff === null ? [] : list(diff.items);
  return (
    <section class="spaces" aria-labelledby="spaces-h">
      <h2 id="spaces-h">{text('spaces.title')}</h2>
      <p>{text('spaces.sentence')}</p>
      <ul class="rows">
        <li>◉ {text('spaces.personal')}</li>
        {list(view.spaces)
          .map(obj)
          .map((space, i) => (
            <li key={i}>◍ {str(space.name)}</li>
          ))}
      </ul>
      <div class="card">
        <h3>{text('spaces.add')}</h3>
        <label>
          {text('spaces.name')}
          <input type="text" value={name} onInput={(e) => setName((e.currentTarget as HTMLInputElement).value)} />
        </label>
        <button type="button" class="primary" onClick={() => void create()}>
          {text('spaces.create')}
        </button>
      </div>
      {diff !== null ? (
        <div class="card promote">
          <h3>
            {text('spaces.move')}: {envName(diff.from, text)} → {envName(diff.to, text)}
          </h3>
          {items.length === 0 ? (
            <p>{text('spaces.same')}</p>
          ) : (
            <>
              <ul>
                {items.map((item, i) => (
                  <li key={i}>{diffLine(item, text)}</li>
                ))}
              </ul>
              <button type="button" class="primary" onClick={() => void promote()}>
                {text('spaces.approve')}
              </button>
            </>
          )}
          <p role="status">{message ?? ''}</p>
        </div>
      ) : null}
    </section>
  );
}
