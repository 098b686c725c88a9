// Binance's default calls through the broker, set up as the README says:
// its futures, options and portfolio entries live at other hosts, so only
// the spot markets are loaded.
import { defaultSteps } from './lib/default_calls.mjs';

export const steps = defaultSteps('binance', { apis: ['public', 'private', 'sapi', 'sapiV2', 'sapiV3', 'sapiV4'], options: { options: { fetchMarkets: { types: ['spot'] } } } });
