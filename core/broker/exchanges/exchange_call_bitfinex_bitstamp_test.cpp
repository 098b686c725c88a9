// Bitfinex's and Bitstamp's profiles against every call of their common
// client library's API table (ccxt 4.5.92): reads as reads wherever they
// lie, orders as orders with their fields found, calls that move funds out
// as withdrawals, and everything else unknown.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/broker/exchanges/crypto_policy.hpp"
#include "core/broker/exchanges/exchange_call.hpp"
#include "core/broker/exchanges/profile_registry.hpp"
#include "core/foundation/json_read.hpp"

namespace korva {
namespace {

Json body_of(std::string_view text) {
  if (text.empty()) return Json();
  auto v = parse_json(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : Json();
}

struct Case {
  std::string method;
  std::string path;
  std::string body;  // JSON text; empty for none
  std::string verb;
};

void expect_verbs(std::string_view id, const std::vector<Case>& cases) {
  const auto profile = lookup_profile(id);
  ASSERT_TRUE(profile);
  for (const Case& c : cases) {
    const ClassifiedCall got = classify_exchange_call(*profile, c.method, c.path, body_of(c.body));
    EXPECT_EQ(got.tool_name, "mcp__" + std::string(id) + "__" + c.verb) << c.method << " " << c.path << " " << c.body;
    EXPECT_EQ(got.known, c.verb != "deny_unknown") << c.method << " " << c.path;
  }
}

TEST(BitfinexCallsTest, EveryCallOfTheClientsTable) {
  const std::string order = R"({"symbol":"tBTCUST","amount":"0.01","price":"30000","type":"EXCHANGE LIMIT"})";
  expect_verbs("bitfinex", {
      // Public data, which the client sends without a key.
      {"GET", "/v2/conf/pub:info:pair,pub:info:pair:futures,pub:list:pair:securities,pub:list:pair:margin", "",
       "get_market"},
      {"GET",
       "/v2/conf/pub:list:currency,pub:map:currency:sym,pub:map:currency:label,pub:map:currency:unit,"
       "pub:map:currency:undl,pub:map:currency:pool,pub:map:currency:explorer,pub:map:currency:tx:fee,"
       "pub:map:tx:method,pub:info:tx:status,pub:list:currency:margin",
       "", "get_market"},
      {"GET", "/v2/conf/pub:fees", "", "get_market"},
      {"GET", "/v2/platform/status", "", "get_market"},
      {"GET", "/v2/tickers?symbols=ALL", "", "get_market"},
      {"GET", "/v2/tickers/hist?symbols=ALL", "", "get_market"},
      {"GET", "/v2/ticker/tBTCUST", "", "get_market"},
      {"GET", "/v2/trades/tBTCUST/hist?sort=-1", "", "get_market"},
      {"GET", "/v2/book/tBTCUST/R0", "", "get_market"},
      {"GET", "/v2/book/tBTCUST/P2", "", "get_market"},
      {"GET", "/v2/stats1/pos.size:1m:tBTCUSD:long/last", "", "get_market"},
      {"GET", "/v2/stats1/vol.1d:30m:tBTCUSD/hist", "", "get_market"},
      {"GET", "/v2/candles/trade:1m:tBTCUST/hist?limit=100", "", "get_market"},
      {"GET", "/v2/candles/trade:1m:fUSD:p30/last", "", "get_market"},
      {"GET", "/v2/status/deriv?keys=ALL", "", "get_market"},
      {"GET", "/v2/status/deriv/tBTCF0:USTF0/hist", "", "get_market"},
      {"GET", "/v2/liquidations/hist", "", "get_market"},
      {"GET", "/v2/rankings/plu_diff:1M:tGLOBAL:USD/hist", "", "get_market"},
      {"GET", "/v2/pulse/hist", "", "get_market"},
      {"GET", "/v2/pulse/profile/Bitfinex", "", "get_market"},
      {"GET", "/v2/funding/stats/fUSD/hist", "", "get_market"},
      {"GET", "/v2/ext/vasps", "", "get_market"},
      {"POST", "/v2/calc/trade/avg?symbol=tBTCUSD&amount=1", "", "get_market"},
      {"POST", "/v2/calc/fx", R"({"ccy1":"BTC","ccy2":"USD"})", "get_market"},
      // The account's reads, all under auth/r, and the two that sit under
      // words of moving money.
      {"POST", "/v2/auth/r/wallets", "{}", "get_account"},
      {"POST", "/v2/auth/r/wallets/hist", "{}", "get_account"},
      {"POST", "/v2/auth/r/orders", "{}", "get_account"},
      {"POST", "/v2/auth/r/orders/tBTCUST", R"({"id":[1]})", "get_account"},
      {"POST", "/v2/auth/r/orders/tBTCUST/hist", "{}", "get_account"},
      {"POST", "/v2/auth/r/orders/hist", "{}", "get_account"},
      {"POST", "/v2/auth/r/orders/otc/tBTCUST/hist", "{}", "get_account"},
      {"POST", "/v2/auth/r/order/tBTCUST:1/trades", "{}", "get_account"},
      {"POST", "/v2/auth/r/trades/tBTCUST/hist", R"({"end":1})", "get_account"},
      {"POST", "/v2/auth/r/trades/hist", "{}", "get_account"},
      {"POST", "/v2/auth/r/ledgers/BTC/hist", "{}", "get_account"},
      {"POST", "/v2/auth/r/ledgers/hist", "{}", "get_account"},
      {"POST", "/v2/auth/r/info/margin/base", "{}", "get_account"},
      {"POST", "/v2/auth/r/info/margin/sym_all", "{}", "get_account"},
      {"POST", "/v2/auth/r/positions", "{}", "get_account"},
      {"POST", "/v2/auth/r/position/increase/info", "{}", "get_account"},
      {"POST", "/v2/auth/r/positions/hist", "{}", "get_account"},
      {"POST", "/v2/auth/r/positions/audit", "{}", "get_account"},
      {"POST", "/v2/auth/r/positions/snap", "{}", "get_account"},
      {"POST", "/v2/auth/r/funding/offers/fUSD/hist", "{}", "get_account"},
      {"POST", "/v2/auth/r/funding/loans", "{}", "get_account"},
      {"POST", "/v2/auth/r/funding/credits/fUSD", "{}", "get_account"},
      {"POST", "/v2/auth/r/funding/trades/hist", "{}", "get_account"},
      {"POST", "/v2/auth/r/info/funding/fUSD", "{}", "get_account"},
      {"POST", "/v2/auth/r/info/user", "{}", "get_account"},
      {"POST", "/v2/auth/r/summary", "{}", "get_account"},
      {"POST", "/v2/auth/r/logins/hist", "{}", "get_account"},
      {"POST", "/v2/auth/r/permissions", "{}", "get_account"},
      {"POST", "/v2/auth/r/audit/hist", "{}", "get_account"},
      {"POST", "/v2/auth/r/ext/invoice/payments", "{}", "get_account"},
      {"POST", "/v2/auth/r/movements/BTC/hist", "{}", "get_account"},
      {"POST", "/v2/auth/r/movements/hist", "{}", "get_account"},
      {"POST", "/v2/auth/r/movements/info", R"({"id":1})", "get_account"},
      {"POST", "/v2/auth/r/alerts", "{}", "get_account"},
      {"POST", "/v2/auth/r/settings", "{}", "get_account"},
      {"POST", "/v2/auth/r/pulse/hist", "{}", "get_account"},
      {"POST", "/v2/auth/r/deposit/address/all", R"({"method":"bitcoin"})", "get_account"},
      {"POST", "/v2/auth/r/ext/wallets/transfers/free/count", "{}", "get_account"},
      {"POST", "/v2/auth/w/deposit/address", R"({"method":"bitcoin","wallet":"exchange","op_renew":0})",
       "get_account"},
      {"POST", "/v2/auth/calc/order/avail", R"({"symbol":"tBTCUST","type":"EXCHANGE","dir":1})", "get_account"},
      // Orders and cancels.
      {"POST", "/v2/auth/w/order/submit", order, "place_order"},
      {"POST", "/v2/auth/w/order/update", R"({"id":1,"amount":"0.01","price":"30000"})", "place_order"},
      {"POST", "/v2/auth/w/order/cancel", R"({"id":1})", "halt_pending"},
      {"POST", "/v2/auth/w/order/cancel/multi", R"({"all":1})", "halt_pending"},
      {"POST", "/v2/auth/w/order/cancel/multi", R"({"id":[1,2]})", "halt_pending"},
      // Funds out: withdrawals and transfers between wallets.
      {"POST", "/v2/auth/w/withdraw", R"({"method":"bitcoin","wallet":"exchange","amount":"1","address":"a"})",
       "withdraw_funds"},
      {"POST", "/v2/auth/w/transfer", R"({"amount":"1","currency":"BTC","from":"exchange","to":"funding"})",
       "withdraw_funds"},
      {"POST", "/v2/auth/w/ext/wallets/withdrawals/request", "{}", "withdraw_funds"},
      // Every other write is unknown: a token that would act for the key
      // itself, funding offers, positions, collateral, settings, the batch
      // of mixed operations.
      {"POST", "/v2/auth/w/token", R"({"ttl":3600,"caps":["a","o","w"]})", "deny_unknown"},
      {"POST", "/v2/auth/w/order/multi", R"({"ops":[["on",)" + order + "]]}", "deny_unknown"},
      {"POST", "/v2/auth/w/position/claim", R"({"id":1})", "deny_unknown"},
      {"POST", "/v2/auth/w/position/increase:", "{}", "deny_unknown"},
      {"POST", "/v2/auth/w/position/update/funding/type", "{}", "deny_unknown"},
      {"POST", "/v2/auth/w/deriv/collateral/set", R"({"symbol":"tBTCF0:USTF0","collateral":1})", "deny_unknown"},
      {"POST", "/v2/auth/w/deriv/collateral/limits", "{}", "deny_unknown"},
      {"POST", "/v2/auth/w/funding/offer/submit", R"({"type":"LIMIT","symbol":"fUSD","amount":"100"})",
       "deny_unknown"},
      {"POST", "/v2/auth/w/funding/offer/cancel", R"({"id":1})", "deny_unknown"},
      {"POST", "/v2/auth/w/funding/offer/cancel/all", "{}", "deny_unknown"},
      {"POST", "/v2/auth/w/funding/close", "{}", "deny_unknown"},
      {"POST", "/v2/auth/w/funding/auto", "{}", "deny_unknown"},
      {"POST", "/v2/auth/w/funding/keep", "{}", "deny_unknown"},
      {"POST", "/v2/auth/w/deposit/invoice", "{}", "deny_unknown"},
      {"POST", "/v2/auth/w/alert/set", "{}", "deny_unknown"},
      {"POST", "/v2/auth/w/alert/price:tBTCUSD:30000/del", "{}", "deny_unknown"},
      {"POST", "/v2/auth/w/settings/set", "{}", "deny_unknown"},
      {"POST", "/v2/auth/w/settings/del", "{}", "deny_unknown"},
      {"POST", "/v2/auth/w/pulse/add", "{}", "deny_unknown"},
      {"POST", "/v2/auth/w/pulse/del", "{}", "deny_unknown"},
      {"POST", "/v2/auth/w/ext/wallets/deposits/request", "{}", "deny_unknown"},
      // A read row taken by a wildcard does not excuse words of moving
      // money; the rows written for one call do, but not for a body key
      // that holds one.
      {"POST", "/v2/auth/r/withdraw", "{}", "withdraw_funds"},
      {"POST", "/v2/auth/r/deposit/address/new", "{}", "withdraw_funds"},
      {"POST", "/v2/auth/r/ext/wallets/transfers/free/count/withdraw", "{}", "withdraw_funds"},
      {"POST", "/v2/auth/w/deposit/address", R"({"method":"bitcoin","withdraw_to":"a"})", "withdraw_funds"},
      {"POST", "/v2/auth/r/wallets", R"({"address":"a"})", "withdraw_funds"},
      // A public read is a GET; a POST of a data path is unknown.
      {"POST", "/v2/ticker/tBTCUST", "{}", "deny_unknown"},
  });
}

TEST(BitstampCallsTest, EveryCallOfTheClientsTable) {
  const std::string form = R"({"foo":"bar"})";
  expect_verbs("bitstamp", {
      // Public data.
      {"GET", "/api/v2/ohlc/btcusd/?step=60&limit=1000", "", "get_market"},
      {"GET", "/api/v2/order_book/btcusd/", "", "get_market"},
      {"GET", "/api/v2/ticker/", "", "get_market"},
      {"GET", "/api/v2/ticker_hour/btcusd/", "", "get_market"},
      {"GET", "/api/v2/ticker/btcusd/", "", "get_market"},
      {"GET", "/api/v2/transactions/btcusd/?time=hour", "", "get_market"},
      {"GET", "/api/v2/trading-pairs-info/", "", "get_market"},
      {"GET", "/api/v2/markets/", "", "get_market"},
      {"GET", "/api/v2/currencies/", "", "get_market"},
      {"GET", "/api/v2/eur_usd/", "", "get_market"},
      {"GET", "/api/v2/travel_rule/vasps/", "", "get_market"},
      {"GET", "/api/v2/funding_rate/btcusd-perp/", "", "get_market"},
      {"GET", "/api/v2/funding_rate_history/btcusd-perp/", "", "get_market"},
      {"GET", "/api/v2/derivatives/market_hours/", "", "get_market"},
      {"GET", "/api/v2/derivatives/market_hours/btcusd-perp/", "", "get_market"},
      // The account's reads, GET and POST alike, those under words of
      // moving money included.
      {"GET", "/api/v2/travel_rule/contacts/", "", "get_account"},
      {"GET", "/api/v2/contacts/0b7e2a8c-0000-4000-8000-000000000000/", "", "get_account"},
      {"GET", "/api/v2/travel_rule/utxo/xpub_registrations/", "", "get_account"},
      {"GET", "/api/v2/travel_rule/utxo/xpub_registrations/12/", "", "get_account"},
      {"GET", "/api/v2/travel_rule/address_verification/", "", "get_account"},
      {"GET", "/api/v2/crypto-transactions/deposits/", "", "get_account"},
      {"GET", "/api/v2/earn/subscriptions/", "", "get_account"},
      {"GET", "/api/v2/earn/transactions/", "", "get_account"},
      {"GET", "/api/v2/trade_history/", "", "get_account"},
      {"GET", "/api/v2/trade_history/btcusd", "", "get_account"},
      {"POST", "/api/v2/account_balances/", form, "get_account"},
      {"POST", "/api/v2/account_balances/btc/", form, "get_account"},
      {"POST", "/api/v2/balance/", form, "get_account"},
      {"POST", "/api/v2/balance/btcusd/", form, "get_account"},
      {"POST", "/api/v2/user_transactions/", form, "get_account"},
      {"POST", "/api/v2/user_transactions/btcusd/", form, "get_account"},
      {"POST", "/api/v2/crypto-transactions/", form, "get_account"},
      {"POST", "/api/v2/open_order", R"({"id":"1"})", "get_account"},
      {"POST", "/api/v2/open_orders/all/", form, "get_account"},
      {"POST", "/api/v2/open_orders/btcusd/", form, "get_account"},
      {"POST", "/api/v2/order_status/", R"({"id":"1"})", "get_account"},
      {"POST", "/api/v2/my_trading_pairs/", form, "get_account"},
      {"POST", "/api/v2/fees/trading/", R"({"market_symbol":"btcusd"})", "get_account"},
      {"POST", "/api/v2/fees/trading/btcusd", form, "get_account"},
      {"POST", "/api/v2/fees/withdrawal/", form, "get_account"},
      {"POST", "/api/v2/fees/withdrawal/btc/", form, "get_account"},
      {"POST", "/api/v2/withdrawal-requests/", R"({"timedelta":"50000000"})", "get_account"},
      {"POST", "/api/v2/withdrawal/status/", R"({"id":"1"})", "get_account"},
      {"POST", "/api/v2/liquidation_address/info/", form, "get_account"},
      {"POST", "/api/v2/btc_unconfirmed/", form, "get_account"},
      {"POST", "/api/v2/get_max_order_amount/", form, "get_account"},
      {"POST", "/api/v2/order_data/", form, "get_account"},
      {"POST", "/api/v2/account_order_data/", form, "get_account"},
      {"POST", "/api/v2/btc_address/", R"({"network":"BTC"})", "get_account"},
      {"POST", "/api/v2/1inch_address/", form, "get_account"},
      // Orders and cancels.
      {"POST", "/api/v2/buy/btcusd/", R"({"amount":"0.01","price":"30000"})", "place_order"},
      {"POST", "/api/v2/sell/btcusd/", R"({"amount":"0.01","price":"30000"})", "place_order"},
      {"POST", "/api/v2/buy/market/btcusd/", R"({"amount":"0.01"})", "place_order"},
      {"POST", "/api/v2/sell/market/btcusd/", R"({"amount":"0.01"})", "place_order"},
      {"POST", "/api/v2/buy/instant/btcusd/", R"({"amount":"100"})", "place_order"},
      {"POST", "/api/v2/sell/instant/btcusd/", R"({"amount":"0.01"})", "place_order"},
      {"POST", "/api/v2/replace_order/", R"({"id":"1","amount":"0.02","price":"30000"})", "place_order"},
      {"POST", "/api/v2/cancel_order/", R"({"id":"1"})", "halt_pending"},
      {"POST", "/api/v2/cancel_all_orders/", form, "halt_pending"},
      {"POST", "/api/v2/cancel_all_orders/btcusd/", form, "halt_pending"},
      // Funds out.
      {"POST", "/api/v2/btc_withdrawal/", R"({"amount":"1","address":"a"})", "withdraw_funds"},
      {"POST", "/api/v2/bch_withdrawal/", R"({"amount":"1","address":"a"})", "withdraw_funds"},
      {"POST", "/api/v2/withdrawal/open/", R"({"amount":"1","iban":"x","account_currency":"EUR"})", "withdraw_funds"},
      {"POST", "/api/v2/withdrawal/cancel/", R"({"id":"1"})", "withdraw_funds"},
      {"POST", "/api/v2/crypto-transactions/deposits/7/reject/", form, "withdraw_funds"},
      {"POST", "/api/v2/transfer-to-main/", R"({"amount":"1","currency":"BTC","subAccount":"s"})", "withdraw_funds"},
      {"POST", "/api/v2/transfer-from-main/", R"({"amount":"1","currency":"BTC"})", "withdraw_funds"},
      {"POST", "/api/v2/earn/subscribe/", R"({"currency":"ETH","amount":"1"})", "withdraw_funds"},
      {"POST", "/api/v2/earn/subscriptions/setting/", form, "withdraw_funds"},
      {"POST", "/api/v2/earn/unsubscribe", form, "withdraw_funds"},
      {"POST", "/api/v2/liquidation_address/new/", form, "withdraw_funds"},
      {"POST", "/api/v2/revoke_all_api_keys/", form, "withdraw_funds"},
      // Unknown: tokens and the travel-rule writes.
      {"POST", "/api/v2/websockets_token/", form, "deny_unknown"},
      {"POST", "/api/v2/travel_rule/contacts/", form, "deny_unknown"},
      {"POST", "/api/v2/travel_rule/utxo/xpub_registrations/", form, "deny_unknown"},
      {"POST", "/api/v2/travel_rule/utxo/xpub_registrations/12/revoke/", form, "deny_unknown"},
      // What a read row takes in, and the body's keys, still count.
      {"POST", "/api/v2/withdraw_address/", form, "withdraw_funds"},
      {"POST", "/api/v2/fees/withdrawal/transfer/", form, "withdraw_funds"},
      {"POST", "/api/v2/_address/", form, "withdraw_funds"},
      {"POST", "/api/v2/withdrawal-requests/", R"({"address":"a"})", "withdraw_funds"},
      {"POST", "/api/v2/account_balances/", R"({"send_to":"a"})", "withdraw_funds"},
      {"POST", "/api/v2/withdrawal-requests/extra/", form, "withdraw_funds"},
  });
}

// Every currency's deposit address and withdrawal, as the client's table
// names them one call per currency.
TEST(BitstampCallsTest, EveryCurrencysAddressIsAReadAndItsWithdrawalIsNot) {
  const auto profile = lookup_profile("bitstamp");
  ASSERT_TRUE(profile);
  for (const std::string_view coin :
       {"bch", "btc", "ripple", "ltc", "eth", "xrp", "xlm", "pax", "link", "usdc", "omg", "dai", "knc", "mkr", "zrx",
        "gusd", "aave", "bat", "uma", "snx", "uni", "yfi", "audio", "crv", "algo", "comp", "grt", "usdt", "eurt",
        "matic", "sushi", "chz", "enj", "alpha", "ftt", "storj", "axs", "sand", "hbar", "rgt", "fet", "skl", "cel",
        "sxp", "ada", "slp", "ftm", "perp", "dydx", "gala", "shib", "amp", "sgb", "avax", "wbtc", "ctsi", "cvx",
        "imx", "nexo", "ust", "ant", "gods", "rad", "band", "inj", "rly", "rndr", "vega", "1inch", "ens", "mana",
        "lrc", "ape", "mpl", "euroc", "sol", "dot", "near", "doge", "flr", "dgld", "ldo", "wecan", "trac", "eurcv",
        "pyusd", "lmwr", "pepe", "blur", "vext", "cspr", "vchf", "veur", "truf", "wif", "smt", "sui", "jup", "ondo",
        "boba", "pyth"}) {
    const std::string address = "/api/v2/" + std::string(coin) + "_address/";
    EXPECT_EQ(classify_exchange_call(*profile, "POST", address, body_of(R"({"foo":"bar"})")).tool_name,
              "mcp__bitstamp__get_account")
        << address;
    const std::string withdrawal = "/api/v2/" + std::string(coin) + "_withdrawal/";
    EXPECT_EQ(classify_exchange_call(*profile, "POST", withdrawal, body_of(R"({"amount":"1","address":"a"})")).tool_name,
              "mcp__bitstamp__withdraw_funds")
        << withdrawal;
  }
}

// The order fields each exchange's orders carry, as the policy reads them.
TEST(BitfinexCallsTest, OrdersAreReadForThePolicy) {
  struct OrderCase {
    std::string exchange;
    std::string path;
    std::string body;
    std::string input;  // the place-order input, compact
  };
  const std::vector<OrderCase> cases = {
      {"bitfinex", "/v2/auth/w/order/submit",
       R"({"symbol":"tBTCUST","amount":"0.01","price":"30000","type":"EXCHANGE LIMIT","cid":7})",
       R"({"amount_cents":30000,"order_type":"exchange limit","pair":"tBTCUST","price":30000.0,"side":"buy","volume":0.01})"},
      // The amount's sign is the side; immediate-or-cancel and
      // fill-or-kill orders carry their limit price.
      {"bitfinex", "/v2/auth/w/order/submit",
       R"({"symbol":"tBTCUSD","amount":"-0.5","price":"30000","type":"EXCHANGE IOC"})",
       R"({"amount_cents":1500000,"order_type":"exchange ioc","pair":"tBTCUSD","price":30000.0,"side":"sell","volume":0.5})"},
      {"bitfinex", "/v2/auth/w/order/submit", R"({"symbol":"tBTCUSD","amount":"1","price":"90000","type":"FOK"})",
       R"({"amount_cents":9000000,"order_type":"fok","pair":"tBTCUSD","price":90000.0,"side":"buy","volume":1.0})"},
      {"bitfinex", "/v2/auth/w/order/submit", R"({"symbol":"tBTCUSD","amount":"1","type":"EXCHANGE MARKET"})",
       R"({"amount_cents":null,"order_type":"exchange market","pair":"tBTCUSD","price":null,"side":"buy","volume":1.0})"},
      // An update names no pair.
      {"bitfinex", "/v2/auth/w/order/update", R"({"id":1,"amount":"0.02","price":"30000"})",
       R"({"amount_cents":null,"order_type":"","pair":"","price":null,"side":"buy","volume":0.02})"},
      {"bitstamp", "/api/v2/buy/btcusd/", R"({"amount":"0.01","price":"30000"})",
       R"({"amount_cents":30000,"order_type":"limit","pair":"btcusd","price":30000.0,"side":"buy","volume":0.01})"},
      {"bitstamp", "/api/v2/sell/market/btcusd/", R"({"amount":"0.01"})",
       R"({"amount_cents":null,"order_type":"market","pair":"btcusd","price":null,"side":"sell","volume":0.01})"},
      // An instant buy gives its amount in the quote currency; an instant
      // sell does so only when it says so.
      {"bitstamp", "/api/v2/buy/instant/btcusd/", R"({"amount":"100"})",
       R"({"amount_cents":10000,"order_type":"instant","pair":"btcusd","price":null,"side":"buy","volume":null})"},
      {"bitstamp", "/api/v2/sell/instant/btcusd/", R"({"amount":"50","amount_in_counter":"True"})",
       R"({"amount_cents":5000,"order_type":"instant","pair":"btcusd","price":null,"side":"sell","volume":null})"},
      {"bitstamp", "/api/v2/sell/instant/btcusd/", R"({"amount":"0.5"})",
       R"({"amount_cents":null,"order_type":"instant","pair":"btcusd","price":null,"side":"sell","volume":0.5})"},
      {"bitstamp", "/api/v2/replace_order/", R"({"id":"1","amount":"0.02","price":"30000"})",
       R"({"amount_cents":60000,"order_type":"limit","pair":"","price":30000.0,"side":"","volume":0.02})"},
  };
  for (const OrderCase& c : cases) {
    const auto profile = lookup_profile(c.exchange);
    ASSERT_TRUE(profile);
    const ClassifiedCall got = classify_exchange_call(*profile, "POST", c.path, body_of(c.body));
    EXPECT_EQ(got.tool_name, "mcp__" + c.exchange + "__place_order") << c.path;
    EXPECT_EQ(json_compact(got.tool_input), c.input) << c.path << " " << c.body;
  }
}

// Bitfinex names a market by "t" and its currencies, and Tether as UST: the
// usual names of the common markets are that market, and the order's own
// id is too.
TEST(BitfinexCallsTest, UsualPairNamesAreTheExchangesMarkets) {
  for (const auto& [pair, id] : std::vector<std::pair<std::string, std::string>>{{"BTC/USDT", "TBTCUST"},
                                                                                  {"BTC-USDT", "TBTCUST"},
                                                                                  {"BTC/UST", "TBTCUST"},
                                                                                  {"tBTCUST", "TBTCUST"},
                                                                                  {"BTC/USD", "TBTCUSD"},
                                                                                  {"ETH/BTC", "TETHBTC"},
                                                                                  {"DOGE/USD", "TDOGEUSD"},
                                                                                  {"tDOGE:USD", "TDOGEUSD"}}) {
    EXPECT_EQ(market_id("bitfinex", pair), id) << pair;
  }
  EXPECT_NE(market_id("bitfinex", "BTC/USD"), market_id("bitfinex", "BTC/USDT"));
}

// A pattern segment with text after its braces matches a segment that ends
// in that text after something more, and captures the something.
TEST(EndpointPatternTest, BracedNameBeforeText) {
  const auto profile = profile_from_json_text(R"({
    "id": "t", "name": "T", "hosts": {"live": "https://t.example"}, "key_format": "key:secret",
    "stand_in_headers": [], "sign": {"family": "hmac"},
    "endpoints": [{"m": "POST", "p": "/v2/{coin}_address", "class": "read_account"},
                  {"m": "POST", "p": "/v2/{rest}", "class": "cancel_order"}]})");
  ASSERT_TRUE(profile) << profile.error().text();
  const auto btc = match_endpoint(*profile, "POST", "/v2/BTC_address/");
  ASSERT_TRUE(btc);
  EXPECT_EQ(btc->endpoint->class_, "read_account");
  EXPECT_EQ(btc->captures.at("coin"), "btc");
  for (const std::string_view other : {"/v2/_address", "/v2/address", "/v2/btc_addresses", "/v2/btc_address_x"}) {
    const auto m = match_endpoint(*profile, "POST", other);
    ASSERT_TRUE(m) << other;
    EXPECT_EQ(m->endpoint->class_, "cancel_order") << other;
  }
  EXPECT_FALSE(match_endpoint(*profile, "POST", "/v2/btc_address/more"));
}

}  // namespace
}  // namespace korva
