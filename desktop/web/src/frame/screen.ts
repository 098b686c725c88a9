// What the frame hands to every screen. The frame polls the service and keeps
// this state; screens read it, call the service through the bridge, and ask
// the frame to poll again after they change something.
import type { ComponentType } from 'preact';

import type { Lookup } from '../text/dictionary';

export type ScreenId = 'overview' | 'asks' | 'agents' | 'activity' | 'devices' | 'people' | 'plan';
export type Up = 'checking' | 'ok' | 'down';
export type Mode = 'calm' | 'asking' | 'stopped';
export type Look = 'night' | 'day' | 'midnight';

// Service replies are read member by member; a missing or mistyped member
// takes its default where it is used.
export type JsonObject = Record<string, unknown>;

export interface SharedState {
  overview: JsonObject | null;
  asks: JsonObject[];
  activity: JsonObject[];
  up: Up;
  registry: JsonObject | null;
  // When the service last answered a whole poll (milliseconds), or null when
  // it never has since the window opened. What the screens keep from then
  // is shown with this time while the service cannot be reached.
  readAt?: number | null;
}

export interface StateSummary {
  mode: Mode;
  smallPaused: boolean;
  mine: number;
  second: number;
  korvaPaused: boolean;
}

export interface ScreenProps {
  state: SharedState;
  summary: StateSummary;
  text: Lookup;
  // Agent id to display name, for every agent of the overview.
  names: Record<string, string>;
  pollNow: () => void;
  go: (screen: ScreenId) => void;
  // The Agents screen's tab, kept by the frame so it survives a change of screen.
  agentsTab: string;
  setAgentsTab: (tab: string) => void;
  // True when the overview's `spaces` is above 1.
  mayShowSpaces: boolean;
  // Today can start the first run again without touching the stored flag.
  startFirstRun: () => void;
  // The look the frame holds, stores and applies, and the way to change it.
  look?: Look;
  setLook?: (look: Look) => void;
  // Whether the practice agent and its entries are shown; off at every start.
  showPractice?: boolean;
  setShowPractice?: (on: boolean) => void;
}

export interface FirstRunProps {
  state: SharedState;
  text: Lookup;
  pollNow: () => void;
  // Marks the first run done and shows Today.
  finish: () => void;
}

export type Screen = ComponentType<ScreenProps>;
