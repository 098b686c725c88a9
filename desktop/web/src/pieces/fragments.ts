// HTML fragments built as escaped markup text. Every value goes through
// `esc`; only the arguments named body, more and evidence are markup already.
// A builder that is given something it cannot show throws: that is a fault of
// the calling screen, never of the person's input.
import { isRecordHash, shortHash } from './actions';

export interface FragmentTexts {
  sigValid: string;
  sigInvalid: string;
  sigUnchecked: string;
  sigSame: string;
  by: string;
  where: string;
  thisComputer: string;
  thisDevice: string;
  printOf: string;
  stepDone: string;
  stepCurrent: string;
  stepTodo: string;
  calm: string;
  asking: string;
  stopped: string;
  allowOnce: string;
  no: string;
  approvePasskey: string;
  suggestsYes: string;
  suggestsNo: string;
  noSuggestion: string;
  more: string;
  less: string;
  cannotUndo: string;
  canUndo: string;
  askedBy: (who: string) => string;
  close: string;
  strong: string;
  watching: string;
  notCovered: string;
}

export const FRAGMENT_TEXTS: FragmentTexts = {
  sigValid: 'Signature valid',
  sigInvalid: 'Signature does not match: this record was changed',
  sigUnchecked: 'Not checked yet',
  sigSame: 'Same question on both screens',
  by: 'signed by',
  where: 'checked on',
  thisComputer: 'this computer',
  thisDevice: 'this device',
  printOf: 'Light-print of',
  stepDone: 'done',
  stepCurrent: 'current step',
  stepTodo: 'to do',
  calm: 'All calm',
  asking: 'Your turn',
  stopped: 'Stopped',
  allowOnce: 'Allow once',
  no: 'No',
  approvePasskey: 'Approve with passkey',
  suggestsYes: 'Korva suggests: Yes',
  suggestsNo: 'Korva suggests: No',
  noSuggestion: 'Korva has no suggestion.',
  more: 'More',
  less: 'Less',
  cannotUndo: 'Cannot be undone',
  canUndo: 'Can be undone',
  askedBy: (who) => `${who} asks you`,
  close: 'Close',
  strong: 'Strong',
  watching: 'Watching',
  notCovered: 'Not covered',
};

function texts(replacement?: Partial<FragmentTexts>): FragmentTexts {
  return replacement ? { ...FRAGMENT_TEXTS, ...replacement } : FRAGMENT_TEXTS;
}

const ESCAPES: Record<string, string> = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

