// The monthly report's numbers and texts, taken from a checked month record.
// A value counts only when it is a whole number of 0 or more: a record that
// passed the check can still hold odd numbers, and those are shown as 0
// rather than as something the person might trust.
import type { Lookup } from '../../text/dictionary';
import { esc } from '../../pieces/fragments';
import { PRINTED_LIMIT } from './check';
import { obj } from '../../pieces/reading';

function count(value: unknown): number {
  return typeof value === 'number' && Number.isInteger(value) && value >= 0 ? value : 0;
}

export interface PhoneRow {
  device: string;
  yes: number;
  no: number;
}

export interface MonthCounts {
  allowed: number;
  asked: number;
  stopped: number;
  total: number;
  answered: number;
  secondNeeded: number;
  secondGiven: number;
  secondRefused: number;
  secondExpired: number;
  deviceYes: number;
  deviceNo: number;
  phoneYes: number;
  phoneNo: number;
  phoneCount: number;
  phones: PhoneRow[];
  moneyLetThrough: number;
  covered: number | null;
  watching: number | null;
  chainOk: boolean;
}

export function monthCounts(payload: unknown): MonthCounts {
  const p = obj(payload);
  const totals = obj(p.totals);
  const answers = obj(p.answers);
  const deciders = obj(p.deciders);
  const second = obj(deciders.second_key);
  const device = obj(deciders.this_device);
  const list = Array.isArray(deciders.phones) ? deciders.phones : [];
  const hasAgents = p.agents !== undefined && p.agents !== null;
  const agents = obj(p.agents);
  const allowed = count(totals.allowed);
  const asked = count(totals.asked);
  const stopped = count(totals.stopped);
  let phoneYes = 0;
  let phoneNo = 0;
  const phones: PhoneRow[] = [];
  for (const entry of list) {
    const e = obj(entry);
    const yes = count(e.yes);
    const no = count(e.no);
    phoneYes += yes;
    phoneNo += no;
    if (yes + no > 0) phones.push({ device: e.device === undefined || e.device === null ? 'phone' : String(e.device), yes, no });
  }
  return {
    allowed,
    asked,
    stopped,
    total: allowed + asked + stopped,
    answered: count(answers.yes) + count(answers.always) + count(answers.no),
    secondNeeded: count(second.needed),
    secondGiven: count(second.given),
    secondRefused: count(second.refused),
    secondExpired: count(second.expired),
    deviceYes: count(device.yes),
    deviceNo: count(device.no),
    phoneYes,
    phoneNo,
    phoneCount: list.length,
    phones,
    moneyLetThrough: count(obj(p.money_actions).let_through),
    covered: hasAgents ? count(agents.covered) : null,
    watching: hasAgents ? count(agents.watching) : null,
    chainOk: obj(p.chain).unbroken === true,
  };
}

export function isCalm(c: MonthCounts): boolean {
  return c.asked > 0 && c.answered >= c.asked && c.secondExpired === 0 && c.chainOk;
}

const MONTHS = [
  'January', 'February', 'March', 'April', 'May', 'June',
  'July', 'August', 'September', 'October', 'November', 'December',
];

function monthParts(label: unknown): { name: string; year: string } | null {
  const m = typeof label === 'string' ? /^(\d{4})-(\d{2})$/.exec(label) : null;
  if (!m) return null;
  const n = Number(m[2]);
  return n >= 1 && n <= 12 ? { name: MONTHS[n - 1], year: m[1] } : null;
}

// "March 2025" for "2025-03"; empty when the label cannot be read.
export function monthName(label: unknown): string {
  const parts = monthParts(label);
  return parts ? `${parts.name} ${parts.year}` : '';
}

export type Audience = 'you' | 'client' | 'insurer' | 'auditor';
export const AUDIENCES: Audience[] = ['you', 'client', 'insurer', 'auditor'];

export function coverSentence(audience: string, monthLabel: unknown, text: Lookup): string {
  const which = (AUDIENCES as string[]).includes(audience) ? audience : 'you';
  return text(`month.cover.${which}`, { month: monthParts(monthLabel)?.name ?? '' });
}

