// The browser lane tab: one button that has the service open a separate
// browser window with its own empty profile.
import type { VNode } from 'preact';
import { useState } from 'preact/hooks';

import type { Lookup } from '../../text/dictionary';
import { apiPath } from '../../shell/api-path';
import { serviceCall } from '../../shell/bridge';
import { useLive } from './poll';
import { laneErrorText, obj } from './words';

export function LaneTab({ text }: { text: Lookup }): VNode {
  const [message, setMessage] = useState<string | null>(null);
  // The extension line follows the last successful reply, and stays after a
  // later failure.
  const [extension, setExtension] = useState<boolean | null>(null);
  const live = useLive();

  const open = async () => {
    setMessage(null);
    let reply: { status: number; json: unknown };
    try {
      reply = await serviceCall('POST', apiPath.laneOpen, { lang: 'en' });
    } catch {
      // A request that cannot reach the service shows nothing new.
      return;
    }
    if (!live()) return;
    if (reply.status === 200) {
      setExtension(obj(reply.json).extension === true);
      setMessage(text('lane.opened'));
    } else {
      setMessage(laneErrorText(reply.json, text));
    }
  };

  return (
    <section class="lane" aria-labelledby="lane-h">
      <h2 id="lane-h">{text('lane.title')}</h2>
      <p>{text('lane.sentence')}</p>
      <ol>
        <li>{text('lane.step1')}</li>
        <li>{text('lane.step2')}</li>
      </ol>
      <p>
        <small>{text('lane.small')}</small>
      </p>
      <button type="button" class="primary" aria-describedby="lane-open-h" onClick={() => void open()}>
        {text('lane.open')}
      </button>
      <p class="hint" id="lane-open-h">
        {text('lane.open.hint')}
      </p>
      <p role="status">{message ?? ''}</p>
      {extension !== null ? (
        <p>
          <small>{text(extension ? 'lane.ext.yes' : 'lane.ext.no')}</small>
        </p>
      ) : null}
    </section>
  );
}
