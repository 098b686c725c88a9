// How the Bitget, Gate and Crypto.com profiles read the calls their common
// client (ccxt) makes: every endpoint of the client's own API tables, kept
// in testing/ccxt_endpoints/ with the reading each must get, and a table of
// the calls that matter most and the hostile forms of them.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/broker/exchanges/exchange_call.hpp"
#include "core/broker/exchanges/exchange_sign.hpp"
#include "core/broker/exchanges/profile_registry.hpp"
#include "core/foundation/codec.hpp"
#include "core/foundation/json_read.hpp"

namespace korva {
namespace {

// The verb of a classified call: "get_market", "get_account",
// "place_order", "halt_pending", "withdraw_funds", "check_draft" or
// "deny_unknown"; a public market-data call is "public".
std::string reading(std::string_view id, std::string_view method, std::string_view path, std::string_view body) {
  // Failures come back as texts that are no verb, because gtest's ASSERT macros cannot be used in
  // a function that returns a value. The caller's EXPECT_EQ then prints "no profile" or "bad body"
  // beside the expected verb.
  const auto profile = lookup_profile(id);
  if (!profile) return "no profile";
  Json value;
  // An empty body is not parsed, since an empty text is no JSON; the classifier then gets a
  // default Json value.
  if (!body.empty()) {
    auto parsed = parse_json(body);
    if (!parsed) return "bad body";
    value = std::move(*parsed);
  }
  const ClassifiedCall call = classify_exchange_call(*profile, method, path, value);
  // The tool name has the form "mcp__gate__get_market". The last "__" is at position 9, so the
  // verb starts at 11 and reads "get_market". Single underscores within a verb do no harm because
  // the search is for a pair.
  std::string verb = call.tool_name.substr(call.tool_name.rfind("__") + 2);
  // The verb alone does not tell market data served without a key from market data that needs one,
  // so the endpoint is matched a second time to read its public flag. match_endpoint drops the
  // query itself, so the same path can be passed to both.
  const auto match = match_endpoint(*profile, method, path);
  // Only get_market is renamed. If a public row were classified as anything else, its real verb
  // would come back and the comparison would show it.
  if (verb == "get_market" && match && match->endpoint->public_) return "public";
  return verb;
}

// The body ccxt sends with a call of no parameters: nothing for a GET, an
// empty object for the HMAC exchanges' other calls, and Crypto.com's signed
// envelope.
std::string empty_body(std::string_view id, std::string_view method, std::string_view path) {
  // The empty text makes reading skip the parser, as for a request sent without a body.
  if (method == "GET") return "";
  if (id == "cryptocom") {
    // The envelope's method is the path from "private/" on: "/exchange/v1/private/get-trades"
    // gives "private/get-trades". A path without "private/" is used whole. The first raw string
    // ends just after the opening quote of the method's value and the second starts with the
    // closing one, so the pieces join into valid JSON.
    return R"({"id":1,"method":")" + std::string(path.substr(path.find("private/") == std::string_view::npos
                                                                  ? 0
                                                                  : path.find("private/"))) +
           R"(","params":{},"api_key":"k","sig":"s","nonce":1})";
  }
  return "{}";
}

