// Drives the real client libraries (stripe-node, ccxt, googleapis) against the broker,
// set up the way the README tells a person to: the broker's address, the
// stand-in key, and the broker's CA through NODE_EXTRA_CA_CERTS. Each step
// named on the command line prints one JSON line: {"ok":true,"value":...}
// or {"ok":false,"error":<class name>,"message":...,"raw":...}. Every step
// makes its own client, as a separate program would.
//
// Environment: KORVA_BROKER_PORT, KORVA_STANDIN (the stand-in key for the
// step's service). Each exchange's steps beyond these stand in
// exchanges/<id>.mjs, as `export const steps = {...}`.
import Stripe from 'stripe';
import ccxt from 'ccxt';
import { google } from 'googleapis';
import { readFileSync, readdirSync } from 'node:fs';
import { base, port, standin } from './common.mjs';

function stripe() {
  // No base path: the broker serves the call by the stand-in's service.
  return new Stripe(standin, { host: '127.0.0.1', port: Number(port), protocol: 'https', maxNetworkRetries: 0 });
}

function stripeRetrying() {
  return new Stripe(standin, { host: '127.0.0.1', port: Number(port), protocol: 'https', maxNetworkRetries: 2 });
}

// Google's clients take the API's root per API: the broker's address, so
// each call arrives as the API's own path (/gmail/v1/..., /upload/drive/...).
function googleAuth() {
  const auth = new google.auth.OAuth2();
  auth.setCredentials({ access_token: standin });
  return auth;
}
function gmail() {
  return google.gmail({ version: 'v1', rootUrl: `${base}/`, auth: googleAuth() });
}
function drive() {
  return google.drive({ version: 'v3', rootUrl: `${base}/`, auth: googleAuth() });
}

function kraken() {
  return new ccxt.kraken({
    apiKey: standin,
    // ccxt signs with this; the broker replaces the signature with the real one.
    secret: Buffer.from('not-the-real-secret').toString('base64'),
    urls: { api: { public: `${base}/kraken`, private: `${base}/kraken` } },
  });
}

function binance() {
  return new ccxt.binance({
    apiKey: standin,
    secret: 'not-the-real-secret',
    urls: {
      api: {
        public: `${base}/binance/api/v3`,
        private: `${base}/binance/api/v3`,
        sapi: `${base}/binance/sapi/v1`,
      },
    },
    // Only the spot markets live at the address the broker forwards to.
    options: { fetchMarkets: { types: ['spot'] } },
  });
}

// OKX with its one API entry at the broker; the market is given, so the
// order steps need no market list from the exchange.
function okx() {
  const exchange = new ccxt.okx({
    apiKey: standin,
    secret: 'not-the-real-secret',
    password: 'not-the-real-passphrase',
    urls: { api: { rest: `${base}/okx` } },
  });
  exchange.setMarkets([
    {
      id: 'BTC-USDT', symbol: 'BTC/USDT', base: 'BTC', quote: 'USDT', baseId: 'BTC', quoteId: 'USDT', type: 'spot',
      spot: true, margin: false, swap: false, future: false, option: false, active: true, contract: false,
      precision: { amount: 0.00000001, price: 0.1 }, limits: { amount: {}, price: {}, cost: {} }, info: {},
    },
  ]);
  return exchange;
}

// Bybit with every API entry at the broker; the market is given.
function bybit() {
  const root = `${base}/bybit`;
  const exchange = new ccxt.bybit({
    apiKey: standin,
    secret: 'not-the-real-secret',
    urls: { api: { spot: root, futures: root, v2: root, public: root, private: root } },
  });
  exchange.setMarkets([
    {
      id: 'BTCUSDT', symbol: 'BTC/USDT', base: 'BTC', quote: 'USDT', baseId: 'BTC', quoteId: 'USDT', type: 'spot',
      spot: true, margin: false, swap: false, future: false, option: false, active: true, contract: false,
      precision: { amount: 0.000001, price: 0.01 }, limits: { amount: {}, price: {}, cost: {} }, info: {},
    },
  ]);
  return exchange;
}

// KuCoin with its spot API entries at the broker; the market is given.
function kucoin() {
  const root = `${base}/kucoin`;
  const exchange = new ccxt.kucoin({
    apiKey: standin,
    secret: 'not-the-real-secret',
    password: 'not-the-real-passphrase',
    urls: { api: { public: root, private: root, earn: root, uta: root, utaV2: root, utaPrivate: root } },
  });
  exchange.setMarkets([
    {
      id: 'BTC-USDT', symbol: 'BTC/USDT', base: 'BTC', quote: 'USDT', baseId: 'BTC', quoteId: 'USDT', type: 'spot',
      spot: true, margin: false, swap: false, future: false, option: false, active: true, contract: false,
      precision: { amount: 0.00000001, price: 0.1 }, limits: { amount: {}, price: {}, cost: {} }, info: {},
    },
  ]);
  return exchange;
}

