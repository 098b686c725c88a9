// Gate through the broker, set up as the README says: the stand-in as the
// key, any secret, every urls.api entry (each under public and private) at
// the broker. The client reads whether its account is a unified one, then
// loads its markets, on its own before each call.
import ccxt from 'ccxt';
import { outcomes, standin, toBroker } from '../common.mjs';

function gate() {
  return toBroker(
    new ccxt.gate({ apiKey: standin, secret: 'not-the-real-secret' }),
    'gate',
  );
}

export const steps = {
  'gate-markets': async () => Object.keys(await gate().loadMarkets()).sort(),
  'gate-balance': async () => (await gate().fetchBalance()).USDT.free,
  'gate-order': async () => (await gate().createOrder('BTC/USDT', 'limit', 'buy', 0.01, 30000)).id,
  'gate-order-big': async () => (await gate().createOrder('BTC/USDT', 'limit', 'buy', 10, 30000)).id,
  'gate-cancel': async () => (await gate().cancelOrder('1001', 'BTC/USDT')).id,
  'gate-withdraw': async () => (await gate().withdraw('USDT', 5, 'T9yDmine', { network: 'TRC20' })).id,
  // An order changed within the policy: Gate's client sends the change both
  // in the query and in the body, with the same values.
  'gate-edit': async () => (await gate().editOrder('1001', 'BTC/USDT', 'limit', 'buy', 0.02, 30000)).id,
  // The client's other everyday calls: reads, an order changed beyond the
  // policy and a transfer between its own accounts.
  'gate-others': async () => {
    const exchange = gate();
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
      editOrderBig: (e) => e.editOrder('1001', 'BTC/USDT', 'limit', 'buy', 10, 30000),
      transfer: (e) => e.transfer('USDT', 1, 'spot', 'swap'),
    });
  },
};
