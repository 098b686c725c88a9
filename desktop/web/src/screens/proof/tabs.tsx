// The proof screen's tab strip: the chosen tab is the only one reachable with
// Tab; the arrow keys move the choice, wrapping round at both ends.
import type { VNode } from 'preact';
import { useRef } from 'preact/hooks';

export interface TabItem {
  id: string;
  label: string;
}

export function TabStrip({ label, tabs, chosen, choose }: { label: string; tabs: TabItem[]; chosen: string; choose: (id: string) => void }): VNode {
  const strip = useRef<HTMLDivElement>(null);
  const move = (step: number) => {
    const at = tabs.findIndex((t) => t.id === chosen);
    const next = tabs[(at + step + tabs.length) % tabs.length];
    choose(next.id);
    // Focus follows the choice once the strip has drawn it.
    queueMicrotask(() => strip.current?.querySelector<HTMLElement>(`[data-tab="${next.id}"]`)?.focus());
  };
  const onKey = (event: KeyboardEvent) => {
    if (event.key === 'ArrowRight') {
      event.preventDefault();
      move(1);
    } else if (event.key === 'ArrowLeft') {
      event.preventDefault();
      move(-1);
    }
  };
  return (
    <div class="qz-tabs" role="tablist" aria-label={label} ref={strip} onKeyDown={onKey}>
      {tabs.map((t) => (
        <button
          type="button"
          role="tab"
          key={t.id}
          data-tab={t.id}
          id={`tab-${t.id}`}
          aria-selected={t.id === chosen ? 'true' : 'false'}
          tabIndex={t.id === chosen ? 0 : -1}
          onClick={() => choose(t.id)}
        >
          {t.label}
        </button>
      ))}
    </div>
  );
}
