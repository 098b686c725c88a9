// Layout checks that read the page as a person sees it: text that runs past
// the window, a page wider than the window, and separate text boxes that
// overlap or touch ("CCClaude Code").
import type { Page } from '@playwright/test';

export interface LayoutFault {
  kind: 'wider' | 'past-edge' | 'touch';
  text: string;
}

export async function layoutFaults(page: Page): Promise<LayoutFault[]> {
  return page.evaluate(() => {
    const faults: { kind: 'wider' | 'past-edge' | 'touch'; text: string }[] = [];
    const width = window.innerWidth;
    if (document.documentElement.scrollWidth > width) {
      faults.push({ kind: 'wider', text: `${document.documentElement.scrollWidth} > ${width}` });
    }
    // Text is grouped by the box that lays it out: text inside one inline
    // flow may touch ("calm" and its full stop), separate boxes may not.
    const boxOf = (node: Node): Element | null => {
      let el = node.parentElement;
      while (el && getComputedStyle(el).display === 'inline') el = el.parentElement;
      return el;
    };
    const hiddenFromEye = (el: Element): boolean =>
      el.closest('.qz-sr, [hidden], [aria-hidden="true"], .qz-dive[hidden]') !== null;
    const groups = new Map<Element, DOMRect[]>();
    const runs = new Map<Element, { parent: Element; rects: DOMRect[]; first: string; last: string }[]>();
    const label = (el: Element) => (el.textContent ?? '').trim().replace(/\s+/g, ' ').slice(0, 40);
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if ((node.textContent ?? '').trim() === '') continue;
      const box = boxOf(node);
      if (!box || hiddenFromEye(box)) continue;
      const range = document.createRange();
      range.selectNodeContents(node);
      // Text scrolled out of the main area is not seen there: only the part
      // inside the area's box counts.
      const area = box.closest('main.main')?.getBoundingClientRect();
      const rects = [...range.getClientRects()]
        .map((r) => (area ? new DOMRect(r.left, Math.max(r.top, area.top), r.width, Math.min(r.bottom, area.bottom) - Math.max(r.top, area.top)) : r))
        .filter((r) => r.width > 0.5 && r.height > 0.5);
      if (rects.length === 0) continue;
      for (const r of rects) {
        if (r.right > width + 0.5 || r.left < -0.5) faults.push({ kind: 'past-edge', text: (node.textContent ?? '').trim().slice(0, 60) });
      }
      const list = groups.get(box) ?? [];
      list.push(...rects);
      groups.set(box, list);
      // Untrimmed: a blank at either end keeps the words apart.
      const words = node.textContent ?? '';
      const inBox = runs.get(box) ?? [];
      inBox.push({ parent: node.parentElement!, rects, first: words[0], last: words[words.length - 1] });
      runs.set(box, inBox);
    }
    // Inside one flow, two elements' words may not meet letter to letter
    // with nothing between them ("CC" and "Claude Code" as "CCClaude Code").
    const alnum = /[\p{L}\p{N}]/u;
    for (const [box, list] of runs) {
      for (const left of list) {
        for (const right of list) {
          if (left === right || left.parent === right.parent) continue;
          if (!alnum.test(left.last) || !alnum.test(right.first)) continue;
          const l = left.rects[left.rects.length - 1];
          const r = right.rects[0];
          const sameLine = Math.min(l.bottom, r.bottom) - Math.max(l.top, r.top) > Math.min(l.height, r.height) / 2;
          if (sameLine && r.left - l.right < 1 && r.left - l.right > -1) {
            faults.push({ kind: 'touch', text: `${label(box)}: ${left.last}|${right.first}` });
          }
        }
      }
    }
    const boxes = [...groups.keys()];
    for (let i = 0; i < boxes.length; i++) {
      for (let j = i + 1; j < boxes.length; j++) {
        const a = boxes[i];
        const b = boxes[j];
        if (a.contains(b) || b.contains(a)) continue;
        let touching = false;
        for (const ra of groups.get(a)!) {
          for (const rb of groups.get(b)!) {
            const vertical = Math.min(ra.bottom, rb.bottom) - Math.max(ra.top, rb.top);
            const horizontalGap = Math.max(ra.left, rb.left) - Math.min(ra.right, rb.right);
            // Side by side on the same line with less than 2 px between them,
            // or one drawn over the other.
            if (vertical > Math.min(ra.height, rb.height) / 2 && horizontalGap < 2) touching = true;
          }
        }
        if (touching) faults.push({ kind: 'touch', text: `${label(a)} | ${label(b)}` });
      }
    }
    return faults;
  });
}

// Where the frame's fixed parts are, and whether the page itself scrolls.
export async function frameBoxes(page: Page) {
  return page.evaluate(() => {
    const rect = (selector: string) => {
      const el = document.querySelector(selector);
      if (!el) return null;
      const r = el.getBoundingClientRect();
      return { top: r.top, bottom: r.bottom, left: r.left, right: r.right };
    };
    return {
      height: window.innerHeight,
      pageScrolls: document.scrollingElement!.scrollHeight > window.innerHeight,
      top: rect('.top'),
      hold: rect('.side-hold'),
      version: rect('.version'),
      main: rect('main.main'),
    };
  });
}