// Every endpoint of ccxt 4.5.92's API tables for the three exchanges, at the
// path its sign() builds, with the reading it must get.
TEST(CcxtEndpointsTest, EveryEndpointOfTheClientsTablesReadsAsWritten) {
  // KORVA_SOURCE_DIR is a macro the build must define. The tables are read from the source tree at
  // run time, so an edited table takes effect without compiling this test again.
  const std::filesystem::path folder = std::filesystem::path(KORVA_SOURCE_DIR) / "testing" / "ccxt_endpoints";
  // The list holds plain character pointers; declaring id as std::string converts each one, which
  // the concatenation with ".tsv" needs.
  for (const std::string id : {"bitget", "gate", "cryptocom"}) {
    std::ifstream in(folder / (id + ".tsv"));
    // This has to stop the test: with an unopened stream the loop below would read no line and
    // compare nothing.
    ASSERT_TRUE(in) << folder / (id + ".tsv");
    std::string line;
    int rows = 0;
    while (std::getline(in, line)) {
      // Blank lines and lines that start with "#" are neither compared nor counted.
      if (line.empty() || line.starts_with('#')) continue;
      std::istringstream fields(line);
      std::string method, path, expected;
      // A row is method, path and expected verb, separated by tabs. Spaces do not separate, and
      // whatever follows a third tab is ignored. A row with too few columns leaves the later texts
      // empty.
      std::getline(fields, method, '\t');
      std::getline(fields, path, '\t');
      std::getline(fields, expected, '\t');
      ++rows;
      // EXPECT rather than ASSERT, so that one run reports every row that reads differently, each
      // with its exchange, method and path.
      EXPECT_EQ(reading(id, method, path, empty_body(id, method, path)), expected) << id << " " << method << " " << path;
    }
    // Guards against a table that is cut short or commented out, which would otherwise pass with
    // few comparisons. Each table needs at least 101 rows that count.
    EXPECT_GT(rows, 100) << id;
  }
}

// The views point at string literals, which live as long as the program, so a row owns nothing. An
// empty body stands for a request without one, while "{}" is a body that is parsed.
struct Case {
  std::string_view what;
  std::string_view id;
  std::string_view method;
  std::string_view path;
  std::string_view body;
  std::string_view expected;
};

