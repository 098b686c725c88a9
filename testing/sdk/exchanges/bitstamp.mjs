// Bitstamp's ccxt client set up as the README says: the stand-in as its
// key, a made-up secret, and every entry of urls.api at the broker. Each
// step makes its own client, so each loads the markets first.
import ccxt from 'ccxt';
import { standin, toBroker } from '../common.mjs';

function bitstamp() {
  return toBroker(new ccxt.bitstamp({ apiKey: standin, secret: 'not-the-real-secret' }), 'bitstamp');
}

const symbol = 'BTC/USD';

export const steps = {
  'bitstamp-markets': async () => Object.keys(await bitstamp().loadMarkets()).sort(),
  'bitstamp-balance': async () => (await bitstamp().fetchBalance()).total,
  'bitstamp-order': async () => (await bitstamp().createOrder(symbol, 'limit', 'buy', 0.01, 30000)).id,
  'bitstamp-order-big': async () => (await bitstamp().createOrder(symbol, 'limit', 'buy', 10, 30000)).id,
  'bitstamp-cancel': async () => (await bitstamp().cancelOrder('1234', symbol)).id,
  'bitstamp-withdraw': async () => (await bitstamp().withdraw('BTC', 1, 'bc1qmineaddressxxxxxxxxxxxxxxxxx')).id,
  // Other calls of the same client: reads wherever they lie (withdrawal
  // requests and the deposit address included), a transfer to a
  // sub-account, and an order replaced in place.
  'bitstamp-ticker': async () => (await bitstamp().fetchTicker(symbol)).last,
  'bitstamp-book': async () => (await bitstamp().fetchOrderBook(symbol)).bids.length,
  'bitstamp-open-orders': async () => (await bitstamp().fetchOpenOrders(symbol)).length,
  'bitstamp-my-trades': async () => (await bitstamp().fetchMyTrades(symbol)).length,
  'bitstamp-withdrawals': async () => (await bitstamp().fetchWithdrawals()).length,
  'bitstamp-deposit-address': async () => (await bitstamp().fetchDepositAddress('BTC')).address,
  'bitstamp-trading-fees': async () => Object.keys(await bitstamp().fetchTradingFees()).length,
  'bitstamp-transfer': async () => (await bitstamp().transfer('BTC', 0.1, 'main', 'sub1')).status,
  'bitstamp-edit': async () => (await bitstamp().editOrder('1234', symbol, 'limit', 'buy', 0.02, 30000)).id,
};
