// The history section under the proof tabs: shown only when the service
// answers its history request.
import type { VNode } from 'preact';
import { useEffect, useState } from 'preact/hooks';

import { serviceCall } from '../../shell/bridge';
import type { Lookup } from '../../text/dictionary';

export function HistorySection({ text }: { text: Lookup }): VNode | null {
  const [shown, setShown] = useState(false);
  useEffect(() => {
    let live = true;
    serviceCall('GET', '/history')
      .then((reply) => {
        if (live) setShown(reply.status === 200);
      })
      .catch(() => {
        // A failed request shows nothing.
      });
    return () => {
      live = false;
    };
  }, []);
  if (!shown) return null;
  return (
    <section class="qz-history">
      <h2>{text('proof.history')}</h2>
      <p>{text('proof.history.body')}</p>
    </section>
  );
}
