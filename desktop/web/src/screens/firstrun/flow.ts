// The first run's steps and when the practice step moves on. Kept apart
// from the screen so the rules can be checked without a page.
import type { JsonObject } from '../../frame/screen';

export const STEPS = ['find', 'protect', 'try', 'phone'] as const;
export type Step = (typeof STEPS)[number];

export const SIDE_LINES: Record<Step, number> = { find: 3, protect: 3, try: 2, phone: 2 };

// The first open practice ask of the frame's last poll: agent "demo",
// waiting or held.
export function openDemoAsk(asks: readonly JsonObject[]): JsonObject | null {
  for (const ask of Array.isArray(asks) ? asks : []) {
    if (ask !== null && typeof ask === 'object' && ask.agent === 'demo' && (ask.status === 'waiting' || ask.status === 'held')) {
      return ask;
    }
  }
  return null;
}

export interface PracticeState {
  requested: boolean;
  seen: boolean;
}

// The practice step is over once the question was asked for, an open one
// was seen on this step, and none is open any more.
export function practiceDone(state: PracticeState, open: JsonObject | null): boolean {
  return state.requested && state.seen && open === null;
}
