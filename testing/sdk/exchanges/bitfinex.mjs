// Bitfinex's ccxt client set up as the README says: the stand-in as its
// key, a made-up secret, and every entry of urls.api at the broker. Each
// step makes its own client, so each loads the markets first.
import ccxt from 'ccxt';
import { standin, toBroker } from '../common.mjs';

function bitfinex() {
  return toBroker(new ccxt.bitfinex({ apiKey: standin, secret: 'not-the-real-secret' }), 'bitfinex');
}

const symbol = 'BTC/USDT';

export const steps = {
  'bitfinex-markets': async () => Object.keys(await bitfinex().loadMarkets()).sort(),
  'bitfinex-balance': async () => (await bitfinex().fetchBalance()).total,
  'bitfinex-order': async () => (await bitfinex().createOrder(symbol, 'limit', 'buy', 0.01, 30000)).id,
  'bitfinex-order-big': async () => (await bitfinex().createOrder(symbol, 'limit', 'buy', 10, 30000)).id,
  'bitfinex-cancel': async () => (await bitfinex().cancelOrder('1747566428', symbol)).id,
  'bitfinex-withdraw': async () => (await bitfinex().withdraw('BTC', 1, 'bc1qmineaddressxxxxxxxxxxxxxxxxx')).id,
  // Other calls of the same client: reads wherever they lie, a transfer
  // between its wallets, and an order changed in place.
  'bitfinex-ticker': async () => (await bitfinex().fetchTicker(symbol)).last,
  'bitfinex-book': async () => (await bitfinex().fetchOrderBook(symbol)).bids.length,
  'bitfinex-open-orders': async () => (await bitfinex().fetchOpenOrders(symbol)).length,
  'bitfinex-closed-orders': async () => (await bitfinex().fetchClosedOrders(symbol)).length,
  'bitfinex-my-trades': async () => (await bitfinex().fetchMyTrades(symbol)).length,
  'bitfinex-movements': async () => (await bitfinex().fetchDepositsWithdrawals()).length,
  'bitfinex-deposit-address': async () => (await bitfinex().fetchDepositAddress('BTC')).address,
  'bitfinex-transfer': async () => (await bitfinex().transfer('BTC', 0.1, 'spot', 'funding')).status,
  'bitfinex-edit': async () => (await bitfinex().editOrder('1747566428', symbol, 'limit', 'buy', 0.02, 30000)).id,
};
