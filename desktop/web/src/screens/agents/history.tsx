// The History section: asked for once when shown; it says where the signed
// records are kept, and shows nothing at all when the service cannot answer.
import type { VNode } from 'preact';
import { useEffect, useState } from 'preact/hooks';

import type { Lookup } from '../../text/dictionary';
import { apiPath } from '../../shell/api-path';
import { serviceCall } from '../../shell/bridge';

export interface HistorySectionProps {
  text: Lookup;
}

export function HistorySection({ text }: HistorySectionProps): VNode | null {
  const [shown, setShown] = useState(false);
  useEffect(() => {
    let live = true;
    serviceCall('GET', apiPath.history).then(
      (reply) => {
        if (live) setShown(reply.status === 200);
      },
      () => {
        if (live) setShown(false);
      },
    );
    return () => {
      live = false;
    };
  }, []);
  if (!shown) return null;
  return (
    <section class="history" aria-labelledby="history-h">
      <h2 id="history-h">{text('history.title')}</h2>
      <p>{text('history.sentence')}</p>
    </section>
  );
}
