// ccxt's Coinbase client set up as the README says, in each of its key
// set-ups: a key file (the client signs a token with the PEM it is given),
// a plain secret (the client signs with CB-ACCESS-KEY) and a secret of the
// newer key kind (an EdDSA token). The secret the client holds is no real
// one: the broker signs every call again.
import ccxt from 'ccxt';
import { standin, toBroker } from '../common.mjs';

// A P-256 key made for these tests only, in the key file's form.
const madeUpPem =
  '-----BEGIN EC PRIVATE KEY-----\n' +
  'MHcCAQEEIEMlrjPthGYuldtWkg7CO2/szZ0J2OkvqrmqzBrCz1C1oAoGCCqGSM49\n' +
  'AwEHoUQDQgAE6ss9EFMQdHMgslZQtvW0SC7rBi+zti9w6dycZ/DnwUCzkRQi56OA\n' +
  'mH51cV7BHQLQBs385xD2JVjmiEUx1HavvQ==\n' +
  '-----END EC PRIVATE KEY-----\n';

const setups = {
  jwt: () => toBroker(new ccxt.coinbase({ apiKey: standin, secret: madeUpPem }), 'coinbase'),
  hmac: () => toBroker(new ccxt.coinbase({ apiKey: standin, secret: 'not-the-real-secret' }), 'coinbase'),
  // A secret of the newer key kind (64 bytes in base64): the client signs
  // an EdDSA token with it.
  eddsa: () =>
    toBroker(new ccxt.coinbase({ apiKey: standin, secret: Buffer.alloc(64, 7).toString('base64') }), 'coinbase'),
};

// What each step reports when the call fails after it reached the exchange
// is the client's own error: the test looks at what the exchange saw.
function stepsOf(name, make) {
  const at = (step) => `coinbase-${name}-${step}`;
  return {
    [at('markets')]: async () => Object.keys(await make().loadMarkets()).sort(),
    [at('balance')]: async () => (await make().fetchBalance()).total,
    [at('order')]: async () => (await make().createOrder('BTC/USD', 'limit', 'buy', 0.01, 30000)).id,
    [at('order-big')]: async () => (await make().createOrder('BTC/USD', 'limit', 'buy', 10, 30000)).id,
    [at('cancel')]: async () => (await make().cancelOrder('cb-order-1', 'BTC/USD')).id,
    [at('withdraw')]: async () => (await make().withdraw('BTC', 1, 'bc1qmineaddressxxxxxxxxxxxxxxxxx')).id,
    // The client's other calls, each a read but the transfer.
    [at('ticker')]: async () => (await make().fetchTicker('BTC/USD')).symbol,
    [at('book')]: async () => (await make().fetchOrderBook('BTC/USD')).symbol,
    [at('open')]: async () => (await make().fetchOpenOrders('BTC/USD')).length,
    [at('closed')]: async () => (await make().fetchClosedOrders('BTC/USD')).length,
    [at('trades')]: async () => (await make().fetchMyTrades('BTC/USD')).length,
    [at('order-status')]: async () => (await make().fetchOrder('cb-order-1', 'BTC/USD')).id,
    [at('deposit-address')]: async () => (await make().fetchDepositAddress('BTC', { account_id: 'acc-btc' })).address,
    [at('deposits')]: async () => (await make().fetchDeposits('BTC')).length,
    [at('withdrawals')]: async () => (await make().fetchWithdrawals('BTC')).length,
    [at('ledger')]: async () => (await make().fetchLedger('BTC')).length,
    [at('accounts')]: async () => (await make().fetchAccounts()).length,
    [at('portfolios')]: async () => (await make().fetchPortfolios()).length,
    [at('fees')]: async () => Object.keys(await make().fetchTradingFees()).length,
    [at('edit')]: async () => (await make().editOrder('cb-order-1', 'BTC/USD', 'limit', 'buy', 0.01, 30100)).id,
    [at('edit-big')]: async () => (await make().editOrder('cb-order-1', 'BTC/USD', 'limit', 'buy', 10, 30100)).id,
    [at('transfer')]: async () => (await make().transfer('USD', 5, 'portfolio-a', 'portfolio-b')).id,
    [at('create-address')]: async () => (await make().createDepositAddress('BTC')).address,
    // A call of its API table that the broker does not know.
    [at('unknown')]: async () => await make().v3PrivatePostBrokeragePortfolios({ name: 'mine' }),
  };
}

export const steps = Object.assign({}, ...Object.entries(setups).map(([name, make]) => stepsOf(name, make)));