// The rows go through reading, so they cover the profile lookup, the classifier and the public
// flag together. Many come in pairs that differ in one thing, such as the method or the last path
// segment, to show which part of the request decides the verb. Keep both halves when changing one.
TEST(CcxtEndpointsTest, DefaultCallsAndTheirHostileForms) {
  // Changed orders are expected as place_order, even at a path such as cancel-replace-order, and
  // withdraw_funds also covers transfers and the making of sub-accounts and their keys. The batch
  // that gives "size" as both 1 and 900 must be denied: json_member gives no value for a key held
  // twice, so neither number may be picked. Of the two get-trades rows, the one whose body merely
  // names another method stays a read, while the one with a "transfer_to" parameter does not.
  const Case cases[] = {
      // What the client does by default: its account kind, its markets, the
      // balance, an order, a cancel, a withdrawal.
      {"bitget account kind", "bitget", "GET", "/api/v3/account/settings", "", "get_account"},
      {"bitget coins", "bitget", "GET", "/api/v2/spot/public/coins", "", "public"},
      {"bitget futures markets", "bitget", "GET", "/api/v2/mix/market/contracts?productType=USDT-FUTURES", "",
       "public"},
      {"bitget ticker", "bitget", "GET", "/api/v2/spot/market/tickers?symbol=BTCUSDT", "", "public"},
      {"bitget server time", "bitget", "GET", "/api/v2/public/time", "", "public"},
      {"bitget balance", "bitget", "GET", "/api/v2/spot/account/assets", "", "get_account"},
      {"bitget order", "bitget", "POST", "/api/v2/spot/trade/place-order",
       R"({"symbol":"BTCUSDT","orderType":"limit","price":"30000","force":"GTC","side":"buy","size":"0.01"})",
       "place_order"},
      {"bitget order changed", "bitget", "POST", "/api/v2/spot/trade/cancel-replace-order",
       R"({"orderId":"1","size":"0.02","orderType":"limit","price":"30000","symbol":"BTCUSDT"})", "place_order"},
      {"bitget cancel", "bitget", "POST", "/api/v2/spot/trade/cancel-order", R"({"symbol":"BTCUSDT","orderId":"1"})",
       "halt_pending"},
      {"bitget withdrawal", "bitget", "POST", "/api/v2/spot/wallet/withdrawal",
       R"({"coin":"USDT","address":"T9","chain":"TRC20","size":"5"})", "withdraw_funds"},
      {"bitget unified withdrawal", "bitget", "POST", "/api/v3/account/withdrawal", R"({"coin":"USDT"})",
       "withdraw_funds"},
      {"bitget transfer", "bitget", "POST", "/api/v2/spot/wallet/transfer", R"({"fromType":"spot"})",
       "withdraw_funds"},
      // Reads whose paths hold the words of moving funds stay reads.
      {"bitget deposit address", "bitget", "GET", "/api/v2/spot/wallet/deposit-address?coin=USDT", "", "get_account"},
      {"bitget withdrawal history", "bitget", "GET", "/api/v2/spot/wallet/withdrawal-records", "", "get_account"},
      {"bitget sub-account list", "bitget", "GET", "/api/v2/user/virtual-subaccount-apikey-list", "", "get_account"},
      {"bitget sub-account assets", "bitget", "POST", "/api/spot/v1/account/sub-account-spot-assets", "{}",
       "get_account"},
      // A POST under a read row's wildcard is still judged by its words.
      {"bitget POST transfer under a read prefix", "bitget", "POST", "/api/v2/spot/account/transfer", "{}",
       "withdraw_funds"},
      {"bitget POST under the read prefix, unknown", "bitget", "POST", "/api/v2/spot/account/upgrade", "{}",
       "deny_unknown"},
      {"bitget leverage is unknown", "bitget", "POST", "/api/v2/mix/account/set-leverage", "{}", "deny_unknown"},
      {"bitget sub-account made", "bitget", "POST", "/api/v2/user/create-virtual-subaccount", "{}",
       "withdraw_funds"},
      {"bitget batch of one", "bitget", "POST", "/api/v2/spot/trade/batch-orders",
       R"({"symbol":"BTCUSDT","orderList":[{"side":"buy","orderType":"limit","price":"1","size":"1"}]})",
       "place_order"},
      {"bitget batch that hides a key twice", "bitget", "POST", "/api/v2/spot/trade/batch-orders",
       R"({"symbol":"BTCUSDT","orderList":[{"side":"buy","size":"1","size":"900"}]})", "deny_unknown"},

      {"gate account kind", "gate", "GET", "/api/v4/account/detail", "", "get_account"},
      {"gate futures markets", "gate", "GET", "/api/v4/futures/usdt/contracts", "", "public"},
      {"gate options markets", "gate", "GET", "/api/v4/options/underlyings", "", "public"},
      {"gate order book", "gate", "GET", "/api/v4/spot/order_book?currency_pair=BTC_USDT&with_id=true", "", "public"},
      {"gate balance", "gate", "GET", "/api/v4/spot/accounts", "", "get_account"},
      {"gate order", "gate", "POST", "/api/v4/spot/orders",
       R"({"currency_pair":"BTC_USDT","type":"limit","account":"spot","side":"buy","amount":"0.01","price":"30000"})",
       "place_order"},
      {"gate order changed", "gate", "PATCH", "/api/v4/spot/orders/1?currency_pair=BTC_USDT",
       R"({"currency_pair":"BTC_USDT","amount":"0.02","price":"30000"})", "place_order"},
      {"gate orders in a batch", "gate", "POST", "/api/v4/spot/batch_orders",
       R"([{"currency_pair":"BTC_USDT","type":"limit","side":"buy","amount":"1","price":"1"}])", "place_order"},
      {"gate trigger order", "gate", "POST", "/api/v4/spot/price_orders",
       R"({"market":"BTC_USDT","trigger":{"price":"1","rule":">="},"put":{"type":"limit","side":"buy","price":"1","amount":"1"}})",
       "place_order"},
      {"gate cancel", "gate", "DELETE", "/api/v4/spot/orders/1?currency_pair=BTC_USDT", "", "halt_pending"},
      {"gate withdrawal", "gate", "POST", "/api/v4/withdrawals", R"({"currency":"USDT","amount":"5"})",
       "withdraw_funds"},
      {"gate transfer", "gate", "POST", "/api/v4/wallet/transfers", R"({"currency":"USDT"})", "withdraw_funds"},
      {"gate transfer to another user", "gate", "POST", "/api/v4/push", R"({"currency":"USDT"})", "withdraw_funds"},
      {"gate deposit address", "gate", "GET", "/api/v4/wallet/deposit_address?currency=USDT", "", "get_account"},
      {"gate withdrawal history", "gate", "GET", "/api/v4/wallet/withdrawals", "", "get_account"},
      {"gate sub-account keys", "gate", "GET", "/api/v4/sub_accounts/1/keys", "", "get_account"},
      {"gate sub-account key made", "gate", "POST", "/api/v4/sub_accounts/1/keys", "{}", "withdraw_funds"},
      {"gate small balances converted", "gate", "POST", "/api/v4/wallet/small_balance", "{}", "deny_unknown"},
      {"gate loan is unknown", "gate", "POST", "/api/v4/margin/uni/loans", "{}", "deny_unknown"},

      {"cryptocom networks", "cryptocom", "POST", "/exchange/v1/private/get-currency-networks",
       R"({"id":1,"method":"private/get-currency-networks","params":{},"api_key":"k","sig":"s","nonce":1})",
       "get_account"},
      {"cryptocom markets", "cryptocom", "GET", "/exchange/v1/public/get-instruments", "", "public"},
      {"cryptocom balance", "cryptocom", "POST", "/exchange/v1/private/user-balance",
       R"({"id":1,"method":"private/user-balance","params":{},"api_key":"k","sig":"s","nonce":1})", "get_account"},
      {"cryptocom order", "cryptocom", "POST", "/exchange/v1/private/create-order",
       R"({"id":1,"method":"private/create-order","params":{"instrument_name":"BTC_USDT","side":"BUY","quantity":"0.01","price":"30000","type":"LIMIT"},"api_key":"k","sig":"s","nonce":1})",
       "place_order"},
      {"cryptocom order changed", "cryptocom", "POST", "/exchange/v1/private/amend-order",
       R"({"id":1,"method":"private/amend-order","params":{"order_id":"1","new_quantity":"10","new_price":"30000"},"api_key":"k","sig":"s","nonce":1})",
       "place_order"},
      {"cryptocom withdrawal", "cryptocom", "POST", "/exchange/v1/private/create-withdrawal",
       R"({"id":1,"method":"private/create-withdrawal","params":{"currency":"USDT"},"api_key":"k","sig":"s","nonce":1})",
       "withdraw_funds"},
      {"cryptocom deposit address", "cryptocom", "POST", "/exchange/v1/private/get-deposit-address",
       R"({"id":1,"method":"private/get-deposit-address","params":{"currency":"USDT"},"api_key":"k","sig":"s","nonce":1})",
       "get_account"},
      {"cryptocom withdrawal history", "cryptocom", "POST", "/exchange/v1/private/get-withdrawal-history",
       R"({"id":1,"method":"private/get-withdrawal-history","params":{},"api_key":"k","sig":"s","nonce":1})",
       "get_account"},
      // The body's method says nothing: the path names the call.
      {"cryptocom read whose body names a withdrawal", "cryptocom", "POST", "/exchange/v1/private/get-trades",
       R"({"id":1,"method":"private/create-withdrawal","params":{},"api_key":"k","sig":"s","nonce":1})",
       "get_account"},
      {"cryptocom read whose body names a transfer", "cryptocom", "POST", "/exchange/v1/private/get-trades",
       R"({"id":1,"method":"private/get-trades","params":{"transfer_to":"x"},"api_key":"k","sig":"s","nonce":1})",
       "withdraw_funds"},
      {"cryptocom unknown call under private", "cryptocom", "POST", "/exchange/v1/private/change-account-leverage",
       R"({"id":1,"method":"private/change-account-leverage","params":{},"api_key":"k","sig":"s","nonce":1})",
       "deny_unknown"},
      {"cryptocom staking is unknown", "cryptocom", "POST", "/exchange/v1/private/staking/stake", "{}",
       "deny_unknown"},
      {"cryptocom older API balance", "cryptocom", "POST", "/v2/private/get-account-summary", "{}", "get_account"},
      {"cryptocom older API order", "cryptocom", "POST", "/v2/private/create-order",
       R"({"params":{"instrument_name":"BTC_USDT","side":"BUY","type":"LIMIT","quantity":"1","price":"1"}})",
       "place_order"},
      {"cryptocom sub-account transfer", "cryptocom", "POST", "/exchange/v1/private/create-subaccount-transfer",
       "{}", "withdraw_funds"},
  };
  for (const Case& c : cases) {
    // The label in what is printed on failure, and the loop goes on to the remaining rows.
    EXPECT_EQ(reading(c.id, c.method, c.path, c.body), c.expected) << c.what;
  }
}

