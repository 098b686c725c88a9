// What every step of the client-library runs shares: the broker's address
// and the stand-in key, from the environment the test gives.
export const port = process.env.KORVA_BROKER_PORT;
export const standin = process.env.KORVA_STANDIN;
export const base = `https://127.0.0.1:${port}`;

// The README's way of pointing a ccxt exchange at the broker: every entry
// of urls.api keeps its path and takes the broker's address and the
// exchange's id in place of the exchange's host.
export function toBroker(exchange, id) {
  const to = (v) =>
    typeof v === 'string'
      ? v.replace(/^https:\/\/[^/]+/, `${base}/${id}`)
      : Object.fromEntries(Object.entries(v).map(([k, x]) => [k, to(x)]));
  exchange.urls.api = to(exchange.urls.api);
  return exchange;
}

// Each call runs on its own, and its outcome is what the broker let through:
// 'ok', or the client's error class.
export async function outcomes(exchange, calls) {
  const out = {};
  for (const [name, call] of Object.entries(calls)) {
    try {
      await call(exchange);
      out[name] = 'ok';
    } catch (e) {
      out[name] = e.constructor.name;
    }
  }
  return out;
}
