// "Stop Certificates": every stop found in the signed day records, newest
// first. Day records are loaded and checked one after another.
import type { VNode } from 'preact';
import { useEffect, useState } from 'preact/hooks';

import { apiPath, fillPath } from '../../shell/api-path';
import { serviceCall } from '../../shell/bridge';
import type { Lookup } from '../../text/dictionary';
import { loadProofRecord } from './check';
import { recordCounts, stamp } from './records';

export interface StopEntry {
  at: number;
  sha256: string;
}

// Gives null when the load was dropped (its tab was closed meanwhile).
export async function loadStops(live: () => boolean): Promise<StopEntry[] | null> {
  const listed = await serviceCall('GET', `${apiPath.proofList}?kind=day&limit=14`);
  const json = (listed.json ?? {}) as Record<string, unknown>;
  const records = listed.status === 200 && Array.isArray(json.records) ? json.records : [];
  const entries: StopEntry[] = [];
  for (const item of records) {
    const r = (typeof item === 'object' && item !== null ? item : {}) as Record<string, unknown>;
    if (r.kind !== 'day' || typeof r.label !== 'string') continue;
    // The label becomes part of a path; only a date label is asked for.
    if (!/^\d{4}-\d{2}-\d{2}$/.test(r.label)) continue;
    const loaded = await loadProofRecord(fillPath(apiPath.proofDay, { label: r.label }));
    if (!live()) return null;
    if (loaded === null || !loaded.v.ok || loaded.v.sha256 === null) continue;
    for (const at of recordCounts(loaded.v.payload).stopTimes) entries.push({ at, sha256: loaded.v.sha256 });
  }
  return entries.sort((a, b) => b.at - a.at);
}

export function StopsTab({ text }: { text: Lookup }): VNode {
  const [entries, setEntries] = useState<StopEntry[] | null>(null);
  useEffect(() => {
    let live = true;
    loadStops(() => live)
      .then((found) => {
        if (live && found !== null) setEntries(found);
      })
      .catch(() => {
        if (live) setEntries([]);
      });
    return () => {
      live = false;
    };
  }, []);
  if (entries === null) return <p aria-busy="true">{text('proof.looking')}</p>;
  return (
    <section class="qz-stops">
      <p>{text('proof.stops.intro')}</p>
      {entries.length === 0 ? (
        <p>{text('proof.stops.none')}</p>
      ) : (
        <ol class="qz-stop-list">
          {entries.map((e, i) => (
            <li key={`${e.at}-${i}`} data-stop={e.at}>
              <span>{stamp(e.at)}</span> <b>{text('proof.stops.by')}</b>{' '}
              <small>{text('proof.stops.in', { sha: `${e.sha256.slice(0, 12)}…` })}</small>
            </li>
          ))}
        </ol>
      )}
      <p><small>{text('proof.stops.foot')}</small></p>
    </section>
  );
}
