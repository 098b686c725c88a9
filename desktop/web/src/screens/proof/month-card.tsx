// The monthly report card at the top of the Log tab: the latest signed month
// record, checked on this device, turned into one page for the person and
// for whoever they share it with.
import type { VNode } from 'preact';
import { useEffect, useState } from 'preact/hooks';

import { lightPrintFigure } from '../../pieces/fragments';
import { apiPath } from '../../shell/api-path';
import { serviceCall } from '../../shell/bridge';
import type { Lookup } from '../../text/dictionary';
import { claimWords, loadProofRecord, type ProofCheck } from './check';
import { Markup, Panel } from './markup';
import {
  agentsLine,
  AUDIENCES,
  type Audience,
  coverSentence,
  decidedRows,
  isCalm,
  monthCounts,
  monthName,
  readerPage,
} from './month';

type CardState = { at: 'loading' } | { at: 'none' } | { at: 'failed' } | { at: 'checked'; check: ProofCheck; claim: string };

export interface SavedPaths {
  pdf: string;
  html: string;
}

// Asks the service to write the report of one record; null when it did not.
export async function exportRecord(kind: 'week' | 'month', label: string, audience?: Audience): Promise<SavedPaths | null> {
  const body: Record<string, string> = { kind, label };
  if (audience !== undefined) body.for = audience;
  const reply = await serviceCall('POST', apiPath.proofExport, body);
  const json = (reply.json ?? {}) as Record<string, unknown>;
  if (reply.status !== 200) return null;
  return { pdf: String(json.pdf ?? ''), html: String(json.html ?? '') };
}

export function SavedCard({ saved, note, text }: { saved: SavedPaths; note: string; text: Lookup }): VNode {
  return (
    <section class="qz-card ok" data-saved>
      <h3>{text('proof.saved')}</h3>
      <p>
        <code>{saved.pdf}</code>
      </p>
      <p>
        <code>{saved.html}</code>
      </p>
      <p>{note}</p>
    </section>
  );
}

export function MonthCard({ text }: { text: Lookup }): VNode | null {
  const [state, setState] = useState<CardState>({ at: 'loading' });
  const [audience, setAudience] = useState<Audience>('you');
  const [saved, setSaved] = useState<SavedPaths | null>(null);
  const [failed, setFailed] = useState(false);
  const [reader, setReader] = useState(false);
  // A load or export that finishes after the tab was closed is dropped.
  const [live] = useState(() => ({ on: true }));

  useEffect(() => {
    void loadProofRecord(`${apiPath.proofLatest}?kind=month`).then((loaded) => {
      if (!live.on) return;
      if (loaded === null) setState({ at: 'none' });
      else if (!loaded.v.ok) setState({ at: 'failed' });
      else if (loaded.v.kind !== 'month') setState({ at: 'none' });
      else setState({ at: 'checked', check: loaded.v, claim: loaded.claim });
    });
    return () => {
      live.on = false;
    };
  }, []);

  if (state.at === 'loading') return null;
  if (state.at === 'none') {
    return (
      <section class="qz-card qz-month" data-month="none">
        <h3>{text('month.none')}</h3>
        <p>{text('month.noneBody')}</p>
      </section>
    );
  }
  if (state.at === 'failed') {
    return (
      <section class="qz-card alert qz-month" data-month="failed" role="alert">
        <h3>{text('proof.changed')}</h3>
        <p>{text('proof.distrust')}</p>
      </section>
    );
  }

  const payload = state.check.payload ?? {};
  const c = monthCounts(payload);
  const month = monthName(payload.month);
  const rows = decidedRows(c, text);
  const label = typeof payload.month === 'string' ? payload.month : '';
  const save = async () => {
    setFailed(false);
    try {
      const paths = await exportRecord('month', label, audience);
      if (!live.on) return;
      if (paths) setSaved(paths);
      else setFailed(true);
    } catch {
      // The service could not be reached: nothing new is shown.
    }
  };
  const picture = lightPrintFigure({
    hash: state.check.sha256 ?? '',
    size: 96,
    signature: { status: 'valid', by: claimWords(state.claim, text), where: 'this device' },
  });

  return (
    <section class="qz-card qz-month" data-month="checked">
      <p class="qz-mono">{text('month.title', { month })}</p>
      <h3 data-calm={isCalm(c) ? 'yes' : 'no'}>{isCalm(c) ? text('month.calm') : text('month.busy', { n: c.total })}</h3>
      <p>{text('month.lead')}</p>
      <dl class="qz-numbers">
        <div><dt>{text('month.n.fine')}</dt><dd>{c.allowed}</dd></div>
        <div><dt>{text('month.n.asked')}</dt><dd>{c.asked}</dd></div>
        <div><dt>{text('month.n.stopped')}</dt><dd>{c.stopped}</dd></div>
        <div><dt>{text('month.n.second')}</dt><dd>{c.secondNeeded}</dd></div>
      </dl>
      <Markup html={picture} />
      <h4>{text('month.who')}</h4>
      <p><small>{text('month.whoLine', { d: c.deviceYes + c.deviceNo, p: c.phoneYes + c.phoneNo })}</small></p>
      {rows.length === 0 ? (
        <p>{text('month.noAsks')}</p>
      ) : (
        <ul class="qz-rows">
          {rows.map((row) => (
            <li key={row.title}>
              <b>{row.title}</b> <span>{row.line}</span>
              {row.tag ? <span class="qz-tag">{row.tag}</span> : null}
            </li>
          ))}
        </ul>
      )}
      <h4>{text('month.for')}</h4>
      <p><small>{text('month.forLine')}</small></p>
      <div role="group" aria-label={text('month.for')} aria-describedby="month-for-hint">
        {AUDIENCES.map((a) => (
          <button type="button" key={a} class="qz-btn" aria-pressed={audience === a ? 'true' : 'false'} onClick={() => setAudience(a)}>
            {text(`month.aud.${a}`)}
          </button>
        ))}
      </div>
      <p class="qz-hint" id="month-for-hint">{text('month.forHint')}</p>
      <p class="qz-cover">{coverSentence(audience, payload.month, text)}</p>
      <p><small>{text('month.honest', { line: agentsLine(c, text) })}</small></p>
      <div class="qz-btns">
        <button type="button" class="qz-btn" aria-describedby="month-reader-hint" onClick={() => setReader(true)}>
          {text('month.reader')}
        </button>
        <button type="button" class="qz-btn pri" aria-describedby="month-save-hint" onClick={() => void save()}>
          {text('proof.savePdf')}
        </button>
      </div>
      <p class="qz-hint" id="month-reader-hint">{text('month.readerHint')}</p>
      <p class="qz-hint" id="month-save-hint">{text('month.saveHint')}</p>
      {failed ? (
        <p class="qz-card alert" role="alert">{text('proof.saveFailed')}</p>
      ) : saved ? (
        <SavedCard saved={saved} note={text('month.savedBody')} text={text} />
      ) : null}
      {reader ? (
        <Panel
          id="month-reader"
          title={text('month.readerTitle', { month })}
          body={readerPage(payload, state.check.signer ?? '', audience, text)}
          onClose={() => setReader(false)}
        />
      ) : null}
    </section>
  );
}
