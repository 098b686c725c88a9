// KuCoin's default calls through the broker, set up as the README says:
// its futures and broker entries live at other hosts, so only the spot
// markets are loaded.
import { defaultSteps } from './lib/default_calls.mjs';

export const steps = defaultSteps('kucoin', { apis: ['public', 'private', 'earn', 'uta', 'utaV2', 'utaPrivate'], options: { options: { fetchMarkets: { types: ['spot'] } } } });
