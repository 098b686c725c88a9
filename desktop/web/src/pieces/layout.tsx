// The screen header and the brand mark, shared by every screen.
import type { ComponentChildren, VNode } from 'preact';
import { useEffect, useRef } from 'preact/hooks';

import { stateEmblem, type StateEmblemControl } from '../drawing/emblem';

export interface ScreenHeaderProps {
  title: ComponentChildren;
  subtitle?: ComponentChildren;
  right?: ComponentChildren;
}

export function screenHeader({ title, subtitle, right }: ScreenHeaderProps): VNode {
  const hasSubtitle = subtitle !== undefined && subtitle !== null && subtitle !== '' && subtitle !== false;
  return (
    <header class="hd">
      <h1>{title}</h1>
      {hasSubtitle ? <p>{subtitle}</p> : null}
      {right ?? null}
    </header>
  );
}

export interface StateEmblemProps {
  state: string;
  size: number;
  holding?: boolean;
}

// Places the state emblem; its animation follows focus, pointer and holds.
export function StateEmblem({ state, size, holding = false }: StateEmblemProps): VNode {
  const host = useRef<HTMLSpanElement>(null);
  const control = useRef<StateEmblemControl | null>(null);
  useEffect(() => {
    if (!host.current) return undefined;
    control.current = stateEmblem(host.current, { state, size, holding });
    return () => {
      control.current?.destroy();
      control.current = null;
    };
    // The emblem is made once; later changes go through its control below.
  }, []);
  useEffect(() => control.current?.update(state, size), [state, size]);
  useEffect(() => control.current?.setHolding(holding), [holding]);
  return <span class="emblem" ref={host} />;
}

export interface BrandMarkProps {
  title: string;
  state: string;
  size: number;
}

// "Halvion Korva" shows as "Halvion" plain and "Korva" in bold.
export function brandMark({ title, state, size }: BrandMarkProps): VNode {
  const at = title.indexOf(' ');
  const first = at < 0 ? title : title.slice(0, at);
  const rest = at < 0 ? '' : title.slice(at + 1);
  return (
    <span class="brand">
      <span class="mk r">
        <StateEmblem state={state} size={size} />
      </span>
      {first}
      {rest !== '' ? ' ' : null}
      {rest !== '' ? <b>{rest}</b> : null}
    </span>
  );
}
