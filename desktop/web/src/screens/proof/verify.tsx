// "Verify a record": the person opens a record file or pastes one and the
// page checks it on this device. It makes no service call, so it works with
// the service stopped.
import type { VNode } from 'preact';
import { useRef, useState } from 'preact/hooks';

import { esc, lightPrintFigure } from '../../pieces/fragments';
import type { Lookup } from '../../text/dictionary';
import { checkProofRecord, PRINTED_LIMIT, type ProofCheck } from './check';
import { Markup } from './markup';

type Result = { notJson: true } | { notJson: false; check: ProofCheck };

const FAILURE_TITLES: Record<string, string> = {
  bad_signature: 'proof.changed',
  not_a_proof_record: 'proof.notProof',
  limit_missing: 'proof.noLimit',
};

// The picture of a checked fingerprint with its signature line.
export function checkedPicture(check: ProofCheck, size: number, text: Lookup): string {
  if (check.sha256 === null) return '';
  return lightPrintFigure({
    hash: check.sha256,
    size,
    signature: {
      status: check.ok ? 'valid' : 'invalid',
      by: text('proof.key', { short: `${(check.signer ?? '').slice(0, 12)}…` }),
      where: 'this device',
    },
  });
}

export function resultMarkup(result: Result, text: Lookup): string {
  if (result.notJson || result.check.reason === 'bad_shape') {
    return `<div class="qz-card alert" role="alert"><p><b>${esc(text('proof.notRecord'))}</b></p></div>`;
  }
  const check = result.check;
  if (check.ok) {
    return (
      `<p class="qz-verdict"><b>${esc(text('proof.intact', { kind: check.kind }))}</b></p>` +
      checkedPicture(check, 160, text) +
      `<section class="qz-card"><h3>${esc(text('proof.notProve'))}</h3><p>${esc(PRINTED_LIMIT)}</p></section>`
    );
  }
  return (
    `<div class="qz-card alert" role="alert"><h3>${esc(text(FAILURE_TITLES[check.reason ?? 'bad_signature']))}</h3>` +
    `<p>${esc(text('proof.distrust'))}</p></div>` +
    checkedPicture(check, 160, text)
  );
}

export function VerifyView({ text }: { text: Lookup }): VNode {
  const [paste, setPaste] = useState('');
  const [result, setResult] = useState<Result | null>(null);
  // Set when the person asked for a check with nothing to check.
  const [empty, setEmpty] = useState(false);
  const run = useRef(0);

  const check = async (source: string) => {
    const mine = (run.current += 1);
    let parsed: unknown;
    let next: Result;
    try {
      parsed = JSON.parse(source);
      next = { notJson: false, check: await checkProofRecord(parsed) };
    } catch {
      next = { notJson: true };
    }
    // Only the newest check shows its result.
    if (mine === run.current) setResult(next);
  };

  const onFile = async (event: Event) => {
    const input = event.currentTarget as HTMLInputElement;
    const file = input.files?.[0];
    if (!file) return;
    let body: string;
    try {
      body = await file.text();
    } catch {
      // A file that cannot be read leaves the view as it was.
      return;
    }
    setPaste(body);
    setEmpty(false);
    await check(body);
  };

  return (
    <section class="qz-verify">
      <p>{text('proof.verify.intro')}</p>
      <label class="qz-field">
        <span>{text('proof.verify.file')}</span>
        <input type="file" accept=".json,application/json" aria-describedby="proof-file-hint" onChange={onFile} />
      </label>
      <p class="qz-hint" id="proof-file-hint">{text('proof.verify.fileHint')}</p>
      <label class="qz-field">
        <span>{text('proof.verify.paste')}</span>
        <textarea
          rows={5}
          value={paste}
          aria-describedby="proof-paste-hint"
          onInput={(e) => {
            setPaste((e.currentTarget as HTMLTextAreaElement).value);
            setEmpty(false);
          }}
        />
      </label>
      <p class="qz-hint" id="proof-paste-hint">{text('proof.verify.pasteHint')}</p>
      <button
        type="button"
        class="qz-btn pri"
        aria-describedby="proof-check-hint"
        onClick={() => {
          const nothing = paste.trim() === '';
          setEmpty(nothing);
          if (!nothing) void check(paste);
        }}
      >
        {text('proof.verify.check')}
      </button>
      <p class="qz-hint" id="proof-check-hint">{text('proof.verify.checkHint')}</p>
      {empty ? (
        <p class="qz-verify-empty" role="status">
          {text('proof.verify.empty')}
        </p>
      ) : null}
      {result ? <Markup class="qz-verify-result" html={resultMarkup(result, text)} /> : null}
    </section>
  );
}
