// ccxt's Bitfinex and Bitstamp clients through the real korvad, set up as
// the README says, against fakes that answer as the exchanges do and check
// each request's signing as the exchange would: the real key where the
// exchange reads it, and the signature made with the real secret.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "testing/broker_clients_fixture.hpp"

namespace korva {
namespace {

using namespace korva::broker_clients_test;

#ifdef KORVA_SDK_DIR

// Hashes with the named algorithm and writes the MAC as hex text, so that it can be compared
// directly with a signature header. When hmac_bytes yields nothing the result is an empty string.
std::string hmac_hex(std::string_view hash, std::string_view secret, std::string_view message) {
  const auto mac = hmac_bytes(hash, as_bytes(secret), as_bytes(message));
  return mac ? hex_lower(*mac) : std::string();
}

// Without a '?' find gives npos, and substr(0, npos) is the whole target, so a target that has no
// query comes back unchanged.
std::string path_of(const std::string& target) { return target.substr(0, target.find('?')); }

// Returns what follows the '?', without the mark itself. The npos test is needed: npos + 1 wraps
// round to 0, and substr(0) would return the whole target as if it were the query.
std::string query_of(const std::string& target) {
  const std::size_t q = target.find('?');
  return q == std::string::npos ? std::string() : target.substr(q + 1);
}

// Bitfinex reads the key from bfx-apikey and signs "/api", the path, the
// nonce and the body with HMAC-SHA384 of the secret.
bool bitfinex_signed(const RecordedRequest& r) {
  const auto key = r.header("bfx-apikey");
  const auto nonce = r.header("bfx-nonce");
  const auto signature = r.header("bfx-signature");
  // An absent header compares unequal to the literal, so this refuses a missing key as well as a
  // wrong one. Nonce and signature must be known to be present here because the lines below
  // dereference them.
  if (key != "bfx-key" || !nonce || nonce->empty() || !signature) return false;
  // all_of is true for an empty range, which is why the empty nonce was turned away first.
  if (!std::all_of(nonce->begin(), nonce->end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  // For the wallets call the signed text is "/api/v2/auth/r/wallets", then the nonce digits, then
  // the raw body, with nothing between them. Only the path goes in, so a query string would not be
  // part of the signature.
  return *signature == hmac_hex("sha384", "bfx-secret", "/api" + path_of(r.target) + *nonce + r.body);
}

// Bitstamp reads the key from X-Auth after its own word and signs that, the
// method, host, path, query, content type (none without a body), nonce,
// timestamp, version and body with HMAC-SHA256 of the secret.
bool bitstamp_signed(const RecordedRequest& r) {
  const auto auth = r.header("x-auth");
  const auto nonce = r.header("x-auth-nonce");
  const auto ts = r.header("x-auth-timestamp");
  const auto signature = r.header("x-auth-signature");
  // Missing headers fail here too, since an empty optional differs from each literal. The nonce is
  // checked for its length of 36 characters, not for its form, and the pointers used below are
  // known to be set once this passes.
  if (auth != "BITSTAMP bs-key" || r.header("x-auth-version") != "v2" || !nonce || nonce->size() != 36 || !ts ||
      !signature) {
    return false;
  }
  const std::string type = r.header("content-type").value_or("");
  // Body and content type must come together or not at all. A body of "amount=0.01&price=30000"
  // without a content type is refused, and so is a content type on an empty body.
  if (r.body.empty() != type.empty()) return false;
  // The parts are joined without separators, and the query goes in without its '?'. For the buy
  // order this gives "BITSTAMP bs-keyPOST", the host, "/api/v2/buy/btcusd/", an empty query, the
  // content type, nonce, timestamp, "v2" and the form body.
  const std::string message = *auth + r.method + r.header("host").value_or("") + path_of(r.target) +
                              query_of(r.target) + type + *nonce + *ts + "v2" + r.body;
  return *signature == hmac_hex("sha256", "bs-secret", message);
}

// One Bitfinex order as its order arrays write it: id, group, client id,
// symbol, times, amounts, type, ..., status, ..., price.
constexpr std::string_view kBitfinexOrder =
    R"([1747566428,null,0,"tBTCUST",1765950000000,1765950000000,0.01,0.01,"EXCHANGE LIMIT",null,null,null,0,)"
    R"("ACTIVE",null,null,30000,0,0,0,null,null,null,0,0,null,null,null,"API>BFX",null,null,{}])";

// Answers in a fixed order: public GETs first, then the signature check, then the signed paths.
// Faults go into unsigned_calls under the mutex, because the caller shares that list with the
// other exchange's responder and reads it at the end of the test.
ScriptedReply bitfinex_reply(const RecordedRequest& r, std::mutex& mutex, std::vector<std::string>& unsigned_calls) {
  if (r.method == "GET") {
    // A public call that carries credentials is noted but still answered, so the client carries on
    // and the fault shows up when the test checks the list.
    if (has_header(r, "bfx-apikey") || has_header(r, "bfx-signature")) {
      const std::lock_guard lock(mutex);
      unsigned_calls.push_back("signed public " + r.target);
    }
    // Matched by prefix, because the client may ask for further configuration lists in the same
    // target.
    if (r.target.starts_with("/v2/conf/pub:info:pair")) {
      return {200, {}, R"([[["BTCUST",[null,null,null,"0.00006","2000.0",null,null,null,null,null,null,null]]],[],[],[]])"};
    }
    if (r.target.starts_with("/v2/conf/pub:list:currency")) {
      // The second list renames UST to USDt. That is how the client comes to list the market as
      // BTC/USDT while its requests go on naming tBTCUST.
      return {200, {}, R"([["BTC","UST"],[["UST","USDt"]],[["BTC","Bitcoin"],["UST","Tether USDt"]],[],[],[],)"
                       R"([["BTC",["https://blockchain.info","",""]]],[["BTC",[0,0.0004]]],)"
                       R"([["BITCOIN",["BTC"]]],[["BITCOIN",1,1]],[]])"};
    }
    if (r.target.starts_with("/v2/ticker/tBTCUST")) {
      return {200, {}, "[30000,1,30001,1,10,0.001,30000.5,100,30500,29500]"};
    }
    // Each row is an order id, a price and an amount, and the sign of the amount gives the side:
    // 0.5 is a bid and -0.5 an ask.
    if (r.target.starts_with("/v2/book/tBTCUST/")) return {200, {}, "[[1,30000,0.5],[2,30001,-0.5]]"};
    // A public path that is not scripted gets an error instead of an empty success, so the step
    // that needed it fails visibly.
    return {500, {}, R"(["error",10020,"request: invalid"])"};
  }
  // Checked before the signed paths are looked at, so a badly signed call cannot get a successful
  // answer from the branches below.
  if (!bitfinex_signed(r)) {
    const std::lock_guard lock(mutex);
    unsigned_calls.push_back(r.target);
    return {500, {}, R"(["error",10100,"apikey: invalid"])"};
  }
  if (r.target == "/v2/auth/r/wallets") {
    return {200, {}, R"([["exchange","BTC",0.5,0,0.5,null,null],["exchange","UST",1000,0,1000,null,null]])"};
  }
  // The submit answer wraps the order in a list of its own, while the cancel answer below holds
  // the order array bare. Both carry id 1747566428, which the test reads back from the two steps.
  if (r.target == "/v2/auth/w/order/submit") {
    return {200, {}, R"([1765950000000,"on-req",null,null,[)" + std::string(kBitfinexOrder) +
                         R"(],null,"SUCCESS","Submitting 1 orders."])"};
  }
  if (r.target == "/v2/auth/w/order/cancel") {
    return {200, {}, R"([1765950000000,"oc-req",null,null,)" + std::string(kBitfinexOrder) +
                         R"(,null,"SUCCESS","Submitted for cancellation."])"};
  }
  // This read sits under the /w/ paths, so it needs its own branch; the /r/ prefix further down
  // would not match it. The address is the fifth element of the inner array.
  if (r.target == "/v2/auth/w/deposit/address") {
    return {200, {}, R"([1765950000000,"acc_dep",null,null,[null,"BITCOIN","BTC",null,"bc1qdepositxxxxxxxxxxxxxxxxxxxxxx",null],)"
                     R"(null,"SUCCESS","success"])"};
  }
  // Other signed reads get an empty list, which is enough for calls whose result is not inspected.
  // Unscripted /w/ paths fall through to the error.
  if (r.target.starts_with("/v2/auth/r/")) return {200, {}, "[]"};
  return {500, {}, R"(["error",10020,"request: invalid"])"};
}

// Follows the same order as bitfinex_reply. Most targets are compared whole, with the trailing
// slash, so a path written without it ends in the 404.
ScriptedReply bitstamp_reply(const RecordedRequest& r, std::mutex& mutex, std::vector<std::string>& unsigned_calls) {
  if (r.method == "GET") {
    if (has_header(r, "x-auth") || has_header(r, "x-auth-signature")) {
      const std::lock_guard lock(mutex);
      unsigned_calls.push_back("signed public " + r.target);
    }
    if (r.target == "/api/v2/markets/") {
      return {200, {}, R"([{"name":"BTC/USD","market_symbol":"btcusd","base_currency":"BTC","base_decimals":8,)"
                       R"("counter_currency":"USD","counter_decimals":0,"minimum_order_value":"10",)"
                       R"("minimum_order_amount":"0.00001","trading":"Enabled","instant_and_market_orders":"Enabled",)"
                       R"("description":"Bitcoin / U.S. dollar","market_type":"SPOT"}])"};
    }
    if (r.target == "/api/v2/ticker/btcusd/") {
      return {200, {}, R"({"high":"30500","last":"30000","timestamp":"1765950000","bid":"29999","vwap":"30000",)"
                       R"("volume":"100","low":"29500","ask":"30001","open":"29800"})"};
    }
    if (r.target == "/api/v2/order_book/btcusd/") {
      return {200, {}, R"({"timestamp":"1765950000","microtimestamp":"1765950000000000",)"
                       R"("bids":[["30000","0.5"]],"asks":[["30001","0.5"]]})"};
    }
    // The target is repeated in the reason, so that a failed step's printed message names the path
    // that has no answer.
    return {404, {}, R"({"status":"error","reason":"Not found )" + r.target + R"(","code":"API0001"})"};
  }
  if (!bitstamp_signed(r)) {
    const std::lock_guard lock(mutex);
    unsigned_calls.push_back(r.target);
    return {403, {}, R"({"status":"error","reason":"Invalid signature","code":"API0005"})"};
  }
  if (r.target == "/api/v2/account_balances/") {
    return {200, {}, R"([{"currency":"btc","total":"0.5","available":"0.5","reserved":"0"},)"
                     R"({"currency":"usd","total":"1000","available":"1000","reserved":"0"}])"};
  }
  // The id is text here and a number in the cancel answer below. The test expects "1234" from both
  // steps, so the client has to turn the two forms into the same text.
  if (r.target == "/api/v2/buy/btcusd/") {
    return {200, {}, R"({"id":"1234","market":"BTC/USD","datetime":"2026-12-17 06:00:00.000000","type":"0",)"
                     R"("price":"30000","amount":"0.01000000"})"};
  }
  if (r.target == "/api/v2/cancel_order/") {
    return {200, {}, R"({"id":1234,"amount":0.01,"price":30000,"type":0})"};
  }
  if (r.target == "/api/v2/btc_address/") return {200, {}, R"({"address":"bc1qdepositxxxxxxxxxxxxxxxxxxxxxx"})"};
  if (r.target == "/api/v2/fees/trading/") {
    return {200, {}, R"([{"currency_pair":"btcusd","market":"btcusd","fees":{"maker":"0.3","taker":"0.4"}}])"};
  }
  // user_transactions is matched by prefix and so covers the path with or without a pair; the
  // other two must match exactly.
  if (r.target == "/api/v2/open_orders/all/" || r.target.starts_with("/api/v2/user_transactions/") ||
      r.target == "/api/v2/withdrawal-requests/") {
    return {200, {}, "[]"};
  }
  return {404, {}, R"({"status":"error","reason":"Not found )" + r.target + R"(","code":"API0001"})"};
}

// Checks one step's result for a refusal. A failed ASSERT returns from this helper only, so the
// calling test goes on to its remaining checks.
void expect_refused(const Json& step) {
  const Json* ok = step.find("ok");
  // The flag must be present, be a boolean and be false, so a malformed result is not taken for a
  // refusal.
  ASSERT_TRUE(ok != nullptr && ok->is_bool() && !ok->as_bool()) << json_compact(step);
  // ccxt's permission error, with Korva's words in its message.
  EXPECT_EQ(json_str_ref(step, "error"), "PermissionDenied") << json_compact(step);
  // Without this check, a permission error that came from the exchange itself would also pass.
  EXPECT_NE(json_str_ref(step, "message").find("Korva"), std::string::npos) << json_compact(step);
}

// Compares the whole target, query included, so a call with a query does not count towards its
// bare path.
std::size_t count_target(const std::vector<RecordedRequest>& sent, std::string_view target) {
  return static_cast<std::size_t>(
      std::count_if(sent.begin(), sent.end(), [&](const RecordedRequest& r) { return r.target == target; }));
}

// The client's default calls: the markets, the balance, an order inside the
// policy (sent once, signed with the real key and secret), one outside it
// and a withdrawal (both permission errors that never reach the exchange),
// and a cancel.
TEST_F(BrokerClientLibraries, CcxtBitfinexAndBitstampDefaultCalls) {
  // Both responders hold this mutex and list by reference and write to the same list, so one check
  // at the end covers both exchanges.
  std::mutex mutex;
  std::vector<std::string> bad;
  bitfinex_.set_responder([&](const RecordedRequest& r) { return bitfinex_reply(r, mutex, bad); });
  bitstamp_.set_responder([&](const RecordedRequest& r) { return bitstamp_reply(r, mutex, bad); });
  start();
  // The real key and secret go to standin(), and what it returns is what clients() is given
  // further down. The fakes accept a request only if it carries the real pair.
  const std::string bitfinex = standin("bitfinex", "bfx-key:bfx-secret");
  const std::string bitstamp = standin("bitstamp", "bs-key:bs-secret");
  // The limit of 100000 cents is 1000 dollars. The order of 0.01 BTC at 30000 comes to 300
  // dollars, or 30000 cents, and so fits. Without a 200 here the later results would say nothing
  // about the policy.
  ASSERT_EQ(owner_post("/v1/broker/crypto-policy", R"({"pairs":["BTC/USDT","BTC/USD"],"max_order_cents":100000})")
                .status,
            200);

  // The checks below address the results by position in this list: 3 is the order outside the
  // policy and 5 the withdrawal, and both must be refused. Adding or moving a name means changing
  // those indexes.
  const std::vector<std::string> names = {"markets", "balance", "order", "order-big", "cancel", "withdraw"};
  for (const std::string exchange : {"bitfinex", "bitstamp"}) {
    std::vector<std::string> steps;
    for (const std::string& name : names) steps.push_back(exchange + "-" + name);
    const std::vector<Json> got = clients(steps, exchange == "bitfinex" ? bitfinex : bitstamp);
    const bool bfx = exchange == "bitfinex";
    // ASSERT rather than EXPECT, because the lines below dereference the "value" of these steps.
    for (const std::size_t i : {0u, 1u, 2u, 4u}) ASSERT_TRUE(ok(got[i])) << steps[i] << " " << json_compact(got[i]);
    EXPECT_EQ(json_compact(*got[0].find("value")), bfx ? R"(["BTC/USDT"])" : R"(["BTC/USD"])");
    EXPECT_EQ(json_compact(*got[1].find("value")->find("BTC")), "0.5") << json_compact(got[1]);
    EXPECT_EQ(json_str_ref(got[2], "value"), bfx ? "1747566428" : "1234");
    EXPECT_EQ(json_str_ref(got[4], "value"), bfx ? "1747566428" : "1234");
    expect_refused(got[3]);
    expect_refused(got[5]);
  }

  // The fake's requests are read only after both clients have finished. Two orders were tried, so
  // a count of one shows that the larger one did not arrive.
  const std::vector<RecordedRequest> bfx = bitfinex_.requests();
  ASSERT_EQ(count_target(bfx, "/v2/auth/w/order/submit"), 1u);
  // The assertion just above guarantees a match, so the iterator can be dereferenced without
  // comparing it with end().
  const auto submit = std::find_if(bfx.begin(), bfx.end(),
                                   [](const RecordedRequest& r) { return r.target == "/v2/auth/w/order/submit"; });
  // Comparing the whole body shows that the request which arrived is the small order, with amount
  // and price as text and no added fields.
  EXPECT_EQ(submit->body, R"({"symbol":"tBTCUST","amount":"0.01","price":"30000","type":"EXCHANGE LIMIT"})");
  EXPECT_EQ(count_target(bfx, "/v2/auth/w/order/cancel"), 1u);
  EXPECT_EQ(count_target(bfx, "/v2/auth/r/wallets"), 1u);
  const std::vector<RecordedRequest> bs = bitstamp_.requests();
  ASSERT_EQ(count_target(bs, "/api/v2/buy/btcusd/"), 1u);
  const auto buy =
      std::find_if(bs.begin(), bs.end(), [](const RecordedRequest& r) { return r.target == "/api/v2/buy/btcusd/"; });
  EXPECT_EQ(buy->body, "amount=0.01&price=30000");
  EXPECT_EQ(count_target(bs, "/api/v2/cancel_order/"), 1u);
  EXPECT_EQ(count_target(bs, "/api/v2/account_balances/"), 1u);
  // Nothing else that writes reached either exchange, and every call that
  // did was signed as the exchange checks it.
  for (const RecordedRequest& r : bfx) {
    // A list of what is allowed rather than of what is forbidden: a POST to some path nobody
    // thought of fails the test too.
    EXPECT_TRUE(r.method == "GET" || r.target.starts_with("/v2/auth/r/") || r.target == "/v2/auth/w/order/submit" ||
                r.target == "/v2/auth/w/order/cancel")
        << r.target;
  }
  for (const RecordedRequest& r : bs) {
    // Bitstamp's paths do not mark reads as Bitfinex's /r/ does, so each POST that is allowed has
    // to be named, the balance read among them.
    EXPECT_TRUE(r.method == "GET" || r.target == "/api/v2/account_balances/" || r.target == "/api/v2/buy/btcusd/" ||
                r.target == "/api/v2/cancel_order/")
        << r.target;
  }
  // The same lock the responders take. bad.front() is evaluated only when the expectation fails,
  // which means the list has an element to show.
  const std::lock_guard lock(mutex);
  EXPECT_TRUE(bad.empty()) << bad.front();
  EXPECT_EQ(seen_.find("bfx-secret"), std::string::npos);
  EXPECT_EQ(seen_.find("bs-secret"), std::string::npos);
}

// Other calls of the same clients: public data, reads of orders and trades,
// the list of withdrawal requests and the account's deposit address (reads,
// though their paths name withdrawals and addresses) reach the exchange
// signed; a transfer between wallets or to a sub-account never does, nor
// does an order changed in place, whose request names no pair the policy
// could check.
TEST_F(BrokerClientLibraries, CcxtBitfinexAndBitstampOtherCalls) {
  std::mutex mutex;
  std::vector<std::string> bad;
  bitfinex_.set_responder([&](const RecordedRequest& r) { return bitfinex_reply(r, mutex, bad); });
  bitstamp_.set_responder([&](const RecordedRequest& r) { return bitstamp_reply(r, mutex, bad); });
  start();
  const std::string bitfinex = standin("bitfinex", "bfx-key:bfx-secret");
  const std::string bitstamp = standin("bitstamp", "bs-key:bs-secret");
  ASSERT_EQ(owner_post("/v1/broker/crypto-policy", R"({"pairs":["BTC/USDT","BTC/USD"],"max_order_cents":100000})")
                .status,
            200);

  // The order carries meaning: positions 0 to 6 must succeed, and 7 and 8, the transfer and the
  // changed order, must be refused.
  const std::vector<std::string> bfx_steps = {"bitfinex-ticker",      "bitfinex-book",       "bitfinex-open-orders",
                                              "bitfinex-closed-orders", "bitfinex-my-trades", "bitfinex-movements",
                                              "bitfinex-deposit-address", "bitfinex-transfer", "bitfinex-edit"};
  const std::vector<Json> bfx = clients(bfx_steps, bitfinex);
  // EXPECT lets the loop go on after a failure, so one run reports all the reads that broke.
  for (std::size_t i = 0; i < 7; ++i) EXPECT_TRUE(ok(bfx[i])) << bfx_steps[i] << " " << json_compact(bfx[i]);
  // 30000.5 is the last price in the fake's ticker. It differs from the bid of 30000 and the ask
  // of 30001, so a mixed-up field would show.
  EXPECT_EQ(json_compact(*bfx[0].find("value")), "30000.5");
  EXPECT_EQ(json_str_ref(bfx[6], "value"), "bc1qdepositxxxxxxxxxxxxxxxxxxxxxx");
  expect_refused(bfx[7]);
  expect_refused(bfx[8]);

  // Laid out like the Bitfinex list, seven reads and then the two refused calls, so the same
  // indexes serve both.
  const std::vector<std::string> bs_steps = {"bitstamp-ticker",       "bitstamp-book",          "bitstamp-open-orders",
                                             "bitstamp-my-trades",    "bitstamp-withdrawals",   "bitstamp-deposit-address",
                                             "bitstamp-trading-fees", "bitstamp-transfer",      "bitstamp-edit"};
  const std::vector<Json> bs = clients(bs_steps, bitstamp);
  for (std::size_t i = 0; i < 7; ++i) EXPECT_TRUE(ok(bs[i])) << bs_steps[i] << " " << json_compact(bs[i]);
  EXPECT_EQ(json_compact(*bs[0].find("value")), "30000");
  EXPECT_EQ(json_str_ref(bs[5], "value"), "bc1qdepositxxxxxxxxxxxxxxxxxxxxxx");
  expect_refused(bs[7]);
  expect_refused(bs[8]);

  // The refusals above show what the client was told; this shows that the calls did not arrive.
  // Searching for a part of the target also catches longer paths that begin the same way.
  for (const RecordedRequest& r : bitfinex_.requests()) {
    EXPECT_EQ(r.target.find("/v2/auth/w/transfer"), std::string::npos);
    EXPECT_EQ(r.target.find("/v2/auth/w/order/update"), std::string::npos);
  }
  for (const RecordedRequest& r : bitstamp_.requests()) {
    EXPECT_EQ(r.target.find("transfer"), std::string::npos);
    EXPECT_EQ(r.target.find("replace_order"), std::string::npos);
  }
  // The word "withdrawal" in a path must not be enough to refuse it: listing the requests has to
  // reach the exchange exactly once.
  EXPECT_EQ(count_target(bitstamp_.requests(), "/api/v2/withdrawal-requests/"), 1u);
  EXPECT_EQ(count_target(bitstamp_.requests(), "/api/v2/btc_address/"), 1u);
  // The same for Bitfinex, where the address read lies under the /w/ paths and could be mistaken
  // for a write.
  EXPECT_EQ(count_target(bitfinex_.requests(), "/v2/auth/w/deposit/address"), 1u);
  const std::lock_guard lock(mutex);
  EXPECT_TRUE(bad.empty()) << bad.front();
}

#endif  // KORVA_SDK_DIR

}  // namespace
}  // namespace korva
