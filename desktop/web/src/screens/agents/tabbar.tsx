// The row of tabs shared by the Agents and Proof screens. Only the chosen tab
// takes part in the Tab order; the arrows move between tabs, and a click,
// Enter or Space chooses one.
import type { VNode } from 'preact';
import { useRef } from 'preact/hooks';

import { tabAfterKey } from './tabs';

export interface TabItem {
  id: string;
  label: string;
}

export interface TabBarProps {
  // The accessible name of the row, e.g. "Agents".
  label: string;
  tabs: readonly TabItem[];
  chosen: string;
  choose: (id: string) => void;
  // Prefix for the element ids, so two bars on one page do not clash.
  idPrefix?: string;
}

export function tabId(prefix: string, id: string): string {
  return `${prefix}-tab-${id}`;
}

export function panelId(prefix: string, id: string): string {
  return `${prefix}-panel-${id}`;
}

export function TabBar({ label, tabs, chosen, choose, idPrefix = 'tabs' }: TabBarProps): VNode {
  const row = useRef<HTMLDivElement>(null);
  const ids = tabs.map((t) => t.id);
  // When the chosen id is not in the row, the first tab keeps the row
  // reachable with Tab.
  const reachable = ids.includes(chosen) ? chosen : ids[0];

  const onKey = (event: KeyboardEvent, id: string) => {
    if (event.key === 'Enter' || event.key === ' ') {
      event.preventDefault();
      choose(id);
      return;
    }
    const next = tabAfterKey(ids, chosen, event.key);
    if (next === null) return;
    event.preventDefault();
    choose(next);
    // Focus follows the choice, so that the next arrow starts from it.
    row.current?.querySelector<HTMLElement>(`#${CSS.escape(tabId(idPrefix, next))}`)?.focus();
  };

  return (
    <div class="qz-tabs" role="tablist" aria-label={label} ref={row}>
      {tabs.map((tab) => {
        const selected = tab.id === chosen;
        return (
          <button
            key={tab.id}
            type="button"
            role="tab"
            id={tabId(idPrefix, tab.id)}
            aria-selected={selected ? 'true' : 'false'}
            aria-controls={panelId(idPrefix, tab.id)}
            tabIndex={tab.id === reachable ? 0 : -1}
            class={selected ? 'qz-tab on' : 'qz-tab'}
            onClick={() => choose(tab.id)}
            onKeyDown={(event) => onKey(event, tab.id)}
          >
            {tab.label}
          </button>
        );
      })}
    </div>
  );
}
