// The side panel of one agent of the Today screen, made when its row is
// pressed; a new press makes a new panel.
import type { RefObject, VNode } from 'preact';
import { useLayoutEffect, useRef, useState } from 'preact/hooks';

import { openSidePanel } from '../../pieces/dom';
import { esc, sidePanel } from '../../pieces/fragments';
import { agentName, type AgentRow } from '../../pieces/texts';
import type { Lookup } from '../../text/dictionary';
import { levelWords } from './logic';

export interface PanelState {
  row: AgentRow;
  seq: number;
}

export interface AgentPanel {
  panel: PanelState | null;
  host: RefObject<HTMLDivElement>;
  openRow: (row: AgentRow) => void;
}

export function useAgentPanel(): AgentPanel {
  const [panel, setPanel] = useState<PanelState | null>(null);
  const host = useRef<HTMLDivElement>(null);
  // Opened as soon as its markup is in place, so focus moves into it at once.
  useLayoutEffect(() => {
    if (panel === null || !host.current) return undefined;
    const aside = host.current.querySelector<HTMLElement>('aside');
    return aside ? openSidePanel(aside) : undefined;
  }, [panel]);
  return { panel, host, openRow: (row) => setPanel({ row, seq: (panel?.seq ?? 0) + 1 }) };
}

export function AgentPanelHost({ panel, host, text }: { panel: PanelState | null; host: RefObject<HTMLDivElement>; text: Lookup }): VNode {
  return (
    <div ref={host}>
      {panel !== null ? (
        <div
          key={panel.seq}
          dangerouslySetInnerHTML={{
            __html: sidePanel({
              id: 'today-agent',
              title: agentName(panel.row) || panel.row.id,
              body:
                `<p>${esc(text('today.panel.level', { level: levelWords(panel.row.level, text) }))}</p>` +
                `<p>${esc(panel.row.waiting > 0 ? text('today.panel.waiting', { n: panel.row.waiting }) : text('today.panel.none'))}</p>` +
                (panel.row.level === 'bypass' ? `<p>${esc(text('today.panel.bypass'))}</p>` : ''),
            }),
          }}
        />
      ) : null}
    </div>
  );
}
