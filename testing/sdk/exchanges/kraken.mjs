// Kraken's default calls through the broker, set up as the README says.
import { defaultSteps } from './lib/default_calls.mjs';

export const steps = defaultSteps('kraken', {
  symbol: 'BTC/USD',
  code: 'BTC',
  withdrawal: ['BTC', 1, 'bc1qmineaddressxxxxxxxxxxxxxxxxx', { key: 'mine' }],
});
