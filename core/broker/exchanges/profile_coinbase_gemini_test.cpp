// Every call the common client library can make to Coinbase and to Gemini
// (the API tables of ccxt 4.5), as the built-in profiles classify it: reads
// are reads wherever they lie and whatever words their paths hold, orders
// are orders with their fields found, calls that move funds out are
// withdrawals, and a call the profile does not know is unknown.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/broker/exchanges/exchange_call.hpp"
#include "core/broker/exchanges/profile_registry.hpp"
#include "core/foundation/json_read.hpp"

namespace korva {
namespace {

// Feeds tables of HTTP calls through classify_exchange_call and compares the tool name, and for
// orders the extracted fields, with what each row expects. Two tests pass long tables of Case rows
// to check, which looks only at the verb and the known flag. The two order tests call the
// classifier themselves and read its tool_input, because a right verb alone does not show that
// pair, type and amount were found. All of them start from lookup_profile, so a profile must be
// registered under the names used here. Nothing is sent: a call is just a method, a path and a
// body.
struct Case {
  std::string method;
  // Holds the query string too where a row has one, as in /v2/exchange-rates?currency=USD, and it
  // reaches the classifier uncut. The classifier therefore has to cope with the part after the
  // question mark by itself.
  std::string path;
  // Kept as text so that a row stays readable and can be printed as it stands when it fails. An
  // empty string and "{}" both reach the classifier as an object without keys.
  std::string body;  // JSON text; empty for none
  // The last part of the expected tool name only; check puts the server prefix in front. The value
  // deny_unknown has a second meaning there, since it also makes check expect known to be false.
  std::string verb;
};

// Runs each row through one profile. The ASSERT lines need a function returning void and leave
// only this function when they fail, so a missing profile or an unparsable body ends the table
// early. The EXPECT lines let the loop go on, so one run reports all rows that are classified
// wrongly.
void check(std::string_view id, const std::vector<Case>& cases) {
  const auto profile = lookup_profile(id);
  ASSERT_TRUE(profile);
  for (const Case& c : cases) {
    // Starts as an object, not as JSON null, so that a call without a body still hands the
    // classifier something it can search for keys.
    Json body = Json::object();
    if (!c.body.empty()) {
      auto parsed = parse_json(c.body);
      // A typing error in a row's JSON is reported with its text here, instead of showing up later
      // as a puzzling wrong verb.
      ASSERT_TRUE(parsed) << c.body;
      body = std::move(*parsed);
    }
    const ClassifiedCall call = classify_exchange_call(*profile, c.method, c.path, body);
    // With id "coinbase" and verb "place_order" the expected name is mcp__coinbase__place_order.
    // Comparing the whole name also proves that the prefix carries the profile's own id. Method,
    // path and body are printed because several rows share a path and differ only in the other
    // two.
    EXPECT_EQ(call.tool_name, "mcp__" + std::string(id) + "__" + c.verb) << c.method << " " << c.path << " " << c.body;
    // The flag must be false for deny_unknown and true for the other verbs. A path caught by a
    // broad row still counts as known: GET /api/v3/brokerage/new_thing/withdraw expects
    // withdraw_funds and therefore known true.
    EXPECT_EQ(call.known, c.verb != "deny_unknown") << c.method << " " << c.path;
  }
}

// Method and path decide together, so many paths come twice. GET /v2/accounts/acc-1/addresses is a
// read, while POST to the same path is withdraw_funds. GET /api/v3/brokerage/convert/trade/t-1
// reads a conversion and POST carries it out. The word withdrawals in a listed GET path does not
// turn the read into a money move, but withdraw under the unlisted new_thing does. A change to the
// profile's rows has to keep both outcomes.
TEST(CoinbaseProfileTest, EveryCallOfItsClient) {
  // One body serves both /orders/preview and /orders, which expect get_account and place_order.
  // The verb must thus come from the path, not from the order fields in the body. The two raw
  // strings are joined by the compiler into one JSON object.
  const std::string order =
      R"({"client_order_id":"ccxt-1","product_id":"BTC-USD","side":"BUY",)"
      R"("order_configuration":{"limit_limit_gtc":{"base_size":"0.01","limit_price":"30000","post_only":false}}})";
  // Each row gives method, path, body and verb in that order. All four are strings, so two swapped
  // values still compile and show up only as a failing row. Rows are classified one at a time,
  // each with its own body, so a new one can go under whichever heading fits.
  check("coinbase", {
      // Public reads.
      {"GET", "/v2/currencies", "", "get_market"},
      {"GET", "/v2/currencies/crypto", "", "get_market"},
      {"GET", "/v2/time", "", "get_market"},
      {"GET", "/v2/exchange-rates?currency=USD", "", "get_market"},
      {"GET", "/v2/prices/BTC-USD/buy", "", "get_market"},
      {"GET", "/v2/prices/BTC-USD/sell", "", "get_market"},
      {"GET", "/v2/prices/BTC-USD/spot", "", "get_market"},
      {"GET", "/api/v3/brokerage/time", "", "get_market"},
      {"GET", "/api/v3/brokerage/market/product_book?product_id=BTC-USD", "", "get_market"},
      {"GET", "/api/v3/brokerage/market/products?product_type=FUTURE", "", "get_market"},
      {"GET", "/api/v3/brokerage/market/products/BTC-USD", "", "get_market"},
      {"GET", "/api/v3/brokerage/market/products/BTC-USD/candles?granularity=ONE_MINUTE", "", "get_market"},
      {"GET", "/api/v3/brokerage/market/products/BTC-USD/ticker", "", "get_market"},
      // The account reads of the older API, its deposit addresses and
      // withdrawals included: reading them moves nothing.
      {"GET", "/v2/users/u-1", "", "get_account"},
      {"GET", "/v2/accounts?limit=250", "", "get_account"},
      {"GET", "/v2/accounts/acc-1", "", "get_account"},
      {"GET", "/v2/accounts/acc-1/addresses", "", "get_account"},
      {"GET", "/v2/accounts/acc-1/addresses/ad-1", "", "get_account"},
      {"GET", "/v2/accounts/acc-1/addresses/ad-1/transactions", "", "get_account"},
      {"GET", "/v2/accounts/acc-1/transactions?limit=100", "", "get_account"},
      {"GET", "/v2/accounts/acc-1/transactions/t-1", "", "get_account"},
      {"GET", "/v2/accounts/acc-1/buys", "", "get_account"},
      {"GET", "/v2/accounts/acc-1/buys/b-1", "", "get_account"},
      {"GET", "/v2/accounts/acc-1/sells", "", "get_account"},
      {"GET", "/v2/accounts/acc-1/sells/s-1", "", "get_account"},
      {"GET", "/v2/accounts/acc-1/deposits", "", "get_account"},
      {"GET", "/v2/accounts/acc-1/deposits/d-1", "", "get_account"},
      {"GET", "/v2/accounts/acc-1/withdrawals", "", "get_account"},
      {"GET", "/v2/accounts/acc-1/withdrawals/w-1", "", "get_account"},
      {"GET", "/v2/payment-methods", "", "get_account"},
      {"GET", "/v2/payment-methods/pm-1", "", "get_account"},
      {"GET", "/v2/user", "", "get_account"},
      {"GET", "/v2/user/auth", "", "get_account"},
      {"GET", "/v2/subscriptions/coinbase-one", "", "get_account"},
      // The Advanced Trade reads.
      {"GET", "/api/v3/brokerage/accounts?limit=250", "", "get_account"},
      {"GET", "/api/v3/brokerage/accounts/acc-1", "", "get_account"},
      {"GET", "/api/v3/brokerage/orders/historical/batch?order_status=OPEN&product_ids=BTC-USD", "", "get_account"},
      {"GET", "/api/v3/brokerage/orders/historical/fills?product_ids=BTC-USD", "", "get_account"},
      {"GET", "/api/v3/brokerage/orders/historical/o-1", "", "get_account"},
      {"GET", "/api/v3/brokerage/products", "", "get_account"},
      {"GET", "/api/v3/brokerage/products/BTC-USD", "", "get_account"},
      {"GET", "/api/v3/brokerage/products/BTC-USD/candles", "", "get_account"},
      {"GET", "/api/v3/brokerage/products/BTC-USD/ticker", "", "get_account"},
      {"GET", "/api/v3/brokerage/best_bid_ask?product_ids=BTC-USD", "", "get_account"},
      {"GET", "/api/v3/brokerage/product_book?product_id=BTC-USD", "", "get_account"},
      {"GET", "/api/v3/brokerage/transaction_summary", "", "get_account"},
      {"GET", "/api/v3/brokerage/portfolios", "", "get_account"},
      {"GET", "/api/v3/brokerage/portfolios/p-1", "", "get_account"},
      {"GET", "/api/v3/brokerage/convert/trade/t-1", "", "get_account"},
      {"GET", "/api/v3/brokerage/cfm/balance_summary", "", "get_account"},
      {"GET", "/api/v3/brokerage/cfm/positions", "", "get_account"},
      {"GET", "/api/v3/brokerage/cfm/positions/BIT-28JUN24-CDE", "", "get_account"},
      {"GET", "/api/v3/brokerage/cfm/sweeps", "", "get_account"},
      {"GET", "/api/v3/brokerage/cfm/intraday/current_margin_window", "", "get_account"},
      {"GET", "/api/v3/brokerage/cfm/intraday/margin_setting", "", "get_account"},
      {"GET", "/api/v3/brokerage/payment_methods", "", "get_account"},
      {"GET", "/api/v3/brokerage/payment_methods/pm-1", "", "get_account"},
      {"GET", "/api/v3/brokerage/key_permissions", "", "get_account"},
      {"POST", "/api/v3/brokerage/orders/preview", order, "get_account"},
      {"POST", "/api/v3/brokerage/orders/edit_preview", R"({"order_id":"o-1","price":"30100","size":"0.01"})",
       "get_account"},
      // Orders and cancels.
      {"POST", "/api/v3/brokerage/orders", order, "place_order"},
      {"POST", "/api/v3/brokerage/orders/edit", R"({"order_id":"o-1","price":"30100","size":"0.01"})",
       "place_order"},
      {"POST", "/api/v3/brokerage/orders/close_position", R"({"client_order_id":"c","product_id":"BIT","size":"1"})",
       "place_order"},
      {"POST", "/api/v3/brokerage/orders/batch_cancel", R"({"order_ids":["o-1"]})", "halt_pending"},
      // Everything that moves funds, or may: sending, buying and selling
      // with a payment method, deposits, moving funds between portfolios,
      // converting, sweeping futures funds.
      {"POST", "/v2/accounts/acc-1/transactions",
       R"({"type":"send","to":"bc1q","amount":"1","currency":"BTC","account_id":"acc-1"})", "withdraw_funds"},
      {"POST", "/v2/accounts/acc-1/transactions/t-1/complete", "", "withdraw_funds"},
      {"POST", "/v2/accounts/acc-1/transactions/t-1/resend", "", "withdraw_funds"},
      {"POST", "/v2/accounts/acc-1/addresses", "", "withdraw_funds"},
      {"POST", "/v2/accounts/acc-1/buys", R"({"amount":"1","currency":"BTC"})", "withdraw_funds"},
      {"POST", "/v2/accounts/acc-1/buys/b-1/commit", "", "withdraw_funds"},
      {"POST", "/v2/accounts/acc-1/sells", R"({"amount":"1","currency":"BTC"})", "withdraw_funds"},
      {"POST", "/v2/accounts/acc-1/sells/s-1/commit", "", "withdraw_funds"},
      {"POST", "/v2/accounts/acc-1/deposits", R"({"amount":"1","currency":"USD"})", "withdraw_funds"},
      {"POST", "/v2/accounts/acc-1/deposits/d-1/commit", "", "withdraw_funds"},
      {"POST", "/v2/accounts/acc-1/withdrawals", R"({"amount":"1","currency":"USD"})", "withdraw_funds"},
      {"POST", "/v2/accounts/acc-1/withdrawals/w-1/commit", "", "withdraw_funds"},
      {"POST", "/v2/accounts", R"({"name":"x"})", "withdraw_funds"},
      {"POST", "/v2/accounts/acc-1/primary", "", "withdraw_funds"},
      {"PUT", "/v2/accounts/acc-1", R"({"name":"x"})", "withdraw_funds"},
      {"PUT", "/v2/user", R"({"name":"x"})", "withdraw_funds"},
      {"DELETE", "/v2/accounts/acc-1", "", "withdraw_funds"},
      {"DELETE", "/v2/accounts/acc-1/transactions/t-1", "", "withdraw_funds"},
      {"POST", "/api/v3/brokerage/portfolios/move_funds",
       R"({"funds":{"value":"5","currency":"USD"},"source_portfolio_uuid":"a","target_portfolio_uuid":"b"})",
       "withdraw_funds"},
      {"POST", "/api/v3/brokerage/convert/quote", R"({"from_account":"USD","to_account":"USDC","amount":"5"})",
       "withdraw_funds"},
      {"POST", "/api/v3/brokerage/convert/trade/t-1", R"({"from_account":"USD","to_account":"USDC"})",
       "withdraw_funds"},
      {"POST", "/api/v3/brokerage/cfm/sweeps/schedule", R"({"usd_amount":"5"})", "withdraw_funds"},
      // A read the profile lists only under a broad row is still looked at
      // for money words.
      {"GET", "/api/v3/brokerage/new_thing/withdraw", "", "withdraw_funds"},
      // Calls that neither read, nor trade, nor move funds: unknown.
      {"POST", "/api/v3/brokerage/portfolios", R"({"name":"p"})", "deny_unknown"},
      {"PUT", "/api/v3/brokerage/portfolios/p-1", R"({"name":"p"})", "deny_unknown"},
      {"DELETE", "/api/v3/brokerage/portfolios/p-1", "", "deny_unknown"},
      {"DELETE", "/api/v3/brokerage/cfm/sweeps", "", "deny_unknown"},
      {"POST", "/api/v3/brokerage/cfm/intraday/margin_setting", R"({"setting":"x"})", "deny_unknown"},
      {"POST", "/api/v3/brokerage/accounts", "{}", "deny_unknown"},
  });
}

// Coinbase's order configurations: the size, price and quote of each, and
// its type.
TEST(CoinbaseProfileTest, OrderConfigurations) {
  // Looks at what the table test above leaves out: the contents of tool_input. The verb is the
  // same for all the configurations here, and only the place of the size and price in the body
  // changes.
  const auto profile = lookup_profile("coinbase");
  ASSERT_TRUE(profile);
  struct Order {
    // The value of the order_configuration key alone; the loop wraps the rest of the order around
    // it.
    std::string configuration;
    // The expected type is reduced to limit or market. Stop-limit and trigger-bracket
    // configurations count as limit, and so does scaled_limit_gtc, whose amount cannot be read.
    std::string order_type;
    // Text rather than a number, so that the same field can hold an amount such as 30000 or the
    // word null for an amount that is not known.
    std::string amount_cents;
  };
  // Amounts are size times limit price in cents: 0.01 x 30000 is 300 dollars, so 30000, and 0.02 x
  // 30000 gives 60000. A quote_size of 300 is already money and gives 30000 without a price. The
  // stop row with size 10 expects 30000000; using its stop_price of 29000 would give 29000000, so
  // the row shows that limit_price is the one that counts. The scaled row must yield null, not
  // 30000000, because its size and price lie inside a list under an unnamed configuration.
  const std::vector<Order> orders = {
      {R"({"limit_limit_gtc":{"base_size":"0.01","limit_price":"30000","post_only":false}})", "limit", "30000"},
      {R"({"limit_limit_gtd":{"base_size":"0.01","limit_price":"30000","end_time":"x"}})", "limit", "30000"},
      {R"({"limit_limit_fok":{"base_size":"0.02","limit_price":"30000"}})", "limit", "60000"},
      {R"({"sor_limit_ioc":{"base_size":"0.01","limit_price":"30000"}})", "limit", "30000"},
      {R"({"stop_limit_stop_limit_gtc":{"base_size":"0.01","limit_price":"30000","stop_price":"29000"}})", "limit",
       "30000"},
      {R"({"stop_limit_stop_limit_gtd":{"base_size":"10","limit_price":"30000","stop_price":"29000"}})", "limit",
       "30000000"},
      {R"({"trigger_bracket_gtc":{"base_size":"0.01","limit_price":"30000","stop_trigger_price":"1"}})", "limit",
       "30000"},
      {R"({"market_market_ioc":{"quote_size":"300"}})", "market", "30000"},
      {R"({"market_market_fok":{"quote_size":"300"}})", "market", "30000"},
      // A market sell gives only its size: its amount is unknown.
      {R"({"market_market_ioc":{"base_size":"0.01"}})", "market", "null"},
      // A configuration the profile does not name has no amount to read.
      {R"({"scaled_limit_gtc":{"orders":[{"base_size":"10","limit_price":"30000"}]}})", "limit", "null"},
  };
  for (const Order& o : orders) {
    // The text before the configuration leaves the outer object open on purpose; the brace added
    // after it closes that object.
    auto body = parse_json(R"({"client_order_id":"c","product_id":"BTC-USD","side":"BUY","order_configuration":)" +
                           o.configuration + "}");
    ASSERT_TRUE(body);
    const ClassifiedCall call = classify_exchange_call(*profile, "POST", "/api/v3/brokerage/orders", *body);
    // Stops the test on a wrong verb, since the checks below read fields that belong to an order's
    // input and would tell nothing useful about another tool's.
    ASSERT_EQ(call.tool_name, "mcp__coinbase__place_order") << o.configuration;
    // The product_id of the body appears under the common key pair with its spelling kept, dash
    // and capitals included.
    EXPECT_EQ(json_str_ref(call.tool_input, "pair"), "BTC-USD");
    // The body says BUY and the input must say buy, so the side is put into lower case on the way.
    EXPECT_EQ(json_str_ref(call.tool_input, "side"), "buy");
    EXPECT_EQ(json_str_ref(call.tool_input, "order_type"), o.order_type) << o.configuration;
    // Compares the compact JSON text, which covers both outcomes in one line. An unknown amount is
    // expected as a null stored under the key, so whoever reads the input can tell it from zero.
    EXPECT_EQ(json_compact(*call.tool_input.find("amount_cents")), o.amount_cents) << o.configuration;
  }
  // An edit is judged as a limit order of its new size at its new price.
  auto edit = parse_json(R"({"order_id":"o-1","price":"30000","size":"10"})");
  // The edit body has price and size at its top level and no order_configuration, product or side,
  // so its amount must come from other fields than a new order's. Here 10 x 30000 is 300000
  // dollars, which is 30000000 cents.
  const ClassifiedCall edited = classify_exchange_call(*profile, "POST", "/api/v3/brokerage/orders/edit", *edit);
  EXPECT_EQ(json_compact(*edited.tool_input.find("amount_cents")), "30000000");
}

// Gemini reads much of its private data by POST, so the method says little here and the path has
// to decide. /v1/withdraw/btc/feeEstimate stays a read although its body holds an address and an
// amount, while /v1/withdraw/btc with the same kind of body is withdraw_funds. A rule matching the
// shorter path must therefore not catch the longer one.
TEST(GeminiProfileTest, EveryCallOfItsClient) {
  // Carries request and nonce beside the order fields, as the client puts them into the payload
  // itself, so these extra keys must not disturb the result. The body is used for
  // /v1/margin/order/preview as a read and for /v1/order/new as an order.
  const std::string order = R"({"client_order_id":"1700000000000","symbol":"btcusd","amount":"0.01",)"
                            R"("price":"30000","side":"buy","type":"exchange limit","request":"/v1/order/new",)"
                            R"("nonce":"1"})";
  // The body can change a verb but does not make an order by itself. On /v1/transfers a top-level
  // limit_transfers leaves a read, while an added withdraw_to, or the same key nested under
  // filter, gives withdraw_funds. /v1/wrap/gusdusd and /v1/instant/execute carry a side and a size
  // and still expect deny_unknown. /v1/clearing/new looks like a full order, yet it expects
  // withdraw_funds, as it deals with another party.
  check("gemini", {
      // Public reads.
      {"GET", "/v1/symbols", "", "get_market"},
      {"GET", "/v1/symbols/details/btcusd", "", "get_market"},
      {"GET", "/v1/network/btc", "", "get_market"},
      {"GET", "/v1/staking/rates", "", "get_market"},
      {"GET", "/v1/pubticker/btcusd", "", "get_market"},
      {"GET", "/v1/feepromos", "", "get_market"},
      {"GET", "/v2/ticker/btcusd", "", "get_market"},
      {"GET", "/v2/candles/btcusd/1m", "", "get_market"},
      {"GET", "/v1/trades/btcusd?limit_trades=10", "", "get_market"},
      {"GET", "/v1/auction/btcusd", "", "get_market"},
      {"GET", "/v1/auction/btcusd/history", "", "get_market"},
      {"GET", "/v1/pricefeed", "", "get_market"},
      {"GET", "/v1/fundingamount/btcgusdperp", "", "get_market"},
      {"GET", "/v1/fundingamountreport/records.xlsx?symbol=btcgusdperp", "", "get_market"},
      {"GET", "/v1/book/btcusd", "", "get_market"},
      {"GET", "/v1/earn/rates", "", "get_market"},
      {"GET", "/v2/derivatives/candles/btcgusdperp/1m", "", "get_market"},
      {"GET", "/v2/fxrate/gbpusd/1700000000000", "", "get_market"},
      {"GET", "/v1/riskstats/btcgusdperp", "", "get_market"},
      {"GET", "/v1/prediction-markets/events", "", "get_market"},
      {"GET", "/v1/prediction-markets/events/E1", "", "get_market"},
      {"GET", "/v1/prediction-markets/events/E1/strike", "", "get_market"},
      {"GET", "/v1/prediction-markets/events/newly-listed", "", "get_market"},
      {"GET", "/v1/prediction-markets/events/recently-settled", "", "get_market"},
      {"GET", "/v1/prediction-markets/events/upcoming", "", "get_market"},
      {"GET", "/v1/prediction-markets/categories", "", "get_market"},
      {"GET", "/v1/prediction-markets/volume/2026-01-01", "", "get_market"},
      {"GET", "/v1/prediction-markets/volume/2026-01-01/hourly", "", "get_market"},
      {"GET", "/v1/prediction-markets/terms", "", "get_market"},
      {"GET", "/v1/prediction-markets/maker-rebate/rates", "", "get_market"},
      {"GET", "/v1/prediction-markets/liquidity-rewards/config", "", "get_market"},
      {"GET", "/v1/prediction-markets/liquidity-rewards/events", "", "get_market"},
      // Private reads, by GET and by POST; the transfer list, the deposit
      // addresses and the fee estimates of a withdrawal read and move
      // nothing, and a read's parameters are no money move either.
      {"GET", "/v1/perpetuals/fundingpaymentreport/records.xlsx", "", "get_account"},
      {"GET", "/v1/prediction-markets/terms/status", "", "get_account"},
      {"GET", "/v1/prediction-markets/maker-rebate/summary/total", "", "get_account"},
      {"GET", "/v1/prediction-markets/liquidity-rewards/summary/daily", "", "get_account"},
      {"GET", "/v1/prediction-markets/liquidity-rewards/summary/total", "", "get_account"},
      {"GET", "/v2/network/btc", "", "get_account"},
      {"GET", "/v2/networks/bitcoin/assets", "", "get_account"},
      {"POST", "/v1/balances", "{}", "get_account"},
      {"POST", "/v1/balances/staking", "{}", "get_account"},
      {"POST", "/v1/balances/earn", "{}", "get_account"},
      {"POST", "/v1/notionalbalances/usd", "{}", "get_account"},
      {"POST", "/v1/orders", "{}", "get_account"},
      {"POST", "/v1/order/status", R"({"order_id":"1"})", "get_account"},
      {"POST", "/v1/mytrades", R"({"symbol":"btcusd"})", "get_account"},
      {"POST", "/v1/notionalvolume", "{}", "get_account"},
      {"POST", "/v1/tradevolume", "{}", "get_account"},
      {"POST", "/v1/transfers", R"({"limit_transfers":10,"timestamp":1700000000000})", "get_account"},
      {"POST", "/v2/transfers", R"({"limit_transfers":10})", "get_account"},
      // The row takes its own parameter's key, never another one.
      {"POST", "/v1/transfers", R"({"limit_transfers":10,"withdraw_to":"bc1q"})", "withdraw_funds"},
      {"POST", "/v1/transfers", R"({"filter":{"limit_transfers":10}})", "withdraw_funds"},
      {"POST", "/v1/transactions", "{}", "get_account"},
      {"POST", "/v1/addresses/bitcoin", R"({"network":"bitcoin"})", "get_account"},
      {"POST", "/v1/approvedAddresses/account/bitcoin", "{}", "get_account"},
      {"POST", "/v1/withdraw/btc/feeEstimate", R"({"address":"bc1q","amount":"1"})", "get_account"},
      {"POST", "/v2/withdraw/bitcoin/btc/feeEstimate", R"({"address":"bc1q","amount":"1"})", "get_account"},
      {"POST", "/v1/payments/methods", "{}", "get_account"},
      {"POST", "/v1/staking/rewards", "{}", "get_account"},
      {"POST", "/v1/staking/history", "{}", "get_account"},
      {"POST", "/v1/earn/interest", "{}", "get_account"},
      {"POST", "/v1/earn/history", "{}", "get_account"},
      {"POST", "/v1/account", "{}", "get_account"},
      {"POST", "/v1/account/list", "{}", "get_account"},
      {"POST", "/v1/roles", "{}", "get_account"},
      {"POST", "/v1/heartbeat", "{}", "get_account"},
      {"POST", "/v1/custodyaccountfees", "{}", "get_account"},
      {"POST", "/v1/margin", "{}", "get_account"},
      {"POST", "/v1/margin/account", "{}", "get_account"},
      {"POST", "/v1/margin/rates", "{}", "get_account"},
      {"POST", "/v1/margin/order/preview", order, "get_account"},
      {"POST", "/v1/instant/quote", "{}", "get_account"},
      {"POST", "/v1/positions", "{}", "get_account"},
      {"POST", "/v1/perpetuals/fundingPayment", "{}", "get_account"},
      {"POST", "/v1/perpetuals/fundingpaymentreport/records.json", "{}", "get_account"},
      {"POST", "/v1/clearing/status", "{}", "get_account"},
      {"POST", "/v1/clearing/list", "{}", "get_account"},
      {"POST", "/v1/clearing/broker/list", "{}", "get_account"},
      {"POST", "/v1/clearing/trades", "{}", "get_account"},
      {"POST", "/v1/prediction-markets/orders/active", "{}", "get_account"},
      {"POST", "/v1/prediction-markets/orders/history", "{}", "get_account"},
      {"POST", "/v1/prediction-markets/positions", "{}", "get_account"},
      {"POST", "/v1/prediction-markets/positions/settled", "{}", "get_account"},
      {"POST", "/v1/prediction-markets/metrics/volume", "{}", "get_account"},
      {"POST", "/v1/prediction-markets/maker-rebate/payouts", "{}", "get_account"},
      // Orders and cancels.
      {"POST", "/v1/order/new", order, "place_order"},
      {"POST", "/v1/order/cancel", R"({"order_id":"1"})", "halt_pending"},
      {"POST", "/v1/order/cancel/all", "{}", "halt_pending"},
      {"POST", "/v1/order/cancel/session", "{}", "halt_pending"},
      {"POST", "/v1/clearing/cancel", R"({"clearing_id":"1"})", "halt_pending"},
      {"POST", "/v1/prediction-markets/order/cancel", R"({"orderId":"1"})", "halt_pending"},
      {"POST", "/v1/prediction-markets/order/batch/cancel", R"({"orderIds":["1"]})", "halt_pending"},
      // Funds out, or to another party, or new places to send them.
      {"POST", "/v1/withdraw/btc", R"({"currency":"btc","amount":1,"address":"bc1q"})", "withdraw_funds"},
      {"POST", "/v2/withdraw/bitcoin/btc", R"({"amount":1,"address":"bc1q"})", "withdraw_funds"},
      {"POST", "/v1/payments/sen/withdraw", R"({"amount":"1"})", "withdraw_funds"},
      {"POST", "/v1/payments/addbank", "{}", "withdraw_funds"},
      {"POST", "/v1/payments/addbank/cad", "{}", "withdraw_funds"},
      {"POST", "/v1/account/transfer/btc", R"({"sourceAccount":"a","targetAccount":"b","amount":"1"})",
       "withdraw_funds"},
      {"POST", "/v1/staking/stake", R"({"providerId":"p","currency":"ETH","amount":"1"})", "withdraw_funds"},
      {"POST", "/v1/staking/unstake", R"({"providerId":"p","currency":"ETH","amount":"1"})", "withdraw_funds"},
      {"POST", "/v1/clearing/new", R"({"symbol":"btcusd","amount":"1","price":"1","side":"sell"})",
       "withdraw_funds"},
      {"POST", "/v1/clearing/confirm", R"({"clearing_id":"1"})", "withdraw_funds"},
      {"POST", "/v1/clearing/broker/new", "{}", "withdraw_funds"},
      {"POST", "/v1/deposit/bitcoin/newAddress", "{}", "withdraw_funds"},
      {"POST", "/v1/approvedAddresses/bitcoin/request", R"({"address":"bc1q"})", "withdraw_funds"},
      {"POST", "/v1/approvedAddresses/bitcoin/remove", R"({"address":"bc1q"})", "withdraw_funds"},
      {"POST", "/v1/account/create", R"({"name":"x"})", "withdraw_funds"},
      // Calls the profile does not know.
      {"POST", "/v1/wrap/gusdusd", R"({"amount":"1","side":"buy"})", "deny_unknown"},
      {"POST", "/v1/instant/execute", R"({"symbol":"btcusd","side":"buy","quantity":"1"})", "deny_unknown"},
      {"POST", "/v1/account/rename", R"({"newName":"x"})", "deny_unknown"},
      {"POST", "/v1/oauth/revokeByToken", "{}", "deny_unknown"},
      {"POST", "/v1/prediction-markets/order", R"({"symbol":"x","quantity":"1"})", "deny_unknown"},
      {"POST", "/v1/prediction-markets/order/batch", R"({"orders":[]})", "deny_unknown"},
      {"POST", "/v1/prediction-markets/terms/accept", "{}", "deny_unknown"},
      {"GET", "/", "", "deny_unknown"},
  });
}

// Gemini's counterpart of the configuration test. Size and price lie directly in the body as
// amount and price, so one path and one layout cover both rows.
TEST(GeminiProfileTest, OrdersAndTheirAmounts) {
  const auto profile = lookup_profile("gemini");
  ASSERT_TRUE(profile);
  struct Order {
    std::string body;
    // Expected exactly as the body's type gives it, such as "exchange stop limit". It is not
    // reduced to limit as the Coinbase types are, so code that compares order types has to allow
    // for both forms.
    std::string order_type;
    std::string amount_cents;
  };
  // The first row is 0.01 x 30000, or 30000 cents. The second is 10 x 30000, or 30000000 cents;
  // its stop_price of 29000 would lead to 29000000, so the limit price must be the one used. It is
  // also a sell, which shows that the amount is worked out alike for both sides and carries no
  // sign.
  const std::vector<Order> orders = {
      {R"({"symbol":"btcusd","amount":"0.01","price":"30000","side":"buy","type":"exchange limit"})",
       "exchange limit", "30000"},
      {R"({"symbol":"btcusd","amount":"10","price":"30000","side":"sell","type":"exchange stop limit",)"
       R"("stop_price":"29000"})",
       "exchange stop limit", "30000000"},
  };
  for (const Order& o : orders) {
    auto body = parse_json(o.body);
    ASSERT_TRUE(body);
    const ClassifiedCall call = classify_exchange_call(*profile, "POST", "/v1/order/new", *body);
    // Ends the test at the first body not taken for an order and prints it, before the order
    // fields are read.
    ASSERT_EQ(call.tool_name, "mcp__gemini__place_order") << o.body;
    // Both rows use the same symbol, so the value is written here and not in the table. A row with
    // another symbol would need its own field in Order.
    EXPECT_EQ(json_str_ref(call.tool_input, "pair"), "btcusd");
    EXPECT_EQ(json_str_ref(call.tool_input, "order_type"), o.order_type);
    EXPECT_EQ(json_compact(*call.tool_input.find("amount_cents")), o.amount_cents) << o.body;
  }
}

}  // namespace
}  // namespace korva