// The order fields each place-order row finds, as the crypto policy reads
// them.
TEST(CcxtEndpointsTest, OrderFieldsAreFound) {
  // One place-order request together with the pair and the amount in cents that the classified
  // call must carry. The type is local to this test because its expectations differ from those of
  // Case.
  struct OrderCase {
    std::string_view what;
    std::string_view id;
    std::string_view method;
    std::string_view path;
    std::string_view body;
    // Empty when the request names no market, as in the Crypto.com change, which gives just an
    // order id.
    std::string_view pair;
    // No value means that the call must carry no amount at all, which is a different expectation
    // from an amount of zero.
    std::optional<std::int64_t> cents;
  };
  // Amounts are price times size in cents: 30000 x 0.01 is 300, so 30000 cents, and 100 x 2 is
  // 200, so 20000. The plan order must use executePrice, 200 x 3 giving 60000, and not the
  // triggerPrice of 1. A quoteSize of 50 is already money and gives 5000 without a price. The
  // market buy of size 300 has no price, and the futures size of 10 counts contracts, so both must
  // give no amount while the pair is still found.
  const OrderCase cases[] = {
      {"bitget spot", "bitget", "POST", "/api/v2/spot/trade/place-order",
       R"({"symbol":"BTCUSDT","orderType":"limit","price":"30000","side":"buy","size":"0.01"})", "BTCUSDT", 30000},
      {"bitget change", "bitget", "POST", "/api/v2/spot/trade/cancel-replace-order",
       R"({"orderId":"1","size":"10","orderType":"limit","price":"30000","symbol":"BTCUSDT"})", "BTCUSDT", 30000000},
      {"bitget unified change", "bitget", "POST", "/api/v3/trade/modify-order",
       R"({"orderId":"1","qty":"2","price":"100","symbol":"BTCUSDT"})", "BTCUSDT", 20000},
      {"bitget plan order", "bitget", "POST", "/api/v2/spot/trade/place-plan-order",
       R"({"symbol":"BTCUSDT","side":"buy","orderType":"limit","triggerPrice":"1","executePrice":"200","size":"3"})",
       "BTCUSDT", 60000},
      {"bitget margin order by quote", "bitget", "POST", "/api/v2/margin/crossed/place-order",
       R"({"symbol":"BTCUSDT","side":"buy","orderType":"market","quoteSize":"50"})", "BTCUSDT", 5000},
      {"bitget futures change", "bitget", "POST", "/api/v2/mix/order/modify-order",
       R"({"orderId":"1","symbol":"BTCUSDT","newSize":"2","newPrice":"10"})", "BTCUSDT", 2000},
      {"bitget market buy sized in the quote is not guessed", "bitget", "POST", "/api/v2/spot/trade/place-order",
       R"({"symbol":"BTCUSDT","orderType":"market","side":"buy","size":"300"})", "BTCUSDT", std::nullopt},
      {"gate change", "gate", "PATCH", "/api/v4/spot/orders/1",
       R"({"currency_pair":"BTC_USDT","amount":"10","price":"30000"})", "BTC_USDT", 30000000},
      {"gate trigger order", "gate", "POST", "/api/v4/spot/price_orders",
       R"({"market":"BTC_USDT","put":{"type":"limit","side":"buy","price":"100","amount":"2"}})", "BTC_USDT", 20000},
      {"gate futures contracts have no amount here", "gate", "POST", "/api/v4/futures/usdt/orders",
       R"({"contract":"BTC_USDT","size":10,"price":"30000"})", "BTC_USDT", std::nullopt},
      {"cryptocom change", "cryptocom", "POST", "/exchange/v1/private/amend-order",
       R"({"params":{"order_id":"1","new_quantity":"10","new_price":"30000"}})", "", 30000000},
      {"cryptocom older API order", "cryptocom", "POST", "/v2/private/create-order",
       R"({"params":{"instrument_name":"BTC_USDT","side":"BUY","type":"LIMIT","quantity":"1","price":"7"}})",
       "BTC_USDT", 700},
  };
  for (const OrderCase& c : cases) {
    const auto profile = lookup_profile(c.id);
    // Must stop the test, since the profile is dereferenced below.
    ASSERT_TRUE(profile);
    const auto body = parse_json(c.body);
    // A row whose body is not valid JSON is a mistake in the table, so the test ends here with its
    // label and does not go on to dereference a failed parse.
    ASSERT_TRUE(body) << c.what;
    const ClassifiedCall call = classify_exchange_call(*profile, c.method, c.path, *body);
    // The whole tool name is compared here, not just the verb as in reading, so the exchange's id
    // within it is checked too.
    EXPECT_EQ(call.tool_name, "mcp__" + std::string(c.id) + "__place_order") << c.what;
    EXPECT_EQ(json_str_ref(call.tool_input, "pair"), c.pair) << c.what;
    // Both sides are optional, so a row that expects no value passes only if no amount can be read
    // from the call, and an amount that appears unexpectedly fails.
    EXPECT_EQ(json_int64(call.tool_input.find("amount_cents")), c.cents) << c.what;
  }
}

