import { describe, expect, it } from 'vitest';

import { askCard, chapter, esc, lightPrintFigure, lightPrintStrip, sidePanel, signatureLine, stepper } from './fragments';

const ABC = 'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad';
const ZERO = '0'.repeat(64);

describe('esc', () => {
  it('escapes the five characters and writes nothing for a missing value', () => {
    expect(esc(`<a href="x">&'`)).toBe('&lt;a href=&quot;x&quot;&gt;&amp;&#39;');
    expect(esc(undefined)).toBe('');
    expect(esc(null)).toBe('');
    expect(esc(0)).toBe('0');
  });
});

describe('signatureLine', () => {
  it.each([
    [
      { status: 'valid' },
      '<p class="qz-sig" data-status="valid" role="status"><span class="qz-sig-glyph" aria-hidden="true">✓</span> <span>Signature valid · signed by this computer · checked on this device</span></p>',
    ],
    [
      { status: 'invalid', by: 'Ana <ana@x>', where: 'phone', when: '5 Dec', note: "it's changed" },
      '<p class="qz-sig" data-status="invalid" role="alert"><span class="qz-sig-glyph" aria-hidden="true">✕</span> <span>Signature does not match: this record was changed · signed by Ana &lt;ana@x&gt; · checked on phone · 5 Dec</span> <span class="qz-sig-note">it&#39;s changed</span></p>',
    ],
    [
      { status: 'unchecked', by: 'ignored' },
      '<p class="qz-sig" data-status="unchecked" role="status"><span class="qz-sig-glyph" aria-hidden="true">◇</span> <span>Not checked yet</span></p>',
    ],
    [
      { status: 'same', when: '09:05' },
      '<p class="qz-sig" data-status="same" role="status"><span class="qz-sig-glyph" aria-hidden="true">≡</span> <span>Same question on both screens · 09:05</span></p>',
    ],
  ])('%j', (signature, want) => {
    expect(signatureLine(signature)).toBe(want);
  });

  it.each([[{ status: 'Valid' }], [{ status: 'valid"' }], [{}], [null]])('refuses %j', (signature) => {
    expect(() => signatureLine(signature as never)).toThrow(new Error('signature status must be one of valid, invalid, unchecked, same'));
  });

  it('takes a replacement table', () => {
    expect(signatureLine({ status: 'unchecked' }, { sigUnchecked: 'Pas encore' })).toContain('<span>Pas encore</span>');
  });
});

describe('lightPrintFigure', () => {
  it('draws size 64 as mini and 65 as full', () => {
    expect(lightPrintFigure({ hash: ABC, size: 64, signature: { status: 'same' }, caption: 'Ask & answer' })).toBe(
      `<figure class="qz-lp" data-hash="${ABC}"><canvas data-qz-lp="${ABC}" data-size="64" data-mini="1" width="64" height="64" style="width:64px;height:64px" role="img" aria-label="Light-print of ba7816bf8f01…"></canvas>` +
        '<figcaption><span class="qz-lp-cap">Ask &amp; answer</span> <code class="qz-mono">ba7816bf8f01…</code> <p class="qz-sig" data-status="same" role="status"><span class="qz-sig-glyph" aria-hidden="true">≡</span> <span>Same question on both screens</span></p></figcaption></figure>',
    );
    expect(lightPrintFigure({ hash: ABC, size: 65, signature: { status: 'same' } })).toContain('data-size="65" data-mini="0" width="65" height="65"');
    expect(lightPrintFigure({ hash: ABC, signature: { status: 'same' } })).toContain('data-size="56" data-mini="1"');
  });

  it('accepts an upper-case hash', () => {
    expect(lightPrintFigure({ hash: ABC.toUpperCase(), size: 200, signature: { status: 'valid' } })).toContain(`data-qz-lp="${ABC.toUpperCase()}"`);
  });

  it.each([
    [{ hash: ZERO.slice(1), signature: { status: 'valid' } }, 'a Light-print needs a 64-character SHA-256 hex digest'],
    [{ hash: 'g' + ZERO.slice(1), signature: { status: 'valid' } }, 'a Light-print needs a 64-character SHA-256 hex digest'],
    [{ hash: `${ZERO.slice(2)}">`, signature: { status: 'valid' } }, 'a Light-print needs a 64-character SHA-256 hex digest'],
    [{ hash: ZERO }, 'a Light-print is never shown without its signature result (honest-proof rule 1)'],
    [{ hash: 'bad', signature: null }, 'a Light-print is never shown without its signature result (honest-proof rule 1)'],
    [{ hash: ZERO, signature: { status: 'ok' } }, 'signature status must be one of valid, invalid, unchecked, same'],
  ])('refuses %j', (args, message) => {
    expect(() => lightPrintFigure(args as never)).toThrow(new Error(message));
  });
});

