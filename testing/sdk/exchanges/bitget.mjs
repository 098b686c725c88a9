// Bitget through the broker, set up as the README says: the stand-in as the
// key, any secret and passphrase, every urls.api entry at the broker. The
// client reads which kind of account it has, then loads its markets, on
// its own before each call.
import ccxt from 'ccxt';
import { outcomes, standin, toBroker } from '../common.mjs';

function bitget() {
  return toBroker(
    new ccxt.bitget({ apiKey: standin, secret: 'not-the-real-secret', password: 'not-the-real-passphrase' }),
    'bitget',
  );
}

export const steps = {
  'bitget-markets': async () => Object.keys(await bitget().loadMarkets()).sort(),
  'bitget-balance': async () => (await bitget().fetchBalance()).USDT.free,
  'bitget-order': async () => (await bitget().createOrder('BTC/USDT', 'limit', 'buy', 0.01, 30000)).id,
  'bitget-order-big': async () => (await bitget().createOrder('BTC/USDT', 'limit', 'buy', 10, 30000)).id,
  'bitget-cancel': async () => (await bitget().cancelOrder('1001', 'BTC/USDT')).id,
  'bitget-withdraw': async () => (await bitget().withdraw('USDT', 5, 'T9yDmine', { network: 'TRC20' })).id,
  // The client's other everyday calls: reads, an order changed beyond the
  // policy and a transfer between its own accounts.
  'bitget-others': async () => {
    const exchange = bitget();
    await exchange.loadMarkets();
    return outcomes(exchange, {
      fetchTicker: (e) => e.fetchTicker('BTC/USDT'),
      fetchOrderBook: (e) => e.fetchOrderBook('BTC/USDT'),
      fetchOpenOrders: (e) => e.fetchOpenOrders('BTC/USDT'),
      fetchClosedOrders: (e) => e.fetchClosedOrders('BTC/USDT'),
      fetchMyTrades: (e) => e.fetchMyTrades('BTC/USDT'),
      fetchDepositAddress: (e) => e.fetchDepositAddress('USDT', { network: 'TRC20' }),
      fetchDeposits: (e) => e.fetchDeposits('USDT'),
      fetchWithdrawals: (e) => e.fetchWithdrawals('USDT'),
      fetchTradingFee: (e) => e.fetchTradingFee('BTC/USDT'),
      fetchLedger: (e) => e.fetchLedger('USDT'),
      editOrderBig: (e) => e.editOrder('1001', 'BTC/USDT', 'limit', 'buy', 10, 30000),
      transfer: (e) => e.transfer('USDT', 1, 'spot', 'swap'),
    });
  },
};