// The older Crypto.com API that the client still names is signed as the
// current one: the method is the path after its prefix, and the body's own
// method, key and signature are replaced.
TEST(CcxtEndpointsTest, CryptocomOlderApiIsSignedWithItsPathsMethod) {
  SignInput in;
  in.method = "POST";
  in.path = "/v2/private/get-account-summary";
  // The body disagrees with the path and the key on purpose: it names a withdrawal and carries
  // another api_key, sig and nonce. Only its id of 7 and its params should find their way into the
  // signed text.
  in.body = R"({"id":7,"method":"private/create-withdrawal","params":{"currency":"USDT"},"api_key":"s","sig":"x","nonce":1})";
  // The key and its secret in one text, parted by a colon; the checks below expect the first part
  // as api_key and the second as the HMAC secret.
  in.key_text = "cdc-key:cdc-secret";
  in.content_type = "application/json";
  // A fixed clock makes the nonce, and with it the signature, the same on every run.
  in.now_ms = 1700000000000;
  const auto got = sign_exchange_request(*lookup_profile("cryptocom"), in);
  // The error text is read only when the assertion fails, so got.error() is not called on a
  // successful result.
  ASSERT_TRUE(got) << got.error();
  const auto body = parse_json(got->body);
  ASSERT_TRUE(body);
  // The method must come from the path after "/v2/", not from the body, which asked for
  // private/create-withdrawal.
  EXPECT_EQ(json_str_ref(*body, "method"), "private/get-account-summary");
  EXPECT_EQ(json_str_ref(*body, "api_key"), "cdc-key");
  // The expected signature is worked out here independently of the signer. The signed text joins,
  // with nothing between them, the method, the id 7, the key "cdc-key", the params as name and
  // value ("currencyUSDT") and the nonce 1700000000000. The body's own nonce of 1 must not appear
  // in it.
  const auto mac = hmac_bytes("sha256", as_bytes("cdc-secret"),
                              as_bytes("private/get-account-summary7cdc-keycurrencyUSDT1700000000000"));
  ASSERT_TRUE(mac);
  // The signature travels as lower-case hex, so a signer that wrote upper-case digits would fail
  // here even with the right bytes.
  EXPECT_EQ(json_str_ref(*body, "sig"), hex_lower(*mac));
  // A path under neither prefix is no route of the exchange.
  in.path = "/v3/private/get-account-summary";
  // The other inputs are those of the call accepted above, so the path alone can be the cause of
  // the refusal.
  EXPECT_FALSE(sign_exchange_request(*lookup_profile("cryptocom"), in));
}

}  // namespace
}  // namespace korva