describe('lightPrintStrip', () => {
  it('gives mini canvases with the label in their name', () => {
    expect(lightPrintStrip({ items: [{ hash: ZERO, label: 'Ask' }, { hash: ABC, label: '<b>' }], signature: { status: 'unchecked' } })).toBe(
      '<figure class="qz-strip"><div class="qz-strip-row">' +
        `<div class="qz-strip-item"><canvas data-qz-lp="${ZERO}" data-size="28" data-mini="1" width="28" height="28" style="width:28px;height:28px" role="img" aria-label="Light-print of Ask 000000000000…"></canvas><small>Ask</small></div>` +
        `<div class="qz-strip-item"><canvas data-qz-lp="${ABC}" data-size="28" data-mini="1" width="28" height="28" style="width:28px;height:28px" role="img" aria-label="Light-print of &lt;b&gt; ba7816bf8f01…"></canvas><small>&lt;b&gt;</small></div>` +
        '</div><figcaption><p class="qz-sig" data-status="unchecked" role="status"><span class="qz-sig-glyph" aria-hidden="true">◇</span> <span>Not checked yet</span></p></figcaption></figure>',
    );
  });

  it.each([
    [{ items: [{ hash: ZERO }] }, 'a row of Light-prints is never shown without its signature result (honest-proof rule 1)'],
    [{ items: [{ hash: ZERO }, { hash: 'x' }], signature: { status: 'valid' } }, 'a Light-print needs a 64-character SHA-256 hex digest'],
  ])('refuses %j', (args, message) => {
    expect(() => lightPrintStrip(args as never)).toThrow(new Error(message));
  });
});

describe('stepper and chapter', () => {
  it('marks steps before, at and after the current one', () => {
    expect(stepper(['Find', 'Protect', 'Try'], 2)).toBe(
      '<ol class="qz-stepper" aria-label="current step">' +
        '<li><span class="qz-chapter" data-state="done"><span class="qz-dot" aria-hidden="true">✓</span><b>01</b> · Find<span class="qz-sr"> (done)</span></span></li>' +
        '<li><span class="qz-chapter" data-state="current" aria-current="step"><span class="qz-dot" aria-hidden="true"></span><b>02</b> · Protect<span class="qz-sr"> (current step)</span></span></li>' +
        '<li><span class="qz-chapter" data-state="todo"><span class="qz-dot" aria-hidden="true"></span><b>03</b> · Try<span class="qz-sr"> (to do)</span></span></li>' +
        '</ol>',
    );
  });

  it('pads to two digits and escapes the label', () => {
    expect(chapter({ n: 12, label: 'A & B', state: 'todo' })).toContain('<b>12</b> · A &amp; B');
  });

  it.each(['Done', 'skipped', undefined])('refuses the state %s', (state) => {
    expect(() => chapter({ n: 1, label: 'x', state: state as never })).toThrow(new Error('chapter state must be done, current or todo'));
  });
});

