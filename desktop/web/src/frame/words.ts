// The one state the frame is in, and the words every place that shows it
// takes from it: the status chip, the side control, the pause switch, the
// banner and Today's headline. Deriving them all here keeps them from ever
// disagreeing; in particular, while the service does not answer, nothing
// may still say that all is calm or that Korva is active.
import type { StateSummary, Up } from './screen';
import { stateKey } from './state';
import STATE_WORDS from './state-words.json';

export type FrameState = 'running' | 'asking' | 'second' | 'paused' | 'stopped' | 'down';

// The first that applies: a service that does not answer outranks whatever
// the last overview said, then a stop, asks waiting for the person, a pause
// of the whole service, and asks that wait only for a second holder's key.
export function frameState(up: Up, summary: StateSummary): FrameState {
  if (up === 'down') return 'down';
  if (summary.mode === 'stopped') return 'stopped';
  if (summary.mode === 'asking') return 'asking';
  if (summary.korvaPaused) return 'paused';
  if (summary.second > 0) return 'second';
  return 'running';
}

export interface StateWords {
  state: FrameState;
  // The tray's tooltip for the state: the desktop application compiles in
  // the same table (state-words.json), so this is what the tray shows.
  tray: string;
  // The text key of the status chip and of the side control's state line.
  chip: string;
  // The pause switch: its text key, whether it can be used, and its tooltip.
  switchKey: string;
  switchLive: boolean;
  switchTip: string;
  // The banner above every screen, when the state has one.
  banner: string | null;
  // Today's headline and the sentence under it (null: Today's own sentence
  // about the covered agents).
  headline: string;
  sentence: string | null;
  // The emblem drawn for the state.
  emblem: 'calm' | 'asking' | 'stopped';
}

export function stateWords(up: Up, summary: StateSummary): StateWords {
  const state = frameState(up, summary);
  return { ...wordsOf(state, summary), state, tray: STATE_WORDS[state].tray };
}

function wordsOf(state: FrameState, summary: StateSummary): Omit<StateWords, 'state' | 'tray'> {
  switch (state) {
    case 'down':
      return {
        chip: 'state.down',
        switchKey: 'state.down',
        switchLive: false,
        switchTip: 'state.down.tip',
        banner: 'health.down',
        headline: 'today.title.down',
        sentence: 'today.say.down',
        emblem: 'stopped',
      };
    case 'stopped':
      return {
        chip: stateKey(summary),
        switchKey: 'state.stopped',
        switchLive: false,
        switchTip: 'state.stopped.tip',
        banner: null,
        headline: 'today.title.stopped',
        sentence: 'today.say.stopped',
        emblem: 'stopped',
      };
    case 'asking':
      return {
        chip: stateKey(summary),
        switchKey: summary.korvaPaused ? 'korva.paused' : 'korva.active',
        switchLive: true,
        switchTip: summary.korvaPaused ? 'korva.paused.tip' : 'korva.active.tip',
        banner: null,
        headline: 'today.title.asking',
        sentence: 'today.say.asking',
        emblem: 'asking',
      };
    case 'second':
      return {
        chip: stateKey(summary),
        switchKey: 'korva.active',
        switchLive: true,
        switchTip: 'korva.active.tip',
        banner: null,
        headline: 'today.title.second',
        sentence: null,
        emblem: 'calm',
      };
    case 'paused':
      return {
        chip: stateKey(summary),
        switchKey: 'korva.paused',
        switchLive: true,
        switchTip: 'korva.paused.tip',
        banner: null,
        headline: 'today.title.paused',
        sentence: 'today.say.paused',
        emblem: 'calm',
      };
    default:
      return {
        chip: stateKey(summary),
        switchKey: 'korva.active',
        switchLive: true,
        switchTip: 'korva.active.tip',
        banner: null,
        headline: 'today.title.calm',
        sentence: null,
        emblem: 'calm',
      };
  }
}
