// Not built yet.
import type { ComponentType } from 'preact';

import type { FirstRunProps } from '../../frame/screen';

export const FirstRunScreen: ComponentType<FirstRunProps> | null = null;
