// The side navigation: the brand, the screens, the hold-to-stop control and
// the version line. A marker bar slides to the current screen's button.
import type { VNode } from 'preact';
import { useLayoutEffect, useRef, useState } from 'preact/hooks';

import { brandMark } from '../pieces/layout';
import type { Lookup } from '../text/dictionary';
import { BUILD, versionLine } from './build';
import { SideHold } from './hold';
import type { ScreenId } from './screen';
import type { ServiceCall } from './state';
import type { StateWords } from './words';

export const NAV_LABELS: Record<ScreenId, string> = {
  overview: 'nav.today',
  asks: 'nav.asks',
  agents: 'nav.agents',
  activity: 'nav.proof',
  devices: 'nav.you',
  people: 'nav.people',
  plan: 'nav.plan',
};

const MAIN: ScreenId[] = ['overview', 'asks', 'agents', 'activity'];
const SETUP: ScreenId[] = ['devices', 'people', 'plan'];

// Small line drawings in the text colour: a clock, a speech bubble, two
// people, a shield with a tick, a monitor, a key and a person.
const ICONS: Record<ScreenId, VNode> = {
  overview: (
    <>
      <circle cx="10" cy="10" r="7" />
      <path d="M10 6v4l3 2" />
    </>
  ),
  asks: <path d="M4 4h12v9H9l-4 3v-3H4z" />,
  agents: (
    <>
      <circle cx="7" cy="7" r="2.5" />
      <circle cx="14" cy="8" r="2" />
      <path d="M2.5 16c.5-3 2.5-4.5 4.5-4.5s4 1.5 4.5 4.5M12 12c2 0 4 1 4.5 4" />
    </>
  ),
  activity: (
    <>
      <path d="M10 2.5l6 2.5v4.5c0 4-2.6 6.6-6 8-3.4-1.4-6-4-6-8V5z" />
      <path d="M7.2 10l2 2 3.8-4" />
    </>
  ),
  devices: (
    <>
      <rect x="3" y="4" width="14" height="9.5" rx="1" />
      <path d="M7.5 17h5M10 13.5V17" />
    </>
  ),
  people: (
    <>
      <circle cx="7" cy="10" r="3.5" />
      <path d="M10.5 10H17M14.5 10v2.5M16.5 10v2" />
    </>
  ),
  plan: (
    <>
      <circle cx="10" cy="6.5" r="3" />
      <path d="M4 17c.6-3.6 3-5.5 6-5.5s5.4 1.9 6 5.5" />
    </>
  ),
};

export interface SideNavProps {
  screen: ScreenId;
  go: (screen: ScreenId) => void;
  badge: number;
  words: StateWords;
  text: Lookup;
  call: ServiceCall;
  pollNow: () => void;
}

export function SideNav({ screen, go, badge, words, text, call, pollNow }: SideNavProps): VNode {
  const list = useRef<HTMLDivElement>(null);
  const [marker, setMarker] = useState<{ top: number; height: number } | null>(null);

  useLayoutEffect(() => {
    const current = list.current?.querySelector<HTMLElement>('[aria-current="page"]');
    setMarker(current ? { top: current.offsetTop, height: current.offsetHeight } : null);
  }, [screen]);

  const item = (id: ScreenId) => (
    <button
      type="button"
      class="nav-item"
      key={id}
      data-nav={id}
      aria-current={id === screen ? 'page' : undefined}
      onClick={() => go(id)}
    >
      <svg class="nav-icon" viewBox="0 0 20 20" width="20" height="20" aria-hidden="true">
        {ICONS[id]}
      </svg>
      <span class="nav-name">{text(NAV_LABELS[id])}</span>
      {id === 'asks' && badge > 0 ? <span class="badge">{badge}</span> : null}
    </button>
  );

  const build = versionLine(BUILD, text);
  return (
    <nav class="side" aria-label={text('nav.label')}>
      <div class="side-brand">{brandMark({ title: text('app.title'), state: words.emblem, size: 30 })}</div>
      <div class="nav-list" ref={list}>
        {marker ? <span class="nav-marker" style={{ top: `${marker.top}px`, height: `${marker.height}px` }} /> : null}
        {MAIN.map(item)}
        <h2 class="nav-group">{text('nav.group.setup')}</h2>
        {SETUP.map(item)}
      </div>
      <SideHold words={words} text={text} call={call} pollNow={pollNow} />
      <p class="version" title={build.tip}>
        {build.short}
      </p>
    </nav>
  );
}