export function agentsLine(c: MonthCounts, text: Lookup): string {
  return c.covered === null ? text('month.agents.none') : text('month.agents', { c: c.covered, w: c.watching ?? 0 });
}

export interface DecidedRow {
  title: string;
  line: string;
  tag?: string;
}

export function decidedRows(c: MonthCounts, text: Lookup): DecidedRow[] {
  const rows: DecidedRow[] = [];
  const answered = (yes: number, no: number) => text('month.row.answered', { n: yes + no, y: yes, no });
  if (c.deviceYes + c.deviceNo > 0) rows.push({ title: text('month.row.device'), line: answered(c.deviceYes, c.deviceNo) });
  for (const phone of c.phones) {
    rows.push({
      title: phone.device === 'phone' ? text('month.row.phone') : text('month.row.phoneId', { id: phone.device }),
      line: answered(phone.yes, phone.no),
    });
  }
  if (c.secondNeeded > 0) {
    rows.push({
      title: text('month.row.second'),
      line: text('month.row.secondLine', { n: c.secondNeeded, g: c.secondGiven, r: c.secondRefused, e: c.secondExpired }),
      tag: text('month.row.second'),
    });
  }
  if (c.stopped > 0) {
    rows.push({ title: text('month.row.korva'), line: text('month.row.korvaLine', { n: c.stopped }), tag: text('month.row.stoppedTag') });
  }
  return rows;
}

function signerShort(signer: string): string {
  return `${signer.slice(0, 4)}…${signer.slice(-4)}`;
}

// The page a reader gets, as markup for the side panel. Every value from the
// record is escaped: a signed record is still text someone else wrote.
export function readerPage(payload: unknown, signer: string, audience: string, text: Lookup): string {
  const p = obj(payload);
  const c = monthCounts(p);
  const month = monthName(p.month);
  const row = (label: string, value: string, note = '') =>
    `<tr><th scope="row">${esc(label)}</th><td>${esc(value)}${note !== '' ? ` · <small>${esc(note)}</small>` : ''}</td></tr>`;
  const str = (v: unknown) => (typeof v === 'string' ? v : '');
  return (
    `<div class="qz-reader">` +
    `<p class="qz-mono">${esc(text('month.r.head', { month }))}</p>` +
    `<p><b>${esc(text('month.r.valid'))}</b></p>` +
    `<p>${esc(text('month.r.lead'))}</p>` +
    `<table class="qz-reader-table"><tbody>` +
    row(text('month.r.period'), `${str(p.first_day)} → ${str(p.last_day)}`) +
    row(text('month.r.actions'), String(c.total), text('month.r.actionsNote', { a: c.allowed, k: c.asked, s: c.stopped })) +
    row(
      text('month.r.people'),
      text('month.r.answers', { n: c.deviceYes + c.deviceNo + c.phoneYes + c.phoneNo }),
      c.secondNeeded > 0 ? text('month.r.peopleNote', { n: c.secondNeeded }) : '',
    ) +
    row(text('month.r.agents'), agentsLine(c, text), text('month.r.agentsNote')) +
    row(text('month.r.chain'), text(c.chainOk ? 'month.r.chainOk' : 'month.r.chainBad')) +
    row(text('month.r.signed'), signerShort(signer), text('month.r.signedNote')) +
    `</tbody></table>` +
    `<h3>${esc(text('month.r.shows'))}</h3><p>${esc(text('month.r.showsBody'))}</p>` +
    `<h3>${esc(text('month.r.notShows'))}</h3><p>${esc(text('month.r.notShowsBody'))}</p>` +
    `<p class="qz-cover">${esc(coverSentence(audience, p.month, text))}</p>` +
    `<p><small>${esc(text('month.r.coverNote'))}</small></p>` +
    `<p><small>${esc(PRINTED_LIMIT)}</small></p>` +
    `</div>`
  );
}