export function esc(value: unknown): string {
  if (value === undefined || value === null) return '';
  return String(value).replace(/[&<>"']/g, (c) => ESCAPES[c] ?? c);
}

// Markup arguments are inserted as they are; a missing one is empty.
function markup(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

function given(value: unknown): boolean {
  return value !== undefined && value !== null && value !== '';
}

export interface SignatureResult {
  status: string;
  by?: string;
  where?: string;
  when?: string;
  note?: string;
}

const SIGNATURE_STATUSES = ['valid', 'invalid', 'unchecked', 'same'];
const GLYPHS: Record<string, string> = { valid: '✓', invalid: '✕', unchecked: '◇', same: '≡' };

export function signatureLine(signature: SignatureResult, replacement?: Partial<FragmentTexts>): string {
  const t = texts(replacement);
  const status = signature?.status;
  if (typeof status !== 'string' || !SIGNATURE_STATUSES.includes(status)) {
    throw new Error(`signature status must be one of ${SIGNATURE_STATUSES.join(', ')}`);
  }
  const words = { valid: t.sigValid, invalid: t.sigInvalid, unchecked: t.sigUnchecked, same: t.sigSame }[status as 'valid'];
  let line = esc(words);
  if (status === 'valid' || status === 'invalid') {
    line += ` · ${esc(t.by)} ${esc(signature.by ?? t.thisComputer)} · ${esc(t.where)} ${esc(signature.where ?? t.thisDevice)}`;
  }
  if (given(signature.when)) line += ` · ${esc(signature.when)}`;
  const note = given(signature.note) ? ` <span class="qz-sig-note">${esc(signature.note)}</span>` : '';
  return (
    `<p class="qz-sig" data-status="${status}" role="${status === 'invalid' ? 'alert' : 'status'}">` +
    `<span class="qz-sig-glyph" aria-hidden="true">${GLYPHS[status]}</span> <span>${line}</span>${note}</p>`
  );
}

function checkHash(hash: unknown): string {
  if (!isRecordHash(hash)) throw new Error('a Light-print needs a 64-character SHA-256 hex digest');
  return hash;
}

function canvas(hash: string, size: number, mini: boolean, label: string): string {
  const s = esc(size);
  return (
    `<canvas data-qz-lp="${esc(hash)}" data-size="${s}" data-mini="${mini ? 1 : 0}" width="${s}" height="${s}" ` +
    `style="width:${s}px;height:${s}px" role="img" aria-label="${esc(label)}"></canvas>`
  );
}

export interface LightPrintFigureArgs {
  hash: string;
  size?: number;
  signature?: SignatureResult | null;
  caption?: string;
}

export function lightPrintFigure(args: LightPrintFigureArgs, replacement?: Partial<FragmentTexts>): string {
  const t = texts(replacement);
  if (args.signature === undefined || args.signature === null) {
    throw new Error('a Light-print is never shown without its signature result (honest-proof rule 1)');
  }
  const hash = checkHash(args.hash);
  const size = args.size ?? 56;
  const short = shortHash(hash);
  const caption = given(args.caption) ? `<span class="qz-lp-cap">${esc(args.caption)}</span> ` : '';
  return (
    `<figure class="qz-lp" data-hash="${esc(hash)}">${canvas(hash, size, size <= 64, `${t.printOf} ${short}`)}` +
    `<figcaption>${caption}<code class="qz-mono">${esc(short)}</code> ${signatureLine(args.signature, replacement)}</figcaption></figure>`
  );
}

export interface LightPrintStripArgs {
  items: { hash: string; label?: string }[];
  size?: number;
  signature?: SignatureResult | null;
}

export function lightPrintStrip(args: LightPrintStripArgs, replacement?: Partial<FragmentTexts>): string {
  const t = texts(replacement);
  if (args.signature === undefined || args.signature === null) {
    throw new Error('a row of Light-prints is never shown without its signature result (honest-proof rule 1)');
  }
  const size = args.size ?? 28;
  const items = (Array.isArray(args.items) ? args.items : []).map((item) => {
    const hash = checkHash(item?.hash);
    const label = item.label ?? '';
    return `<div class="qz-strip-item">${canvas(hash, size, true, `${t.printOf} ${label} ${shortHash(hash)}`)}<small>${esc(label)}</small></div>`;
  });
  return `<figure class="qz-strip"><div class="qz-strip-row">${items.join('')}</div><figcaption>${signatureLine(args.signature, replacement)}</figcaption></figure>`;
}

export type ChapterState = 'done' | 'current' | 'todo';

export function chapter(args: { n: number; label: string; state: ChapterState }, replacement?: Partial<FragmentTexts>): string {
  const t = texts(replacement);
  const state = args.state;
  if (state !== 'done' && state !== 'current' && state !== 'todo') {
    throw new Error('chapter state must be done, current or todo');
  }
  const words = state === 'done' ? t.stepDone : state === 'current' ? t.stepCurrent : t.stepTodo;
  return (
    `<span class="qz-chapter" data-state="${state}"${state === 'current' ? ' aria-current="step"' : ''}>` +
    `<span class="qz-dot" aria-hidden="true">${state === 'done' ? '✓' : ''}</span>` +
    `<b>${esc(String(args.n).padStart(2, '0'))}</b> · ${esc(args.label)}<span class="qz-sr"> (${esc(words)})</span></span>`
  );
}

export function stepper(labels: string[], current: number, replacement?: Partial<FragmentTexts>): string {
  const t = texts(replacement);
  const items = (Array.isArray(labels) ? labels : []).map((label, index) => {
    const n = index + 1;
    const state: ChapterState = n < current ? 'done' : n === current ? 'current' : 'todo';
    return `<li>${chapter({ n, label, state }, replacement)}</li>`;
  });
  return `<ol class="qz-stepper" aria-label="${esc(t.stepCurrent)}">${items.join('')}</ol>`;
}

export interface SidePanelArgs {
  id: string;
  title: string;
  body?: string;
  side?: 'right' | 'bottom';
  open?: boolean;
}

export function sidePanel(args: SidePanelArgs, replacement?: Partial<FragmentTexts>): string {
  const t = texts(replacement);
  const side = args.side ?? 'right';
  if (side !== 'right' && side !== 'bottom') throw new Error('side must be right or bottom');
  const id = esc(args.id);
  return (
    `<aside class="qz-dive" id="${id}" data-side="${side}" role="dialog" aria-modal="true" aria-labelledby="${id}-t"${args.open === true ? '' : ' hidden'}>` +
    `<header><h2 id="${id}-t">${esc(args.title)}</h2>` +
    `<button type="button" class="qz-dive-close" data-dive-close aria-label="${esc(t.close)}">✕</button></header>` +
    `<div class="qz-dive-body">${markup(args.body)}</div></aside>`
  );
}

export interface AskCardArgs {
  id: string;
  who: string;
  what: string;
  why?: string;
  suggest?: 'yes' | 'no' | null;
  high?: boolean;
  reversible?: boolean | null;
  more?: string;
  evidence?: string;
  hint?: string;
}

export function askCard(args: AskCardArgs, replacement?: Partial<FragmentTexts>): string {
  const t = texts(replacement);
  const id = esc(args.id);
  const high = args.high === true;
  const suggest = args.suggest === 'yes' || args.suggest === 'no' ? args.suggest : null;
  const primary = suggest === 'no' ? 'no' : suggest === 'yes' && !high && args.reversible !== false ? 'allow' : null;
  const hinted = given(args.hint);
  const describedBy = hinted ? ` aria-describedby="${id}-hint"` : '';
  const allow = `<button type="button" class="qz-btn${primary === 'allow' ? ' pri' : ''}" data-allow="${id}"${describedBy}>${esc(high ? t.approvePasskey : t.allowOnce)}</button>`;
  const no = `<button type="button" class="qz-btn${primary === 'no' ? ' pri' : ''}" data-no="${id}"${describedBy}>${esc(t.no)}</button>`;
  const buttons = high || primary === 'no' ? no + allow : allow + no;
  const undo =
    args.reversible === false
      ? `<p class="qz-undo no" data-undo="no"><span aria-hidden="true">■</span> ${esc(t.cannotUndo)}</p>`
      : args.reversible === true
        ? `<p class="qz-undo" data-undo="yes">${esc(t.canUndo)}</p>`
        : '';
  const suggestion = suggest === 'yes' ? t.suggestsYes : suggest === 'no' ? t.suggestsNo : t.noSuggestion;
  return (
    `<article class="qz-ask" data-ask="${id}" data-primary="${primary ?? 'none'}" data-high="${high ? 1 : 0}">` +
    `<p class="qz-who">${esc(t.askedBy(String(args.who ?? '')))}</p>` +
    `<p class="qz-what">${esc(args.what)}</p>` +
    (given(args.why) ? `<p class="qz-why">${esc(args.why)}</p>` : '') +
    undo +
    `<p class="qz-sugg" data-suggest="${suggest ?? 'none'}">${esc(suggestion)}</p>` +
    (hinted ? `<p class="qz-hint" id="${id}-hint">${esc(args.hint)}</p>` : '') +
    `<div class="qz-btns">${buttons}</div>` +
    (given(args.more) ? `<details class="qz-more"><summary>${esc(t.more)}</summary>${markup(args.more)}</details>` : '') +
    markup(args.evidence) +
    `</article>`
  );
}
