// The screens the frame can show, by navigation id. A screen that is null is
// not built yet, and the frame shows only its header.
import type { Screen, ScreenId } from '../frame/screen';
import { AgentsScreen } from './agents';
import { AsksScreen } from './asks';
import { DevicesScreen } from './devices';
import { PeopleScreen } from './people';
import { PlanScreen } from './plan';
import { ProofScreen } from './proof';
import { TodayScreen } from './today';

export { FirstRunScreen } from './firstrun';

export const SCREENS: Record<ScreenId, Screen | null> = {
  overview: TodayScreen,
  asks: AsksScreen,
  agents: AgentsScreen,
  activity: ProofScreen,
  devices: DevicesScreen,
  people: PeopleScreen,
  plan: PlanScreen,
};
