// The default calls of one ccxt exchange, set up exactly as the README
// says (the stand-in as apiKey, any text as secret and passphrase, every
// entry of urls.api pointed at the broker, and the README's options), as
// steps named "<id>:<call>". Nothing is given by hand: the client loads its
// markets, currencies and account facts from the exchange, through the
// broker, as it would in a person's program.
import ccxt from 'ccxt';
import { base, standin, toBroker } from '../../common.mjs';

export function client(id, options = {}) {
  const exchange = new ccxt[id]({
    apiKey: standin,
    // ccxt signs with these; the broker signs again with the real ones.
    secret: Buffer.from('not-the-real-secret').toString('base64'),
    password: 'not-the-real-passphrase',
    ...options,
  });
  return toBroker(exchange, id);
}

// What a read sweep reports of one call: "ok", or the class of the error
// the client raised. The broker's refusals are PermissionDenied (or
// AuthenticationError for a missing key); anything else came from the
// client reading the fake exchange's short answers.
async function outcome(call) {
  try {
    await call();
    return 'ok';
  } catch (e) {
    return e.constructor.name;
  }
}

// The steps every exchange shares. `order` gives the symbol and the two
// amounts (inside and outside the person's policy) at a limit price;
// `withdrawal` the arguments of withdraw().
export function defaultSteps(id, { apis = ['public', 'private'], options = {}, symbol = 'BTC/USDT', price = 30000, small = 0.01, big = 10,
  withdrawal = ['USDT', 5, 'T9yDmineaddressxxxxxxxxxxxxxxxxxx', undefined, { network: 'TRC20' }],
  code = 'USDT' } = {}) {
  const make = () => client(id, options);
  return {
    [`${id}:markets`]: async () => Object.keys(await make().loadMarkets()).sort(),
    [`${id}:balance`]: async () => {
      const balance = await make().fetchBalance();
      return { [code]: balance.total[code] ?? null };
    },
    [`${id}:order`]: async () => (await make().createOrder(symbol, 'limit', 'buy', small, price)).id,
    [`${id}:order-big`]: async () => (await make().createOrder(symbol, 'limit', 'buy', big, price)).id,
    [`${id}:cancel`]: async () => {
      const cancelled = await make().cancelOrder('7', symbol);
      return cancelled.id ?? null;
    },
    // An order changed after it was placed: a trade like the order itself.
    [`${id}:edit`]: async () => (await make().editOrder('7', symbol, 'limit', 'buy', small * 2, price)).id,
    [`${id}:withdraw`]: async () => (await make().withdraw(...withdrawal)).id,
    // Other reads of the same client, each in a client of its own: none of
    // them may be refused by the broker.
    [`${id}:reads`]: async () => {
      const reads = {
        fetchTicker: (e) => e.fetchTicker(symbol),
        fetchOrderBook: (e) => e.fetchOrderBook(symbol),
        fetchOpenOrders: (e) => e.fetchOpenOrders(symbol),
        fetchClosedOrders: (e) => e.fetchClosedOrders(symbol),
        fetchMyTrades: (e) => e.fetchMyTrades(symbol),
        fetchDepositAddress: (e) => e.fetchDepositAddress(code),
        fetchDeposits: (e) => e.fetchDeposits(code),
        fetchWithdrawals: (e) => e.fetchWithdrawals(code),
      };
      const out = {};
      for (const [name, call] of Object.entries(reads)) out[name] = await outcome(() => call(make()));
      return out;
    },
    // Every call of the client's API table for the parts served at the
    // broker, as "METHOD /path" under the exchange's prefix: what the
    // client would send, built by the client itself and never sent.
    [`${id}:table`]: async () => {
      // Nothing is sent, so nothing needs to wait for the rate limit.
      const exchange = client(id, { ...options, enableRateLimit: false });
      const calls = new Set();
      exchange.fetch = async (url, method) => {
        calls.add(`${method} ${url.slice(`${base}/${id}`.length).split('?')[0]}`);
        throw new ccxt.ExchangeNotAvailable('not sent');
      };
      const walk = async (node, api) => {
        for (const [key, value] of Object.entries(node)) {
          const method = key.toUpperCase();
          if (['GET', 'POST', 'PUT', 'DELETE', 'PATCH'].includes(method)) {
            for (const path of Array.isArray(value) ? value : Object.keys(value)) {
              try {
                await exchange.request(path, api, method, {});
              } catch {
                // Every call stops at the fetch above.
              }
            }
          } else if (value && typeof value === 'object') {
            await walk(value, api);
          }
        }
      };
      for (const api of apis) await walk(exchange.api[api], [api]);
      return [...calls].sort();
    },
    [`${id}:transfer`]: async () => (await make().transfer(code, 1, 'spot', 'funding')).id ?? null,
  };
}
