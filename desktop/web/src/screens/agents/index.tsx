// Not built yet: the frame shows only this screen's header.
import type { Screen } from '../../frame/screen';

export const AgentsScreen: Screen | null = null;
