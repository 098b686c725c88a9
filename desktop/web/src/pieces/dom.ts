// The pieces that work on live elements: painting record pictures into
// inserted fragments, and the side panel's focus handling.
import { hashBytes, isRecordHash } from './actions';

export type LightPrintDrawer = (canvas: HTMLCanvasElement, size: number, bytes: Uint8Array, mini: boolean) => void;

// Fragments are inserted first and painted afterwards.
export function paintLightPrints(root: ParentNode, draw: LightPrintDrawer): void {
  for (const canvas of Array.from(root.querySelectorAll<HTMLCanvasElement>('canvas[data-qz-lp]'))) {
    const hash = canvas.getAttribute('data-qz-lp');
    // A canvas whose hash cannot be read is left blank rather than drawn
    // from made-up bytes.
    if (!isRecordHash(hash)) continue;
    draw(canvas, Number(canvas.getAttribute('data-size')), hashBytes(hash), canvas.getAttribute('data-mini') === '1');
  }
}

const FOCUSABLE = 'button, a[href], input, select, textarea, [tabindex]';

function focusables(panel: HTMLElement): HTMLElement[] {
  return Array.from(panel.querySelectorAll<HTMLElement>(FOCUSABLE)).filter(
    (el) => !(el as HTMLButtonElement).disabled && el.getAttribute('tabindex') !== '-1' && !(el.tagName === 'A' && !el.hasAttribute('href')),
  );
}

// Shows the panel, keeps focus inside it while open, and returns the close
// operation, which gives focus back to where it was.
export function openSidePanel(panel: HTMLElement): () => void {
  const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  panel.hidden = false;
  const first = focusables(panel)[0];
  if (first) {
    first.focus();
  } else {
    if (!panel.hasAttribute('tabindex')) panel.setAttribute('tabindex', '-1');
    panel.focus();
  }

  let open = true;
  const close = () => {
    if (!open) return;
    open = false;
    panel.hidden = true;
    document.removeEventListener('keydown', onKey);
    panel.removeEventListener('click', onClick);
    before?.focus();
  };
  const onKey = (event: KeyboardEvent) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      close();
      return;
    }
    if (event.key !== 'Tab') return;
    const items = focusables(panel);
    const n = items.length;
    if (n === 0) return;
    event.preventDefault();
    const i = items.indexOf(document.activeElement as HTMLElement);
    const next = event.shiftKey ? (i <= 0 ? n - 1 : i - 1) : i === -1 || i === n - 1 ? 0 : i + 1;
    items[next].focus();
  };
  const onClick = (event: MouseEvent) => {
    const target = event.target;
    if (target instanceof Element && target.closest('[data-dive-close]') && panel.contains(target.closest('[data-dive-close]'))) close();
  };
  // Keys are watched on the document so that Tab brings focus back in even
  // when it has strayed outside the panel.
  document.addEventListener('keydown', onKey);
  panel.addEventListener('click', onClick);
  return close;
}
