// The calls the common client library (ccxt 4) makes by default, as it
// sends them, through the built-in profiles of OKX, Bybit, KuCoin, Kraken
// and Binance: loading markets, balances, orders (batch bodies included),
// changes and cancels of orders, other reads, transfers and withdrawals.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/broker/exchanges/exchange_call.hpp"
#include "core/broker/exchanges/profile_registry.hpp"
#include "core/foundation/json_read.hpp"

namespace korva {
namespace {

// Runs sample exchange requests through the profiles and checks how each one is judged. The first
// test walks a shared table: it looks up the profile by exchange id, parses the body, classifies
// the call, then compares the verb and, for orders, the pair and the cents. The second does the
// same with a small profile of its own, to pin down which rows may outrank the money words. The
// third skips classification and asks order_client_ids directly which ids a POST carries. Verbs
// are compared without their prefix: the name is cut after its last double underscore, so it must
// contain one.
std::string verb_of(const ClassifiedCall& call) { return call.tool_name.substr(call.tool_name.rfind("__") + 2); }

// One row of the table below. Rows are filled by position, so a new field belongs at the end with
// a default; placed earlier, it would shift the values of every row. Rows that are not orders stop
// after the verb and leave the last two fields unset.
struct ClientCall {
  // The id handed to lookup_profile. An id with no profile ends the test at that row.
  std::string exchange;
  // Part of what is classified, not just a label: KuCoin's account mode path is an account read as
  // a GET and an unknown call as a POST.
  std::string method;
  std::string target;  // the exchange's own path and query
  // Must be valid JSON, with {} where there is nothing to send. Batches come in two shapes: OKX
  // sends a bare array of orders, while Bybit and KuCoin wrap the list in an object, where the
  // symbol may stand outside the list.
  std::string body;    // the body as the decision reads it (forms as objects)
  // The expected tool name after its prefix. A change of an order is expected as place_order,
  // since the new size and price need the same checks as a new order, and a transfer between the
  // user's own accounts is expected as withdraw_funds.
  std::string verb;
  // For an order: the pair and the amount in cents the policy is shown.
  std::optional<std::string> pair = std::nullopt;
  // Size times price times 100: 0.01 at 30000 is 300.00, so 30000 cents, and 0.02 at 30000 gives
  // 60000. For a change these are the new size and the new price. Left unset, the amount is not
  // checked at all, which is not the same as expecting none.
  std::optional<std::int64_t> cents = std::nullopt;
};

// Written from what each client sent in ccxt 4.5.92, call by call.
const std::vector<ClientCall> kClientCalls = {
    // OKX: currencies are read while loading markets, with the key.
    {"okx", "GET", "/api/v5/asset/currencies", "{}", "get_account"},
    {"okx", "GET", "/api/v5/public/instruments?instType=SPOT", "{}", "get_market"},
    {"okx", "GET", "/api/v5/public/instruments?instType=OPTION&uly=BTC-USD", "{}", "get_market"},
    {"okx", "GET", "/api/v5/account/balance", "{}", "get_account"},
    {"okx", "POST", "/api/v5/trade/batch-orders",
     R"([{"instId":"BTC-USDT","side":"buy","ordType":"limit","sz":"0.01","tdMode":"cash","tgtCcy":"base_ccy","px":"30000","clOrdId":"e847386590ce4dBC","tag":"e847386590ce4dBC"}])",
     "place_order", "BTC-USDT", 30000},
    {"okx", "POST", "/api/v5/trade/amend-order", R"({"instId":"BTC-USDT","ordId":"7","newSz":"0.02","newPx":"30000"})",
     "place_order", "BTC-USDT", 60000},
    {"okx", "POST", "/api/v5/trade/cancel-order", R"({"instId":"BTC-USDT","ordId":"7"})", "halt_pending"},
    {"okx", "GET", "/api/v5/market/books?instId=BTC-USDT&sz=100", "{}", "get_market"},
    {"okx", "GET", "/api/v5/trade/orders-pending?instId=BTC-USDT", "{}", "get_account"},
    {"okx", "GET", "/api/v5/trade/orders-history?instId=BTC-USDT&instType=SPOT&state=filled", "{}", "get_account"},
    {"okx", "GET", "/api/v5/trade/fills-history?instId=BTC-USDT&instType=SPOT", "{}", "get_account"},
    {"okx", "GET", "/api/v5/asset/deposit-address?ccy=USDT", R"({"ccy":"USDT"})", "get_account"},
    {"okx", "GET", "/api/v5/asset/deposit-history?ccy=USDT", R"({"ccy":"USDT"})", "get_account"},
    {"okx", "GET", "/api/v5/asset/withdrawal-history?ccy=USDT", R"({"ccy":"USDT"})", "get_account"},
    {"okx", "GET", "/api/v5/account/max-withdrawal", "{}", "get_account"},
    {"okx", "POST", "/api/v5/asset/transfer", R"({"ccy":"USDT","amt":"1","type":"0","from":"18","to":"6"})",
     "withdraw_funds"},
    {"okx", "POST", "/api/v5/asset/withdrawal", R"({"ccy":"USDT","toAddr":"T9yD","dest":"4","amt":"5"})",
     "withdraw_funds"},
    {"okx", "POST", "/api/v5/account/set-leverage", R"({"lever":"5"})", "deny_unknown"},

    // Bybit: the key's own information and the account's kind are read
    // before balances and orders.
    {"bybit", "GET", "/v5/asset/coin/query-info?", "{}", "get_account"},
    {"bybit", "GET", "/v5/market/instruments-info?category=spot", "{}", "get_market"},
    {"bybit", "GET", "/v5/user/query-api?", "{}", "get_account"},
    {"bybit", "GET", "/v5/account/info?", "{}", "get_account"},
    {"bybit", "GET", "/v5/account/wallet-balance?accountType=CONTRACT", "{}", "get_account"},
    {"bybit", "POST", "/v5/order/create",
     R"({"symbol":"BTCUSDT","side":"Buy","orderType":"Limit","price":"30000","category":"spot","qty":"0.01"})",
     "place_order", "BTCUSDT", 30000},
    {"bybit", "POST", "/v5/order/amend", R"({"symbol":"BTCUSDT","orderId":"7","category":"spot","qty":"0.02","price":"30000"})",
     "place_order", "BTCUSDT", 60000},
    {"bybit", "POST", "/v5/order/create-batch",
     R"({"category":"spot","request":[{"symbol":"BTCUSDT","side":"Buy","orderType":"Limit","qty":"0.01","price":"30000"}]})",
     "place_order", "BTCUSDT", 30000},
    {"bybit", "POST", "/v5/order/cancel", R"({"symbol":"BTCUSDT","orderFilter":"Order","orderId":"7","category":"spot"})",
     "halt_pending"},
    {"bybit", "GET", "/v5/order/realtime?symbol=BTCUSDT&category=spot", "{}", "get_account"},
    {"bybit", "GET", "/v5/execution/list?execType=Trade&symbol=BTCUSDT&category=spot", "{}", "get_account"},
    {"bybit", "GET", "/v5/asset/deposit/query-address?coin=USDT", R"({"coin":"USDT"})", "get_account"},
    {"bybit", "GET", "/v5/asset/withdraw/query-record?coin=USDT", R"({"coin":"USDT"})", "get_account"},
    {"bybit", "GET", "/v5/asset/transfer/query-account-coins-balance?accountType=FUND", "{}", "get_account"},
    {"bybit", "POST", "/v5/asset/transfer/inter-transfer",
     R"({"transferId":"t1","fromAccountType":"SPOT","toAccountType":"FUND","coin":"USDT","amount":"1"})", "withdraw_funds"},
    {"bybit", "POST", "/v5/asset/withdraw/create", R"({"coin":"USDT","amount":"5","address":"T9yD","accountType":"SPOT"})",
     "withdraw_funds"},
    {"bybit", "POST", "/v5/position/set-leverage", R"({"buyLeverage":"5"})", "deny_unknown"},

    // KuCoin: the account's mode and the margin markets are read while
    // loading markets.
    {"kucoin", "GET", "/api/ua/v1/account/mode", "{}", "get_account"},
    {"kucoin", "GET", "/api/v3/currencies", "{}", "get_market"},
    {"kucoin", "GET", "/api/v2/symbols", "{}", "get_market"},
    {"kucoin", "GET", "/api/v3/margin/symbols", "{}", "get_account"},
    {"kucoin", "GET", "/api/v1/isolated/symbols", "{}", "get_account"},
    {"kucoin", "GET", "/api/v1/market/allTickers", "{}", "get_market"},
    {"kucoin", "GET", "/api/v1/hf/accounts/opened", "{}", "get_account"},
    {"kucoin", "GET", "/api/v1/accounts?type=trade", "{}", "get_account"},
    {"kucoin", "POST", "/api/v1/orders",
     R"({"clientOid":"c1","side":"buy","symbol":"BTC-USDT","type":"limit","size":"0.01","price":"30000"})", "place_order",
     "BTC-USDT", 30000},
    {"kucoin", "POST", "/api/v1/hf/orders/alter", R"({"symbol":"BTC-USDT","orderId":"7","newSize":"0.02","newPrice":"30000"})",
     "place_order", "BTC-USDT", 60000},
    {"kucoin", "POST", "/api/v1/hf/orders/multi",
     R"({"symbol":"BTC-USDT","orderList":[{"side":"buy","type":"limit","size":"0.01","price":"30000"}]})", "place_order",
     "BTC-USDT", 30000},
    {"kucoin", "DELETE", "/api/v1/orders/7", "{}", "halt_pending"},
    {"kucoin", "GET", "/api/v3/market/orderbook/level2?symbol=BTC-USDT", "{}", "get_account"},
    {"kucoin", "GET", "/api/v1/orders?symbol=BTC-USDT&tradeType=TRADE&status=active", "{}", "get_account"},
    {"kucoin", "GET", "/api/v1/fills?symbol=BTC-USDT", "{}", "get_account"},
    {"kucoin", "GET", "/api/v1/deposit-addresses?currency=USDT", R"({"currency":"USDT"})", "get_account"},
    {"kucoin", "GET", "/api/v2/deposit-addresses?currency=USDT", R"({"currency":"USDT"})", "get_account"},
    {"kucoin", "GET", "/api/v1/withdrawals?currency=USDT", R"({"currency":"USDT"})", "get_account"},
    {"kucoin", "POST", "/api/v3/accounts/universal-transfer", R"({"currency":"USDT","amount":"1","type":"INTERNAL"})",
     "withdraw_funds"},
    {"kucoin", "POST", "/api/v3/withdrawals", R"({"currency":"USDT","toAddress":"T9yD","amount":5})", "withdraw_funds"},
    {"kucoin", "POST", "/api/ua/v1/account/mode", R"({"accountMode":"UNIFIED"})", "deny_unknown"},

    // Kraken: private reads are POSTs.
    {"kraken", "GET", "/0/public/Assets", "{}", "get_market"},
    {"kraken", "POST", "/0/private/BalanceEx", R"({"nonce":"1"})", "get_account"},
    {"kraken", "POST", "/0/private/AddOrder",
     R"({"nonce":"1","pair":"XXBTZUSD","type":"buy","ordertype":"limit","volume":"0.01","price":"30000"})", "place_order",
     "XXBTZUSD", 30000},
    {"kraken", "POST", "/0/private/EditOrder", R"({"nonce":"1","txid":"7","pair":"XXBTZUSD","volume":"0.02","price":"30000"})",
     "place_order", "XXBTZUSD", 60000},
    {"kraken", "POST", "/0/private/AmendOrder", R"({"nonce":"1","txid":"7","order_qty":"0.02","limit_price":"30000"})",
     "place_order", "", 60000},
    {"kraken", "POST", "/0/private/CancelOrder", R"({"nonce":"1","txid":"7"})", "halt_pending"},
    {"kraken", "POST", "/0/private/OpenOrders", R"({"nonce":"1"})", "get_account"},
    {"kraken", "POST", "/0/private/TradesHistory", R"({"nonce":"1"})", "get_account"},
    {"kraken", "POST", "/0/private/DepositAddresses", R"({"nonce":"1","asset":"XBT","method":"Bitcoin"})", "get_account"},
    {"kraken", "POST", "/0/private/WithdrawStatus", R"({"nonce":"1","asset":"XBT"})", "get_account"},
    {"kraken", "POST", "/0/private/WithdrawInfo", R"({"nonce":"1","asset":"XBT","key":"mine","amount":"1"})", "get_account"},
    {"kraken", "POST", "/0/private/WalletTransfer", R"({"nonce":"1","asset":"XBT","amount":"1"})", "withdraw_funds"},
    {"kraken", "POST", "/0/private/Withdraw", R"({"nonce":"1","asset":"XBT","key":"mine","amount":"1"})",
     "withdraw_funds"},
    {"kraken", "POST", "/0/private/Earn/Allocate", R"({"nonce":"1","amount":"1"})", "deny_unknown"},

    // Binance.
    {"binance", "GET", "/sapi/v1/capital/config/getall?timestamp=1&recvWindow=10000&signature=s", "{}", "get_account"},
    {"binance", "GET", "/api/v3/exchangeInfo", "{}", "get_market"},
    {"binance", "GET", "/api/v3/account?timestamp=1&recvWindow=10000&signature=s", "{}", "get_account"},
    {"binance", "POST", "/api/v3/order",
     R"({"symbol":"BTCUSDT","side":"BUY","type":"LIMIT","quantity":"0.01","price":"30000","timeInForce":"GTC","timestamp":"1"})",
     "place_order", "BTCUSDT", 30000},
    {"binance", "POST", "/api/v3/order/cancelReplace",
     R"({"symbol":"BTCUSDT","side":"BUY","type":"LIMIT","quantity":"0.02","price":"30000","cancelOrderId":"7","cancelReplaceMode":"STOP_ON_FAILURE"})",
     "place_order", "BTCUSDT", 60000},
    {"binance", "DELETE", "/api/v3/order?timestamp=1&symbol=BTCUSDT&orderId=7", "{}", "halt_pending"},
    {"binance", "GET", "/api/v3/myTrades?timestamp=1&symbol=BTCUSDT", "{}", "get_account"},
    {"binance", "GET", "/sapi/v1/capital/deposit/address?timestamp=1&coin=USDT", R"({"coin":"USDT"})", "get_account"},
    {"binance", "GET", "/sapi/v1/capital/withdraw/history?timestamp=1&coin=USDT", R"({"coin":"USDT"})", "get_account"},
    {"binance", "GET", "/sapi/v1/capital/deposit/hisrec?timestamp=1&coin=USDT", R"({"coin":"USDT"})", "get_account"},
    {"binance", "POST", "/sapi/v1/asset/transfer", R"({"type":"MAIN_FUNDING","asset":"USDT","amount":"1"})",
     "withdraw_funds"},
    {"binance", "POST", "/sapi/v1/capital/withdraw/apply", R"({"coin":"USDT","address":"T9yD","amount":"5"})",
     "withdraw_funds"},
    {"binance", "POST", "/sapi/v1/margin/order", R"({"symbol":"BTCUSDT","side":"BUY"})", "deny_unknown"},
};

// All rows run in one test. A failed EXPECT lets the remaining checks and rows go on, while a
// failed ASSERT leaves the test at once, so the rows after it are not tried.
TEST(ClientCallsTest, EachDefaultCallOfTheClientIsWhatItDoes) {
  for (const ClientCall& c : kClientCalls) {
    // Adds the row's exchange, method and target to each failure reported until the end of this
    // pass of the loop; without it a failure would not say which row it came from.
    SCOPED_TRACE(c.exchange + " " + c.method + " " + c.target);
    const auto profile = lookup_profile(c.exchange);
    // Has to stop the test, because the profile is dereferenced below.
    ASSERT_TRUE(profile);
    const auto body = parse_json(c.body);
    // A typing mistake in a table body shows up here with its text, instead of later as a puzzling
    // wrong verb.
    ASSERT_TRUE(body) << c.body;
    // The target goes in whole, query included, and the body goes in as parsed JSON, so forms and
    // JSON bodies take the same route.
    const ClassifiedCall call = classify_exchange_call(*profile, c.method, c.target, *body);
    EXPECT_EQ(verb_of(call), c.verb) << json_compact(call.tool_input);
    // Holds in both directions: a set-leverage row must come back as not known, and a balance row
    // must come back as known. A call that gets the right verb with the wrong flag still fails.
    EXPECT_EQ(call.known, c.verb != "deny_unknown");
    // The refused rows in the table have no query, so this comparison does not settle whether a
    // query would be kept in the path.
    if (c.verb == "deny_unknown") {
      // The refusal names the call.
      EXPECT_EQ(json_str_ref(call.tool_input, "path"), c.target);
    }
    // An empty string is a set value and is checked too. Kraken's AmendOrder row relies on this:
    // its body gives only the order's txid, so the pair shown to the policy is expected to be
    // empty.
    if (c.pair) EXPECT_EQ(json_str_ref(call.tool_input, "pair"), *c.pair) << json_compact(call.tool_input);
    if (c.cents) {
      // The pointer refers into call.tool_input, so it may be used only while call is alive.
      const Json* cents = call.tool_input.find("amount_cents");
      // The null test comes first so that is_number is not called on a missing field, and the
      // ASSERT keeps the next line from reading through a null pointer.
      ASSERT_TRUE(cents != nullptr && cents->is_number()) << json_compact(call.tool_input);
      // Compared as whole cents with no tolerance, so an amount that is off by a single cent
      // through rounding fails.
      EXPECT_EQ(cents->as_int(), *c.cents);
    }
  }
}

// A read the profile names exactly is a read whatever the words of its
// path; a row that covers many paths, a row of another method and a row of
// another class vouch for nothing, nor does any row for the keys of a body,
// and the words make such a call a withdrawal.
TEST(ClientCallsTest, OnlyAReadNamedExactlyOutranksTheMoneyWords) {
  // A made-up profile with one row for each situation: an exact path, a path with one variable
  // part, a public market read, an exact path of another class, and two wildcard rows. The last
  // row catches GET paths under /v1/ that no other row names, so the cases can show that being
  // matched by it does not outrank the money words.
  auto parsed = profile_from_json_text(R"({
    "id": "testex", "name": "Test", "hosts": {"live": "https://testex.example"},
    "key_format": "key:secret", "stand_in_headers": [], "sign": {"family": "hmac"},
    "order": {"pair": ["pair"], "side": ["side"], "kind": ["type"], "volume": ["qty"], "price": ["px"]},
    "endpoints": [
      {"m": "GET", "p": "/v1/deposit/address", "class": "read_account"},
      {"m": "GET", "p": "/v1/withdrawals/{id}", "class": "read_account"},
      {"m": "GET", "p": "/v1/public/transfer-limits", "class": "market_data", "public": true},
      {"m": "POST", "p": "/v1/order/address-book", "class": "place_order"},
      {"m": "*", "p": "/v1/wallet/*", "class": "read_account"},
      {"m": "GET", "p": "/v1/*", "class": "read_account"}
    ]})");
  // The error text is built only when the check fails, which is the only time error() may be read.
  ASSERT_TRUE(parsed) << parsed.error().text();
  // Refers into parsed, which must therefore outlive the loop below.
  const Profile& p = *parsed;
  // Needs no exchange field, because the cases all run against the one profile above.
  struct Case {
    std::string method;
    std::string target;
    // Dereferenced right after parsing, with no check between, so each body here has to be valid
    // JSON.
    std::string body;
    std::string verb;
  };
  // The cases work mostly as near misses of one another. GET /v1/deposit/address is a read, also
  // with other letter case and a trailing slash, but turns into a withdrawal once the body has an
  // address key or the method is POST. GET /v1/withdrawals/w-1 fits the {id} row and is a read;
  // adding /confirm makes the path one part longer, so only the wildcard row is left and the words
  // decide. The balances case shows that a wildcard row still gives its class when no money word
  // is present.
  const std::vector<Case> cases = {
      {"GET", "/v1/deposit/address?coin=BTC", "{}", "get_account"},
      {"GET", "/v1/Deposit/Address/", "{}", "get_account"},
      // The row vouches for its path, not for what the agent adds to it.
      {"GET", "/v1/deposit/address", R"({"address":"x"})", "withdraw_funds"},
      {"GET", "/v1/withdrawals/w-1", "{}", "get_account"},
      {"GET", "/v1/public/transfer-limits", "{}", "get_market"},
      // Another method on the same path.
      {"POST", "/v1/deposit/address", "{}", "withdraw_funds"},
      // A row of another class.
      {"POST", "/v1/order/address-book", "{}", "withdraw_funds"},
      // Rows that cover many paths.
      {"POST", "/v1/wallet/withdraw", "{}", "withdraw_funds"},
      {"GET", "/v1/wallet/transfer-history", "{}", "withdraw_funds"},
      {"GET", "/v1/sub-account/list", "{}", "withdraw_funds"},
      {"GET", "/v1/withdrawals/w-1/confirm", "{}", "withdraw_funds"},
      {"GET", "/v1/balances", "{}", "get_account"},
  };
  for (const Case& c : cases) {
    const ClassifiedCall call = classify_exchange_call(p, c.method, c.target, *parse_json(c.body));
    // There is no trace in this loop, so the message itself has to name the case.
    EXPECT_EQ(verb_of(call), c.verb) << c.method << " " << c.target;
  }
}

// A change of an order names that order by its client id, which is not the
// change's own: it carries no id, so a change is never taken for the order
// it changes sent again. OKX gives a change an id of its own.
TEST(ClientCallsTest, AChangeOfAnOrderIsNotKeyedByTheIdOfTheOrderItChanges) {
  // Has no method field, since the calls are all sent to order_client_ids as POST.
  struct Case {
    std::string exchange;
    std::string target;
    std::string body;
    // Unset means the call carries no id of its own, which differs from an empty id. The ids of a
    // batch are expected in the order of its list, joined by a newline: a and b give a, newline,
    // b.
    std::optional<std::string> ids;
  };
  // Bybit, KuCoin and Kraken each appear twice with the same client id, mine-1: placing the order
  // yields that id, and changing it yields none. The OKX change holds both clOrdId and reqId, and
  // only reqId may come back, so two changes of one order can be told apart.
  const std::vector<Case> cases = {
      {"bybit", "/v5/order/create", R"({"symbol":"BTCUSDT","orderLinkId":"mine-1","qty":"1"})", "mine-1"},
      {"bybit", "/v5/order/amend", R"({"symbol":"BTCUSDT","orderLinkId":"mine-1","qty":"2","$none":"x"})",
       std::nullopt},
      {"kucoin", "/api/v1/orders", R"({"symbol":"BTC-USDT","clientOid":"mine-1"})", "mine-1"},
      {"kucoin", "/api/v1/hf/orders/alter", R"({"symbol":"BTC-USDT","clientOid":"mine-1","newSize":"2"})",
       std::nullopt},
      {"kraken", "/0/private/AddOrder", R"({"pair":"XBTUSD","cl_ord_id":"mine-1"})", "mine-1"},
      {"kraken", "/0/private/AmendOrder", R"({"cl_ord_id":"mine-1","order_qty":"2"})", std::nullopt},
      {"okx", "/api/v5/trade/amend-order", R"({"instId":"BTC-USDT","clOrdId":"mine-1","reqId":"change-1"})",
       "change-1"},
      {"okx", "/api/v5/trade/batch-orders", R"([{"instId":"BTC-USDT","clOrdId":"a"},{"instId":"BTC-USDT","clOrdId":"b"}])",
       "a\nb"},
  };
  for (const Case& c : cases) {
    const auto profile = lookup_profile(c.exchange);
    // Stops the test before the profile is dereferenced in the next check.
    ASSERT_TRUE(profile);
    // An unset expectation is matched only by an unset result, so returning an empty string for a
    // change would fail here.
    EXPECT_EQ(order_client_ids(*profile, "POST", c.target, *parse_json(c.body)), c.ids) << c.exchange << c.target;
  }
}

}  // namespace
}  // namespace korva
