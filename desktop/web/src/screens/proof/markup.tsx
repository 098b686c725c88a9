// Inserts markup built by the escaping fragment builders and paints the
// record pictures in it; and the side panel that holds such markup.
import type { VNode } from 'preact';
import { useEffect, useRef } from 'preact/hooks';

import { drawLightPrint } from '../../drawing/lightprint';
import { openSidePanel, paintLightPrints } from '../../pieces/dom';
import { sidePanel } from '../../pieces/fragments';

export function Markup({ html, class: cls }: { html: string; class?: string }): VNode {
  const host = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (host.current) paintLightPrints(host.current, drawLightPrint);
  }, [html]);
  return <div class={cls} ref={host} dangerouslySetInnerHTML={{ __html: html }} />;
}

export interface PanelProps {
  id: string;
  title: string;
  body: string;
  onClose: () => void;
}

// The side panel is open while it is shown; its close control and Escape
// close it, and the owner then drops it.
export function Panel({ id, title, body, onClose }: PanelProps): VNode {
  const host = useRef<HTMLDivElement>(null);
  const closed = useRef(onClose);
  closed.current = onClose;
  useEffect(() => {
    const aside = host.current?.querySelector<HTMLElement>('aside');
    if (!aside) return undefined;
    paintLightPrints(aside, drawLightPrint);
    const close = openSidePanel(aside);
    const watch = new MutationObserver(() => {
      if (aside.hidden) closed.current();
    });
    watch.observe(aside, { attributes: true, attributeFilter: ['hidden'] });
    return () => {
      watch.disconnect();
      close();
    };
  }, [id, title, body]);
  return <div ref={host} dangerouslySetInnerHTML={{ __html: sidePanel({ id, title, body }) }} />;
}