const steps = {
  // The client first reads the account's mode, then places the order.
  'kucoin-order': async () => (await kucoin().createOrder('BTC/USDT', 'limit', 'buy', 0.01, 30000)).id,
  // The client first reads what the key may do and which account it is,
  // then places the order.
  'bybit-order': async () => (await bybit().createOrder('BTC/USDT', 'limit', 'buy', 0.01, 30000)).id,
  'bybit-withdraw': async () => (await bybit().withdraw('USDT', 5, 'T9yDmine', undefined, { network: 'TRX' })).id,
  'okx-order': async () => (await okx().createOrder('BTC/USDT', 'limit', 'buy', 0.01, 30000)).id,
  'okx-order-big': async () => (await okx().createOrder('BTC/USDT', 'limit', 'buy', 10, 30000)).id,
  'okx-withdraw': async () => (await okx().withdraw('BTC', 1, 'bc1qmine', undefined, { network: 'BTC' })).id,
  'stripe-balance': async () => (await stripe().balance.retrieve()).object,
  'stripe-intent': async () => {
    const intent = await stripe().paymentIntents.create(
      { amount: 2500, currency: 'eur', customer: 'cus_1' },
      { stripeAccount: 'acct_connected', idempotencyKey: 'idem-1' },
    );
    return intent.id;
  },
  // One payment under one key: the SDK retries after a failed answer, and a
  // program run again sends it again.
  'stripe-intent-retry': async () =>
    (await stripeRetrying().paymentIntents.create({ amount: 4200, currency: 'eur' }, { idempotencyKey: 'idem-r' }))
      .id,
  'stripe-intent-other': async () =>
    (await stripe().paymentIntents.create({ amount: 990000, currency: 'eur' }, { idempotencyKey: 'idem-r' })).id,
  'gmail-list': async () => (await gmail().users.messages.list({ userId: 'me' })).data.messages.map((m) => m.id),
  'gmail-get': async () => (await gmail().users.messages.get({ userId: 'me', id: 'm1' })).data.id,
  'gmail-send': async () =>
    (
      await gmail().users.messages.send({
        userId: 'me',
        requestBody: { raw: Buffer.from('To: ann@example.com\r\nSubject: Hi\r\n\r\nHello').toString('base64url') },
      })
    ).data.id,
  'drive-upload': async () =>
    (
      // The upload address follows only the call's own rootUrl.
      await drive().files.create(
        { requestBody: { name: 'notes.txt' }, media: { mimeType: 'text/plain', body: 'hello' } },
        { rootUrl: `${base}/` },
      )
    ).data.id,
  // The broker's refusals, one per exchange, read through each exchange's
  // own error mapping in ccxt: the class of error it raises for each.
  'ccxt-refusals': async () => {
    const replies = JSON.parse(readFileSync(process.env.KORVA_REFUSALS, 'utf8'));
    const classes = {};
    for (const [id, reply] of Object.entries(replies)) {
      const exchange = new ccxt[id]();
      let parsed;
      try {
        parsed = JSON.parse(reply.body);
      } catch {
        parsed = undefined;
      }
      classes[id] = 'none';
      try {
        exchange.handleErrors(reply.status, 'X', `${base}/${id}`, 'POST', {}, reply.body, parsed, {}, '{}');
        exchange.handleHttpStatusCode(reply.status, 'X', `${base}/${id}`, 'POST', reply.body);
      } catch (e) {
        classes[id] = e.constructor.name;
      }
    }
    return classes;
  },
  'kraken-markets': async () => Object.keys(await kraken().loadMarkets()).sort(),
  'kraken-order': async () => {
    const exchange = kraken();
    await exchange.loadMarkets();
    const order = await exchange.createOrder('BTC/USD', 'limit', 'buy', 0.01, 30000);
    return order.id;
  },
  'kraken-order-big': async () => {
    const exchange = kraken();
    await exchange.loadMarkets();
    return (await exchange.createOrder('BTC/USD', 'limit', 'buy', 10, 30000)).id;
  },
  'kraken-withdraw': async () => (await kraken().withdraw('BTC', 1, 'bc1qmineaddressxxxxxxxxxxxxxxxxx', { key: 'mine' })).id,
  'binance-markets': async () => Object.keys(await binance().loadMarkets()).sort(),
  'binance-order': async () => {
    const exchange = binance();
    await exchange.loadMarkets();
    return (await exchange.createOrder('BTC/USDT', 'limit', 'buy', 0.01, 30000)).id;
  },
  'binance-order-big': async () => {
    const exchange = binance();
    await exchange.loadMarkets();
    return (await exchange.createOrder('BTC/USDT', 'limit', 'buy', 10, 30000)).id;
  },
  'binance-withdraw': async () => (await binance().withdraw('BTC', 1, 'bc1qmine')).id,
};

// The steps of each exchange's own file under exchanges/.
for (const file of readdirSync(new URL('./exchanges/', import.meta.url)).sort()) {
  if (!file.endsWith('.mjs')) continue;
  const module = await import(new URL(`./exchanges/${file}`, import.meta.url));
  for (const [name, step] of Object.entries(module.steps)) {
    if (name in steps) throw new Error(`step ${name} is named twice`);
    steps[name] = step;
  }
}

// Each step named on the command line, in order, one line each; a single
// process keeps the libraries' start-up out of every step but the first.
for (const name of process.argv.slice(2)) {
  const step = steps[name];
  if (!step) {
    console.log(JSON.stringify({ ok: false, error: 'NoSuchStep', message: name }));
    continue;
  }
  try {
    console.log(JSON.stringify({ ok: true, value: await step() }));
  } catch (e) {
    console.log(
      JSON.stringify({
        ok: false,
        error: e.constructor.name,
        type: e.type ?? null,
        status: e.status ?? null,
        message: String(e.message),
        raw: e.raw ?? null,
        data: e.response?.data ?? null,
      }),
    );
  }
}
