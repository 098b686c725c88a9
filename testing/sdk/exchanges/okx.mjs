// OKX's default calls through the broker, set up as the README says.
import { defaultSteps } from './lib/default_calls.mjs';

export const steps = defaultSteps('okx');
