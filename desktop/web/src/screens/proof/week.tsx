// "This week": the latest signed week, checked on this device, with its seven
// days, each of which opens the numbers of its own signed day record.
import type { VNode } from 'preact';
import { useEffect, useState } from 'preact/hooks';

import { isRecordHash } from '../../pieces/actions';
import { esc, lightPrintFigure, lightPrintStrip } from '../../pieces/fragments';
import type { Lookup } from '../../text/dictionary';
import { claimWords, loadProofRecord, type LoadedRecord, PRINTED_LIMIT } from './check';
import { exportRecord, SavedCard, type SavedPaths } from './month-card';
import { Markup, Panel } from './markup';
import { agentWords, dayTitle, recordCounts, shortDay, signedWeekAge, stamp, weekDays } from './records';
import { checkedPicture } from './verify';
import { apiPath, fillPath } from '../../shell/api-path';

type WeekState = { at: 'loading' } | { at: 'none' } | { at: 'loaded'; record: LoadedRecord };
type PanelState = { title: string; body: string } | null;

function failedCard(text: Lookup): string {
  return `<div class="qz-card alert" role="alert"><h3>${esc(text('proof.changed'))}</h3><p>${esc(text('proof.distrust'))}</p></div>`;
}

// The body of a day's side panel. Everything from the record is escaped;
// the raw record is shown as text, never as markup.
export function dayPanelBody(loaded: LoadedRecord | null, text: Lookup): string {
  if (loaded === null) return `<p>${esc(text('proof.day.none'))}</p>`;
  if (!loaded.v.ok) return `<p>${esc(text('proof.changed'))}</p>`;
  const payload = loaded.v.payload ?? {};
  const c = recordCounts(payload);
  const agents = Array.isArray(payload.assistants) ? payload.assistants : [];
  const cell = (v: unknown) => `<td>${esc(typeof v === 'number' && Number.isFinite(v) ? v : 0)}</td>`;
  const table =
    agents.length === 0
      ? ''
      : `<table class="qz-day-agents"><tbody>` +
        agents
          .map((a) => {
            const e = (typeof a === 'object' && a !== null ? a : {}) as Record<string, unknown>;
            return `<tr><th scope="row">${esc(agentWords(e.name_en, text('proof.day.agent')))}</th>${cell(e.allowed)}${cell(e.asked)}${cell(e.stopped)}</tr>`;
          })
          .join('') +
        `</tbody></table>`;
  return (
    `<p>${esc(text('proof.day.counts', { a: c.allowed, k: c.asked, s: c.stopped }))}</p>` +
    table +
    `<p>${esc(text('proof.money', { n: c.moneyLetThrough }))}</p>` +
    lightPrintFigure({
      hash: loaded.v.sha256 ?? '',
      size: 120,
      signature: { status: 'valid', by: claimWords(loaded.claim, text), where: 'this device' },
    }) +
    `<details><summary>${esc(text('proof.day.raw'))}</summary><pre>${esc(JSON.stringify(loaded.doc, null, 1))}</pre></details>` +
    `<p><small>${esc(PRINTED_LIMIT)}</small></p>`
  );
}

