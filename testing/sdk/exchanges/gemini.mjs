// ccxt's Gemini client set up as the README says: the stand-in behind the
// word its client wants of an account key, any text as the secret, and
// each market's details read from the API (by default the client reads
// them from the exchange's web page, which the broker does not serve).
import ccxt from 'ccxt';
import { standin, toBroker } from '../common.mjs';

function gemini() {
  return toBroker(
    new ccxt.gemini({
      apiKey: 'account-' + standin,
      secret: 'not-the-real-secret',
      options: { fetchMarketsFromAPI: { fetchDetailsForAllSymbols: true } },
    }),
    'gemini',
  );
}

export const steps = {
  'gemini-markets': async () => Object.keys(await gemini().loadMarkets()).sort(),
  'gemini-balance': async () => (await gemini().fetchBalance()).total,
  'gemini-order': async () => (await gemini().createOrder('BTC/USD', 'limit', 'buy', 0.01, 30000)).id,
  'gemini-order-big': async () => (await gemini().createOrder('BTC/USD', 'limit', 'buy', 10, 30000)).id,
  'gemini-cancel': async () => (await gemini().cancelOrder('106817811', 'BTC/USD')).id,
  'gemini-withdraw': async () => (await gemini().withdraw('BTC', 1, 'bc1qmineaddressxxxxxxxxxxxxxxxxx')).id,
  // The client's other calls, each a read but the new address.
  'gemini-ticker': async () => (await gemini().fetchTicker('BTC/USD')).symbol,
  'gemini-book': async () => (await gemini().fetchOrderBook('BTC/USD')).symbol,
  'gemini-open': async () => (await gemini().fetchOpenOrders('BTC/USD')).length,
  'gemini-trades': async () => (await gemini().fetchMyTrades('BTC/USD')).length,
  'gemini-order-status': async () => (await gemini().fetchOrder('106817811', 'BTC/USD')).id,
  'gemini-deposit-address': async () =>
    (await gemini().fetchDepositAddress('BTC', { network: 'BTC' }))?.address ?? null,
  'gemini-transfers': async () => (await gemini().fetchDepositsWithdrawals()).length,
  'gemini-fees': async () => Object.keys(await gemini().fetchTradingFees()).length,
  'gemini-create-address': async () => (await gemini().createDepositAddress('BTC')).address,
  // A call of its API table that the broker does not know.
  'gemini-unknown': async () => await gemini().privatePostV1AccountRename({ newName: 'mine' }),
};
