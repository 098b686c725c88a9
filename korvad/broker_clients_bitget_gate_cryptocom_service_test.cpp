// The real ccxt client of Bitget, Gate and Crypto.com, set up as the README
// says, against the broker and fakes that answer as each exchange does and
// check its signing with the real key and secret: the client's own market
// load, balance, an order inside and one outside the crypto policy, a
// cancel, a withdrawal, and its other everyday calls.

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "testing/broker_clients_fixture.hpp"

namespace korva {
namespace {

using namespace korva::broker_clients_test;

#ifdef KORVA_SDK_DIR

// The signing faults the fakes saw, each with the request it was seen in;
// the responders run on the fakes' own threads.
class SigningFaults {
 public:
  // Called from the responders. An entry reads like "POST /api/v2/spot/trade/place-order:
  // signature", so a failed test shows which request was wrong and how.
  void add(const RecordedRequest& r, std::string_view what) {
    const std::lock_guard lock(mutex_);
    faults_.push_back(r.method + " " + r.target + ": " + std::string(what));
  }
  // Returns a copy made under the lock, so the test can compare it while a fake's thread may still
  // be adding.
  std::vector<std::string> all() const {
    const std::lock_guard lock(mutex_);
    return faults_;
  }

 private:
  // Mutable because all() is const and still has to lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> faults_;
};

// One helper for three exchanges: Bitget compares base64, Gate and Crypto.com compare hex. The
// text must match the header or body field exactly, so the encoding matters as much as the MAC.
// Without a MAC the result is empty.
std::string hmac_text(std::string_view hash, std::string_view secret, std::string_view message, bool base64) {
  const auto mac = hmac_bytes(hash, as_bytes(secret), as_bytes(message));
  if (!mac) return {};
  return base64 ? base64_encode(*mac) : hex_lower(*mac);
}

// The buffer has room for the largest digest OpenSSL makes, and length says how much of it was
// filled: 64 bytes for SHA-512, hence 128 hex digits. Empty data has a digest too, which Gate's
// signature needs for requests without a body.
std::string sha512_hex_of(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha512(), nullptr);
  return hex_lower(std::span<const std::uint8_t>(digest, length));
}

std::string path_of(const RecordedRequest& r) { return r.target.substr(0, r.target.find('?')); }

// The early return keeps npos + 1 from wrapping to 0, which would hand back the whole target as
// the query.
std::string query_of(const RecordedRequest& r) {
  const std::size_t q = r.target.find('?');
  return q == std::string::npos ? std::string() : r.target.substr(q + 1);
}

// Compares the method and the path without its query, so a ticker read counts whatever symbol it
// asks for. The method matters because Gate lists and places orders on the same path.
bool saw(const std::vector<RecordedRequest>& sent, std::string_view method, std::string_view path) {
  return std::any_of(sent.begin(), sent.end(),
                     [&](const RecordedRequest& r) { return r.method == method && path_of(r) == path; });
}

// Matches as saw() does, but gives the number, for calls that must arrive exactly once.
std::size_t count(const std::vector<RecordedRequest>& sent, std::string_view method, std::string_view path) {
  return static_cast<std::size_t>(std::count_if(sent.begin(), sent.end(), [&](const RecordedRequest& r) {
    return r.method == method && path_of(r) == path;
  }));
}

// A missing flag, or one that is not a boolean, counts as failure, so a broken result cannot pass
// as success.
bool step_ok(const Json& step) {
  const Json* flag = step.find("ok");
  return flag != nullptr && flag->is_bool() && flag->as_bool();
}

// What every exchange's run must show: the market load, the balance, the
// order inside the policy and the cancel worked; the order outside it and
// the withdrawal are the client's permission errors carrying Korva's words.
void expect_default_calls(const std::vector<Json>& steps, std::string_view balance) {
  // The six steps must come in this order: markets, balance, order, big order, cancel, withdraw.
  // The size is checked first because the lines below index up to 5. A failed ASSERT leaves this
  // helper, not the test that called it.
  ASSERT_EQ(steps.size(), 6u);
  for (const std::size_t i : {0u, 1u, 2u, 4u}) ASSERT_TRUE(step_ok(steps[i])) << json_compact(steps[i]);
  EXPECT_EQ(json_compact(*steps[0].find("value")), R"(["BTC/USDT"])");
  // The comparison is on JSON text, so a balance of "100" here means the number 100; a JSON string
  // would carry its quotes.
  EXPECT_EQ(json_compact(*steps[1].find("value")), balance);
  for (const std::size_t i : {3u, 5u}) {
    ASSERT_FALSE(step_ok(steps[i])) << json_compact(steps[i]);
    EXPECT_EQ(json_str_ref(steps[i], "error"), "PermissionDenied") << json_compact(steps[i]);
    // The name in the message tells the broker's refusal from a permission error the exchange
    // might have sent.
    EXPECT_NE(json_str_ref(steps[i], "message").find("Korva"), std::string::npos) << json_compact(steps[i]);
  }
}

// The client's other calls: every read reached the exchange (whatever the
// client made of the fake's short answer), and what moves funds or changes
// an order beyond the policy is a permission error.
void expect_other_calls(const Json& step, const std::vector<std::string>& refused) {
  ASSERT_TRUE(step_ok(step)) << json_compact(step);
  // The value is an object that maps each call's name to its outcome as text, so a single step
  // reports many calls. It can be dereferenced because the step was just asserted to have worked.
  const Json& outcomes = *step.find("value");
  for (const auto& [name, outcome] : outcomes.as_object()) {
    const bool should_refuse = std::find(refused.begin(), refused.end(), name) != refused.end();
    if (should_refuse) {
      EXPECT_EQ(outcome.as_string(), "PermissionDenied") << name;
    } else {
      // Other errors are let through on purpose, since an empty list from the fake may be too
      // little for the client to parse. Only a refusal or failed authentication would mean that
      // the call was stopped or wrongly signed.
      EXPECT_NE(outcome.as_string(), "PermissionDenied") << name;
      EXPECT_NE(outcome.as_string(), "AuthenticationError") << name;
    }
  }
}

// GoogleTest builds a new fixture object for each test, so faults_ starts empty each time and one
// exchange's faults do not show up in another's test.
class CcxtBitgetGateCryptocom : public BrokerClientLibraries {
 protected:
  SigningFaults faults_;
};

// Bitget: the key, the passphrase and the timestamp in their headers, and
// ACCESS-SIGN the base64 HMAC-SHA256 over timestamp, method, path with its
// query and body, with the real secret. The client first asks for the
// unified account's settings; a classic account is refused there, and the
// client goes on with the classic calls.
TEST_F(CcxtBitgetGateCryptocom, Bitget) {
  // The data is JSON text pasted in as it stands, so callers pass whole values: "[]" becomes an
  // envelope that ends in "data":[]}.
  const auto ok_reply = [](std::string data) {
    return ScriptedReply{200, {}, R"({"code":"00000","msg":"success","requestTime":1700000000000,"data":)" + data + "}"};
  };
  // ok_reply is copied into the responder, while faults_ is reached through the fixture.
  bitget_.set_responder([&, ok_reply](const RecordedRequest& r) {
    const std::string path = path_of(r);
    // The path alone decides what is public. Whatever is not listed here has to pass the signature
    // check, so a new public path must be added or it will be recorded as a signing fault.
    const bool is_public = path.starts_with("/api/v2/spot/public/") || path.starts_with("/api/v2/spot/market/") ||
                           path.starts_with("/api/v2/mix/market/") || path.starts_with("/api/v3/market/") ||
                           path == "/api/v2/margin/currencies";
    if (is_public) {
      // Noted, but still answered, so the client gets through its market load and the fault is
      // reported at the end.
      if (has_header(r, "access-key") || has_header(r, "access-sign")) faults_.add(r, "public call signed");
      if (path == "/api/v2/spot/public/coins") {
        return ok_reply(R"([{"coinId":"2","coin":"USDT","transfer":"true","chains":[{"chain":"TRC20",)"
                        R"("needTag":"false","withdrawable":"true","rechargeable":"true","withdrawFee":"1",)"
                        R"("extraWithdrawFee":"0","depositConfirm":"1","withdrawConfirm":"1",)"
                        R"("minDepositAmount":"1","minWithdrawAmount":"1","browserUrl":"","contractAddress":"",)"
                        R"("withdrawStep":"0","withdrawMinScale":"6","congestion":"normal"}]}])");
      }
      // The only market on offer. expect_default_calls requires the client's list to be exactly
      // BTC/USDT, so another entry here would break the first step.
      if (path == "/api/v2/spot/public/symbols") {
        return ok_reply(R"([{"symbol":"BTCUSDT","baseCoin":"BTC","quoteCoin":"USDT","minTradeAmount":"0",)"
                        R"("maxTradeAmount":"900000","takerFeeRate":"0.001","makerFeeRate":"0.001",)"
                        R"("pricePrecision":"2","quantityPrecision":"6","quotePrecision":"8","status":"online",)"
                        R"("minTradeUSDT":"1","buyLimitPriceRatio":"0.05","sellLimitPriceRatio":"0.05"}])");
      }
      // The remaining public lists, such as the mix markets, are empty, so they add no market to
      // the one above.
      return ok_reply("[]");
    }
    const std::string ts = r.header("access-timestamp").value_or("");
    // The target is used whole, with its '?' and query, unlike Gate's message, which takes path
    // and query apart. A POST without a query signs the timestamp, "POST", the path and the body,
    // run together.
    const std::string message = ts + r.method + r.target + r.body;
    // A missing header compares unequal to its literal and is refused like a wrong one. The
    // timestamp has no fixed value to compare with, so it is only required to be there.
    if (r.header("access-key") != "bg-key" || r.header("access-passphrase") != "bg-pass" || ts.empty() ||
        r.header("access-sign") != hmac_text("sha256", "bg-secret", message, true)) {
      faults_.add(r, "signature");
      return ScriptedReply{400, {}, R"({"code":"40009","msg":"sign signature error","data":null})"};
    }
    // This comes after the signature check, so even the call that is refused must be signed
    // correctly. The refusal itself is part of the script and is not recorded as a fault.
    if (path == "/api/v3/account/settings") {
      return ScriptedReply{400, {}, R"({"code":"40084","msg":"You are in Classic account mode","data":null})"};
    }
    // All 100 USDT are available and none are frozen or locked, which gives the balance of 100 the
    // test expects.
    if (path == "/api/v2/spot/account/assets") {
      return ok_reply(R"([{"coin":"USDT","available":"100","frozen":"0","locked":"0","limitAvailable":"0",)"
                      R"("uTime":"1700000000000"}])");
    }
    // Placing and cancelling share an answer because both return the order's id.
    if (r.method == "POST" && (path == "/api/v2/spot/trade/place-order" || path == "/api/v2/spot/trade/cancel-order")) {
      return ok_reply(R"({"orderId":"1001","clientOid":"c1"})");
    }
    // Signed reads without a script of their own succeed with an empty list; what matters for them
    // is that they arrived and were signed.
    return ok_reply("[]");
  });
  start();
  // Three parts joined by colons: the key, the secret and the passphrase. The fake checks that
  // each was used.
  const std::string key = standin("bitget", "bg-key:bg-secret:bg-pass");
  ASSERT_EQ(owner_post("/v1/broker/crypto-policy", R"({"pairs":["BTC/USDT"],"max_order_cents":100000})").status, 200);
  // The first six names are in the order expect_default_calls needs, and the seventh is the step
  // that bundles the other calls.
  const std::vector<Json> steps = clients({"bitget-markets", "bitget-balance", "bitget-order", "bitget-order-big",
                                           "bitget-cancel", "bitget-withdraw", "bitget-others"},
                                          key);
  // The braces build a new vector from the first six results, since the helper insists on exactly
  // six.
  expect_default_calls({steps.begin(), steps.begin() + 6}, "100");
  expect_other_calls(steps[6], {"editOrderBig", "transfer"});

  const std::vector<RecordedRequest> sent = bitget_.requests();
  // Compared with an empty vector rather than tested with empty(), so that a failure prints the
  // recorded faults.
  EXPECT_EQ(faults_.all(), std::vector<std::string>{});
  // Both an allowed and an oversized order were tried, so a count of one also shows that the
  // second did not get through.
  EXPECT_EQ(count(sent, "POST", "/api/v2/spot/trade/place-order"), 1u);
  EXPECT_EQ(count(sent, "POST", "/api/v2/spot/trade/cancel-order"), 1u);
  // expect_other_calls only saw what the client reported. This confirms from the exchange's side
  // that each read arrived.
  for (const char* path : {"/api/v2/spot/market/tickers", "/api/v2/spot/market/orderbook",
                           "/api/v2/spot/trade/unfilled-orders", "/api/v2/spot/trade/history-orders",
                           "/api/v2/spot/trade/fills", "/api/v2/spot/wallet/deposit-address",
                           "/api/v2/spot/wallet/deposit-records", "/api/v2/spot/wallet/withdrawal-records",
                           "/api/v2/common/trade-rate", "/api/v2/spot/account/bills"}) {
    EXPECT_TRUE(saw(sent, "GET", path)) << path;
  }
  for (const RecordedRequest& r : sent) {
    // Checked with POST, since only that would move funds or swap an order. The refusals seen by
    // the client do not by themselves prove that nothing was sent.
    EXPECT_FALSE(r.method == "POST" && (path_of(r) == "/api/v2/spot/wallet/withdrawal" ||
                                        path_of(r) == "/api/v2/spot/wallet/transfer" ||
                                        path_of(r) == "/api/v2/spot/trade/cancel-replace-order"))
        << r.target;
    // The string the client was configured with must not travel on to the exchange, in the target
    // or in the body.
    EXPECT_EQ(r.target.find(key), std::string::npos) << r.target;
    EXPECT_EQ(r.body.find(key), std::string::npos) << r.body;
  }
  EXPECT_EQ(seen_.find("bg-secret"), std::string::npos);
}

// Gate: KEY, Timestamp and SIGN, the hex HMAC-SHA512 over the method, the
// path, the query, the SHA-512 of the body and the timestamp, each on its
// own line. The client reads the account's detail (to know a unified
// account) before it loads the markets of every kind.
TEST_F(CcxtBitgetGateCryptocom, Gate) {
  gate_.set_responder([&](const RecordedRequest& r) {
    const std::string path = path_of(r);
    // ends_with("/contracts") takes in the contract lists of the different settlement currencies
    // in one test. Paths left out of this list are expected to be signed.
    const bool is_public = path == "/api/v4/spot/currencies" || path == "/api/v4/spot/currency_pairs" ||
                           path == "/api/v4/margin/currency_pairs" || path.ends_with("/contracts") ||
                           path == "/api/v4/options/underlyings" || path == "/api/v4/spot/tickers" ||
                           path == "/api/v4/spot/order_book";
    if (is_public) {
      if (has_header(r, "key") || has_header(r, "sign")) faults_.add(r, "public call signed");
      if (path == "/api/v4/spot/currencies") {
        return ScriptedReply{200, {}, R"([{"currency":"USDT","name":"Tether","delisted":false,)"
                                      R"("withdraw_disabled":false,"withdraw_delayed":false,"deposit_disabled":false,)"
                                      R"("trade_disabled":false,"chain":"TRX"}])"};
      }
      if (path == "/api/v4/spot/currency_pairs") {
        return ScriptedReply{200, {}, R"([{"id":"BTC_USDT","base":"BTC","quote":"USDT","fee":"0.2",)"
                                      R"("min_base_amount":"0.0001","min_quote_amount":"1","amount_precision":6,)"
                                      R"("precision":2,"trade_status":"tradable","sell_start":0,"buy_start":0}])"};
      }
      // No contracts, margin pairs or options, so the spot pair above remains the client's only
      // market.
      return ScriptedReply{200, {}, "[]"};
    }
    const std::string ts = r.header("timestamp").value_or("");
    // Five parts joined by newlines. An order gives "POST", "/api/v4/spot/orders", an empty line
    // for the absent query, the 128 hex digits of the body's digest and the timestamp. The empty
    // line has to stay, and so does the digest when the body is empty.
    const std::string message = r.method + "\n" + path + "\n" + query_of(r) + "\n" + sha512_hex_of(r.body) + "\n" + ts;
    // Here the signature is compared as hex, hence the false; with base64 the same MAC would not
    // match.
    if (r.header("key") != "gate-key" || ts.empty() ||
        r.header("sign") != hmac_text("sha512", "gate-secret", message, false)) {
      faults_.add(r, "signature");
      return ScriptedReply{401, {}, R"({"label":"INVALID_SIGNATURE","message":"Signature mismatch"})"};
    }
    if (path == "/api/v4/account/detail") {
      return ScriptedReply{200, {}, R"({"user_id":1,"ip_whitelist":[],"currency_pairs":[],"key":{"mode":1},"tier":0})"};
    }
    if (path == "/api/v4/spot/accounts") {
      return ScriptedReply{200, {}, R"([{"currency":"USDT","available":"100","locked":"0"}])"};
    }
    // The text stops just after the opening quote of the status value. Each branch below finishes
    // it with its own status, the closing quote and the brace, so it is not valid JSON on its own.
    const std::string order = R"({"id":"1001","text":"t-1","create_time":"1700000000","currency_pair":"BTC_USDT",)"
                              R"("type":"limit","account":"spot","side":"buy","amount":"0.01","price":"30000",)"
                              R"("time_in_force":"gtc","left":"0.01","filled_total":"0","fee":"0","status":")";
    if (r.method == "POST" && path == "/api/v4/spot/orders") return ScriptedReply{200, {}, order + R"(open"})"};
    // Editing and cancelling are answered only for 1001, the id the create answer gave out. For
    // another id the client would get the empty list below.
    if (r.method == "PATCH" && path == "/api/v4/spot/orders/1001") return ScriptedReply{200, {}, order + R"(open"})"};
    if (r.method == "DELETE" && path == "/api/v4/spot/orders/1001") {
      return ScriptedReply{200, {}, order + R"(cancelled"})"};
    }
    return ScriptedReply{200, {}, "[]"};
  });
  start();
  const std::string key = standin("gate", "gate-key:gate-secret");
  ASSERT_EQ(owner_post("/v1/broker/crypto-policy", R"({"pairs":["BTC/USDT"],"max_order_cents":100000})").status, 200);
  // gate-edit stands last so that the first six keep their places for expect_default_calls and the
  // bundled calls stay at index 6.
  const std::vector<Json> steps = clients({"gate-markets", "gate-balance", "gate-order", "gate-order-big",
                                           "gate-cancel", "gate-withdraw", "gate-others", "gate-edit"},
                                          key);
  expect_default_calls({steps.begin(), steps.begin() + 6}, "100");
  expect_other_calls(steps[6], {"editOrderBig", "transfer"});
  // An edit can be allowed here: this one must work and return the order's id, while editOrderBig
  // in the step before must be refused.
  ASSERT_TRUE(ok(steps[7])) << json_compact(steps[7]);
  EXPECT_EQ(json_str_ref(steps[7], "value"), "1001");

  const std::vector<RecordedRequest> sent = gate_.requests();
  EXPECT_EQ(faults_.all(), std::vector<std::string>{});
  EXPECT_EQ(count(sent, "POST", "/api/v4/spot/orders"), 1u);
  EXPECT_EQ(count(sent, "DELETE", "/api/v4/spot/orders/1001"), 1u);
  // Two edits were tried, one of them refused, so exactly one PATCH may have arrived.
  EXPECT_EQ(count(sent, "PATCH", "/api/v4/spot/orders/1001"), 1u);
  // /api/v4/spot/orders appears here as a GET, the read of past orders; the POST to the same path
  // was counted above.
  for (const char* path : {"/api/v4/spot/tickers", "/api/v4/spot/order_book", "/api/v4/spot/open_orders",
                           "/api/v4/spot/orders", "/api/v4/spot/my_trades", "/api/v4/wallet/deposit_address",
                           "/api/v4/wallet/deposits", "/api/v4/wallet/withdrawals", "/api/v4/wallet/fee",
                           "/api/v4/spot/account_book"}) {
    EXPECT_TRUE(saw(sent, "GET", path)) << path;
  }
  for (const RecordedRequest& r : sent) {
    // Method and path are compared together, so that only the POST is ruled out and a failure
    // prints both.
    EXPECT_NE(r.method + " " + path_of(r), "POST /api/v4/withdrawals");
    EXPECT_NE(r.method + " " + path_of(r), "POST /api/v4/wallet/transfers");
    EXPECT_EQ(r.target.find(key), std::string::npos) << r.target;
    EXPECT_EQ(r.body.find(key), std::string::npos) << r.body;
  }
  EXPECT_EQ(seen_.find("gate-secret"), std::string::npos);
}

