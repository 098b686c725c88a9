// Crypto.com through the broker, set up as the README says: the stand-in as
// the key, any secret, every urls.api entry at the broker. The client puts
// the key inside the JSON body it signs, and reads the currencies' networks
// (a signed call) with the markets before each call.
import ccxt from 'ccxt';
import { outcomes, standin, toBroker } from '../common.mjs';

function cryptocom() {
  return toBroker(
    new ccxt.cryptocom({ apiKey: standin, secret: 'not-the-real-secret' }),
    'cryptocom',
  );
}

export const steps = {
  'cryptocom-markets': async () => Object.keys(await cryptocom().loadMarkets()).sort(),
  'cryptocom-balance': async () => (await cryptocom().fetchBalance()).USDT.free,
  'cryptocom-order': async () => (await cryptocom().createOrder('BTC/USDT', 'limit', 'buy', 0.01, 30000)).id,
  'cryptocom-order-big': async () => (await cryptocom().createOrder('BTC/USDT', 'limit', 'buy', 10, 30000)).id,
  'cryptocom-cancel': async () => (await cryptocom().cancelOrder('1001', 'BTC/USDT')).id,
  'cryptocom-withdraw': async () => (await cryptocom().withdraw('USDT', 5, 'T9yDmine', { network: 'TRX' })).id,
  // The client's other everyday calls: reads and an order changed beyond
  // the policy (its client has no transfer).
  'cryptocom-others': async () => {
    const exchange = cryptocom();
    await exchange.loadMarkets();
    return outcomes(exchange, {
      fetchTicker: (e) => e.fetchTicker('BTC/USDT'),
      fetchOrderBook: (e) => e.fetchOrderBook('BTC/USDT'),
      fetchOpenOrders: (e) => e.fetchOpenOrders('BTC/USDT'),
      fetchClosedOrders: (e) => e.fetchClosedOrders('BTC/USDT'),
      fetchMyTrades: (e) => e.fetchMyTrades('BTC/USDT'),
      fetchDepositAddress: (e) => e.fetchDepositAddress('USDT'),
      fetchDeposits: (e) => e.fetchDeposits('USDT'),
      fetchWithdrawals: (e) => e.fetchWithdrawals('USDT'),
      fetchTradingFee: (e) => e.fetchTradingFee('BTC/USDT'),
      fetchLedger: (e) => e.fetchLedger('USDT'),
      fetchPositions: (e) => e.fetchPositions(),
      editOrderBig: (e) => e.editOrder('1001', 'BTC/USDT', 'limit', 'buy', 10, 30000),
    });
  },
};