// `showLog` opens the list of what happened, the next step while no week
// has been signed yet.
export function WeekTab({ text, showLog }: { text: Lookup; showLog?: () => void }): VNode {
  const [state, setState] = useState<WeekState>({ at: 'loading' });
  const [panel, setPanel] = useState<PanelState>(null);
  const [saved, setSaved] = useState<SavedPaths | null>(null);
  const [failed, setFailed] = useState(false);
  const [live] = useState(() => ({ on: true }));

  useEffect(() => {
    void loadProofRecord(`${apiPath.proofLatest}?kind=week`).then((record) => {
      if (live.on) setState(record === null ? { at: 'none' } : { at: 'loaded', record });
    });
    return () => {
      live.on = false;
    };
  }, []);

  if (state.at === 'loading') return <p aria-busy="true">{text('proof.looking')}</p>;
  if (state.at === 'none') {
    return (
      <section class="qz-card" data-week="none">
        <h3>{text('proof.week.none')}</h3>
        <p>{text('proof.week.noneBody')}</p>
        <p class="qz-hint">{text('proof.week.noneHint')}</p>
        {showLog ? (
          <p>
            <button type="button" class="qz-btn" aria-describedby="proof-week-log-hint" onClick={showLog}>
              {text('proof.week.seeLog')}
            </button>
            <small class="qz-hint" id="proof-week-log-hint">
              {text('proof.week.seeLog.hint')}
            </small>
          </p>
        ) : null}
      </section>
    );
  }
  const { record } = state;
  if (!record.v.ok) {
    return <Markup class="qz-week" html={failedCard(text) + checkedPicture(record.v, 240, text)} />;
  }

  const payload = record.v.payload ?? {};
  const c = recordCounts(payload);
  const by = claimWords(record.claim, text);
  const days = weekDays(payload);
  const sha = record.v.sha256 ?? '';
  // The tab is "This week", but the week shown is the latest that was signed.
  const age = signedWeekAge(payload.sunday, new Date());
  const to = typeof payload.to === 'number' && Number.isFinite(payload.to) ? payload.to - 1 : undefined;
  const picture = lightPrintFigure({
    hash: sha,
    size: 240,
    caption: text('proof.week.caption'),
    signature: { status: 'valid', by, where: 'this device', when: to === undefined ? undefined : stamp(to) },
  });
  // A day named without a readable fingerprint cannot be drawn; it keeps its
  // button, which loads and checks the day record itself.
  const strip = lightPrintStrip({
    items: days.filter((d) => isRecordHash(d.sha256)).map((d) => ({ hash: d.sha256 as string, label: dayTitle(d.date).split(' ')[0] })),
    size: 40,
    signature: { status: 'valid', by, where: 'this device', note: text('proof.week.daysNote') },
  });

  const openDay = async (date: string) => {
    const loaded = await loadProofRecord(fillPath(apiPath.proofDay, { label: date }));
    if (live.on) setPanel({ title: dayTitle(date), body: dayPanelBody(loaded, text) });
  };
  const openHow = () => {
    const prev = typeof payload.prev_week_sha256 === 'string' ? payload.prev_week_sha256 : text('proof.how.none');
    const lines = [
      text('proof.how.sig', { sig: 'valid' }),
      text('proof.how.key', { key: record.v.signer ?? '' }),
      text('proof.how.sha', { sha }),
      text('proof.how.prev', { prev }),
    ].join('\n');
    setPanel({ title: text('proof.week.how'), body: `<pre>${esc(lines)}</pre><p><small>${esc(PRINTED_LIMIT)}</small></p>` });
  };
  const save = async () => {
    setFailed(false);
    try {
      const paths = await exportRecord('week', typeof payload.week === 'string' ? payload.week : '');
      if (!live.on) return;
      if (paths) setSaved(paths);
      else setFailed(true);
    } catch {
      // The service could not be reached: nothing new is shown.
    }
  };
  const copy = () => {
    // A refused clipboard is ignored; the screen stays as it is.
    navigator.clipboard?.writeText(sha).catch(() => {});
  };

  return (
    <section class="qz-week" data-week="checked">
      <h2>{text('proof.week.head', { a: shortDay(payload.monday), b: shortDay(payload.sunday) })}</h2>
      {age !== null ? <p class="qz-week-which">{text(age === 'last' ? 'proof.week.last' : 'proof.week.older')}</p> : null}
      <dl class="qz-numbers">
        <div><dt>{text('proof.n.fine')}</dt><dd>{c.allowed}</dd></div>
        <div><dt>{text('proof.n.askedYou')}</dt><dd>{c.asked}</dd></div>
        <div><dt>{text('proof.n.stopped')}</dt><dd>{c.stopped}</dd></div>
        <div><dt>{text('proof.n.yes')}</dt><dd>{c.yes}</dd></div>
      </dl>
      <p>{text('proof.money', { n: c.moneyLetThrough })}</p>
      <p class="qz-hint">{text('proof.money.hint')}</p>
      <Markup html={picture} />
      <p class="qz-fingerprint">
        <code>{sha}</code>{' '}
        <button type="button" class="qz-btn small" aria-describedby="week-copy-hint" onClick={copy}>
          {text('proof.copy')}
        </button>
      </p>
      <p class="qz-hint" id="week-copy-hint">{text('proof.copy.hint')}</p>
      <h3>{text('proof.week.days')}</h3>
      <Markup html={strip} />
      <div class="qz-days">
        {days.map((d) => (
          <button type="button" class="qz-btn" key={d.date} data-day={d.date} aria-describedby="week-day-hint" onClick={() => void openDay(d.date)}>
            {dayTitle(d.date)}
          </button>
        ))}
      </div>
      <p class="qz-hint" id="week-day-hint">{text('proof.week.dayHint')}</p>
      <section class="qz-card">
        <h3>{text('proof.notProve')}</h3>
        <p>{PRINTED_LIMIT}</p>
      </section>
      <div class="qz-btns">
        <button type="button" class="qz-btn pri" aria-describedby="week-save-hint" onClick={() => void save()}>
          {text('proof.savePdf')}
        </button>
        <button type="button" class="qz-btn" aria-describedby="week-how-hint" onClick={openHow}>
          {text('proof.week.how')}
        </button>
      </div>
      <p class="qz-hint" id="week-save-hint">{text('proof.week.saveHint')}</p>
      <p class="qz-hint" id="week-how-hint">{text('proof.week.howHint')}</p>
      {failed ? (
        <p class="qz-card alert" role="alert">{text('proof.saveFailed')}</p>
      ) : saved ? (
        <SavedCard saved={saved} note={text('proof.week.savedBody')} text={text} />
      ) : null}
      {panel ? <Panel id="week-panel" title={panel.title} body={panel.body} onClose={() => setPanel(null)} /> : null}
    </section>
  );
}