describe('sidePanel', () => {
  it('is a hidden modal dialog on the right by default, with the body as markup', () => {
    expect(sidePanel({ id: 'p"1', title: 'Cursor <x>', body: '<p>Hi</p>' })).toBe(
      '<aside class="qz-dive" id="p&quot;1" data-side="right" role="dialog" aria-modal="true" aria-labelledby="p&quot;1-t" hidden>' +
        '<header><h2 id="p&quot;1-t">Cursor &lt;x&gt;</h2><button type="button" class="qz-dive-close" data-dive-close aria-label="Close">✕</button></header>' +
        '<div class="qz-dive-body"><p>Hi</p></div></aside>',
    );
    expect(sidePanel({ id: 'p', title: 't', side: 'bottom', open: true })).toContain('data-side="bottom" role="dialog" aria-modal="true" aria-labelledby="p-t"><header>');
  });

  it.each(['left', 'Right', ''])('refuses the side %j', (side) => {
    expect(() => sidePanel({ id: 'p', title: 't', side: side as never })).toThrow(new Error('side must be right or bottom'));
  });
});

describe('askCard', () => {
  const base = { id: 'a1', who: 'Cursor', what: 'git push' };

  it('offers no primary button for a high ask, with No first and the passkey', () => {
    expect(askCard({ ...base, suggest: 'yes', high: true })).toBe(
      '<article class="qz-ask" data-ask="a1" data-primary="none" data-high="1">' +
        '<p class="qz-who">Cursor asks you</p><p class="qz-what">git push</p>' +
        '<p class="qz-sugg" data-suggest="yes">Korva suggests: Yes</p>' +
        '<div class="qz-btns"><button type="button" class="qz-btn" data-no="a1">No</button><button type="button" class="qz-btn" data-allow="a1">Approve with passkey</button></div>' +
        '</article>',
    );
  });

  it('shows every part in order', () => {
    expect(
      askCard({ ...base, why: 'new <place>', suggest: 'yes', reversible: true, more: '<pre>m</pre>', evidence: '<figure>e</figure>', hint: 'Only this once' }),
    ).toBe(
      '<article class="qz-ask" data-ask="a1" data-primary="allow" data-high="0">' +
        '<p class="qz-who">Cursor asks you</p><p class="qz-what">git push</p><p class="qz-why">new &lt;place&gt;</p>' +
        '<p class="qz-undo" data-undo="yes">Can be undone</p>' +
        '<p class="qz-sugg" data-suggest="yes">Korva suggests: Yes</p>' +
        '<p class="qz-hint" id="a1-hint">Only this once</p>' +
        '<div class="qz-btns"><button type="button" class="qz-btn pri" data-allow="a1" aria-describedby="a1-hint">Allow once</button><button type="button" class="qz-btn" data-no="a1" aria-describedby="a1-hint">No</button></div>' +
        '<details class="qz-more"><summary>More</summary><pre>m</pre></details><figure>e</figure></article>',
    );
  });

  it.each([
    [{ suggest: 'no' }, 'no', 'Korva suggests: No', 'data-no'],
    [{ suggest: 'yes', reversible: false }, 'none', 'Korva suggests: Yes', 'data-allow'],
    [{ suggest: 'yes' }, 'allow', 'Korva suggests: Yes', 'data-allow'],
    [{}, 'none', 'Korva has no suggestion.', 'data-allow'],
    [{ suggest: 'maybe' }, 'none', 'Korva has no suggestion.', 'data-allow'],
    [{ suggest: 'no', high: true }, 'no', 'Korva suggests: No', 'data-no'],
  ])('%j: primary %s, "%s", first button %s', (extra, primary, words, first) => {
    const html = askCard({ ...base, ...(extra as object) });
    expect(html).toContain(`data-primary="${primary}"`);
    expect(html).toContain(`>${words}</p>`);
    expect(html.indexOf(first)).toBeLessThan(html.indexOf(first === 'data-no' ? 'data-allow' : 'data-no'));
    expect(html.match(/class="qz-btn pri"/g)?.length ?? 0).toBe(primary === 'none' ? 0 : 1);
  });

  it('marks an action that cannot be undone', () => {
    expect(askCard({ ...base, reversible: false })).toContain('<p class="qz-undo no" data-undo="no"><span aria-hidden="true">■</span> Cannot be undone</p>');
  });
});