// Crypto.com's text of the parameters as its signature reads them: the keys
// in order, each with its value's text.
std::string cryptocom_params(const Json& params) {
  std::vector<std::pair<std::string, std::string>> members;
  for (const auto& [name, value] : params.as_object()) {
    members.emplace_back(name, value.is_string() ? value.as_string() : json_compact(value));
  }
  // The order must not depend on how the client wrote the object, since the signature is defined
  // over the sorted keys.
  std::sort(members.begin(), members.end());
  std::string out;
  for (const auto& [name, value] : members) out += name + value;
  return out;
}

// Crypto.com: the key, the nonce and the signature inside the JSON body,
// the signature the hex HMAC-SHA256 over the method, the id, the key, the
// parameters and the nonce. The client reads the currencies' networks (a
// signed call) with the markets.
TEST_F(CcxtBitgetGateCryptocom, Cryptocom) {
  // The result is JSON text inserted as it stands, and the method name is echoed in the envelope.
  const auto rpc = [](std::string method, std::string result) {
    return ScriptedReply{200, {}, R"({"id":1,"method":")" + method + R"(","code":0,"result":)" + result + "}"};
  };
  cryptocom_.set_responder([&, rpc](const RecordedRequest& r) {
    const std::string path = path_of(r);
    if (r.method == "GET" && path.starts_with("/exchange/v1/public/")) {
      // Crypto.com's credentials travel in the body, not in headers, so a body on a public GET is
      // what would give them away.
      if (!r.body.empty()) faults_.add(r, "public call with a body");
      if (path == "/exchange/v1/public/get-instruments") {
        return rpc("public/get-instruments",
                   R"({"data":[{"symbol":"BTC_USDT","inst_type":"CCY_PAIR","display_name":"BTC/USDT",)"
                   R"("base_ccy":"BTC","quote_ccy":"USDT","quote_decimals":2,"quantity_decimals":5,)"
                   R"("price_tick_size":"0.01","qty_tick_size":"0.00001","max_leverage":"50","tradable":true,)"
                   R"("expiry_timestamp_ms":0,"beta_product":false,"margin_buy_enabled":false,)"
                   R"("margin_sell_enabled":false}]})");
      }
      return rpc("public", R"({"data":[]})");
    }
    const auto body = parse_json(r.body);
    // "/exchange/v1/" is 13 characters long, so "/exchange/v1/private/create-order" becomes
    // "private/create-order", the name used in the signature. A path with another prefix stays
    // whole.
    const std::string method = path.starts_with("/exchange/v1/") ? path.substr(13) : path;
    bool signed_well = false;
    // Each condition guards the next: the body must parse, be an object and hold "params" as an
    // object before the code below dereferences them. If one fails, signed_well stays false and
    // the call is refused.
    if (body && body->is_object() && body->find("params") != nullptr && body->find("params")->is_object()) {
      // Reads a member as the signature does: strings without quotes, numbers as their digits, and
      // a missing member as empty text.
      const auto text = [&](std::string_view name) {
        const Json* v = body->find(name);
        return v == nullptr ? std::string() : v->is_string() ? v->as_string() : json_compact(*v);
      };
      const std::string message =
          method + text("id") + text("api_key") + cryptocom_params(*body->find("params")) + text("nonce");
      // The method in the body must equal the one in the path, so a call signed for one method
      // does not pass at the address of another. The nonce only has to be present, as its value
      // changes from call to call.
      signed_well = text("api_key") == "cdc-key" && text("method") == method && !text("nonce").empty() &&
                    text("sig") == hmac_text("sha256", "cdc-secret", message, false);
    }
    if (!signed_well) {
      faults_.add(r, "signature");
      return ScriptedReply{401, {}, R"({"code":40101,"message":"Not authenticated"})"};
    }
    // A private method, so it is answered only below the signature check, although the client asks
    // for it while it loads the markets.
    if (method == "private/get-currency-networks") {
      return rpc(method, R"({"update_time":"1","currency_map":{"USDT":{"full_name":"Tether USD",)"
                         R"("default_network":"TRON","network_list":[{"network_id":"TRON","withdrawal_fee":"1",)"
                         R"("withdraw_enabled":true,"min_withdrawal_amount":"1","deposit_enabled":true,)"
                         R"("confirmation_required":"1"}]}}})");
    }
    // The account totals are in USD, and the USDT holding is a separate entry in
    // position_balances. Its quantity of 100 with nothing reserved agrees with the balance the
    // test expects.
    if (method == "private/user-balance") {
      return rpc(method, R"({"data":[{"total_available_balance":"100","total_margin_balance":"100",)"
                         R"("total_initial_margin":"0","total_maintenance_margin":"0","total_position_cost":"0",)"
                         R"("total_cash_balance":"100","total_collateral_value":"100",)"
                         R"("total_session_unrealized_pnl":"0","instrument_name":"USD",)"
                         R"("total_session_realized_pnl":"0","position_balances":[{"quantity":"100",)"
                         R"("reserved_qty":"0","collateral_weight":"1","collateral_amount":"100",)"
                         R"("market_value":"100","max_withdrawal_balance":"100","instrument_name":"USDT",)"
                         R"("hourly_interest_rate":"0"}]}]})");
    }
    if (method == "private/create-order" || method == "private/cancel-order") {
      return rpc(method, R"({"client_oid":"c-1","order_id":"1001"})");
    }
    // Other signed methods succeed with an empty list, including those the broker should have
    // refused; the checks on the sent requests catch such a call.
    return rpc(method, R"({"data":[]})");
  });
  start();
  const std::string key = standin("cryptocom", "cdc-key:cdc-secret");
  ASSERT_EQ(owner_post("/v1/broker/crypto-policy", R"({"pairs":["BTC/USDT"],"max_order_cents":100000})").status, 200);
  const std::vector<Json> steps =
      clients({"cryptocom-markets", "cryptocom-balance", "cryptocom-order", "cryptocom-order-big", "cryptocom-cancel",
               "cryptocom-withdraw", "cryptocom-others"},
              key);
  expect_default_calls({steps.begin(), steps.begin() + 6}, "100");
  // Only the oversized edit is expected to be refused here. The other calls in the bundle must not
  // end in a permission or authentication error.
  expect_other_calls(steps[6], {"editOrderBig"});

  const std::vector<RecordedRequest> sent = cryptocom_.requests();
  EXPECT_EQ(faults_.all(), std::vector<std::string>{});
  // One order and one cancel, although two orders were attempted.
  EXPECT_EQ(count(sent, "POST", "/exchange/v1/private/create-order"), 1u);
  EXPECT_EQ(count(sent, "POST", "/exchange/v1/private/cancel-order"), 1u);
  EXPECT_TRUE(saw(sent, "GET", "/exchange/v1/public/get-tickers"));
  EXPECT_TRUE(saw(sent, "GET", "/exchange/v1/public/get-book"));
  // Private reads are POSTs on this exchange, so the method cannot tell a read from a write; only
  // the path can.
  for (const char* path : {"/exchange/v1/private/get-open-orders", "/exchange/v1/private/get-order-history",
                           "/exchange/v1/private/get-trades", "/exchange/v1/private/get-deposit-address",
                           "/exchange/v1/private/get-deposit-history", "/exchange/v1/private/get-withdrawal-history",
                           "/exchange/v1/private/get-instrument-fee-rate", "/exchange/v1/private/get-transactions",
                           "/exchange/v1/private/get-positions"}) {
    EXPECT_TRUE(saw(sent, "POST", path)) << path;
  }
  for (const RecordedRequest& r : sent) {
    // These two paths are ruled out whatever the method, as private calls here carry their method
    // name in the path.
    EXPECT_NE(path_of(r), "/exchange/v1/private/create-withdrawal");
    EXPECT_NE(path_of(r), "/exchange/v1/private/amend-order");
    // The body is where this exchange expects the key, so it is where the client's own string
    // would turn up if it had not been replaced by the real one.
    EXPECT_EQ(r.body.find(key), std::string::npos) << r.body;
  }
  // The secret may be used to sign, but its text must not appear in what the fixture collected in
  // seen_.
  EXPECT_EQ(seen_.find("cdc-secret"), std::string::npos);
}

#endif  // KORVA_SDK_DIR

}  // namespace
}  // namespace korva
