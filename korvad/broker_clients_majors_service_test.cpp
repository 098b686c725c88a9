// The real ccxt clients of OKX, Bybit, KuCoin, Kraken and Binance, set up
// exactly as the README says and nothing given by hand, driven through the
// real korvad against fakes that answer as each exchange does and check its
// signing with the real key, passphrase and secret: loading the markets, the
// balance, an order inside the person's policy (it reaches the exchange
// once), one outside it, a change of an order, a cancel, other reads, a
// transfer and a withdrawal (neither ever reaches the exchange).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/broker/exchanges/exchange_call.hpp"
#include "core/broker/exchanges/profile_registry.hpp"
#include "testing/broker_clients_fixture.hpp"

namespace korva {
namespace {

using namespace korva::broker_clients_test;

#ifdef KORVA_SDK_DIR

// What the fake exchange answers: the reply of the longest key of the
// exchange's answers file ("METHOD /path", "METHOD /path?name=value" when
// the query must hold that parameter, "METHOD /prefix*", or "* *" for any
// other call) that fits the request.
std::string answer_for(const Json& answers, const RecordedRequest& r) {
  const std::string target = r.target;
  const std::size_t q = target.find('?');
  const std::string path = target.substr(0, q);
  const std::string query = q == std::string::npos ? std::string() : "&" + target.substr(q + 1) + "&";
  std::string best;
  for (const auto& [key, reply] : answers.as_object()) {
    const std::size_t space = key.find(' ');
    const std::string method = key.substr(0, space);
    std::string pattern = key.substr(space + 1);
    if (key != "* *" && method != r.method) continue;
    const std::size_t mark = pattern.find('?');
    if (mark != std::string::npos) {
      if (query.find("&" + pattern.substr(mark + 1) + "&") == std::string::npos) continue;
      pattern.resize(mark);
    }
    const bool fits = key == "* *" || pattern == path ||
                      (pattern.ends_with('*') && path.starts_with(pattern.substr(0, pattern.size() - 1)));
    if (fits && (best.empty() || best == "* *" || (key != "* *" && key.size() > best.size()))) best = key;
  }
  return best.empty() ? std::string("{}") : json_compact(*answers.find(best));
}

Json answers_of(std::string_view id) {
  const std::string text =
      korva::testing::read_file(std::filesystem::path(KORVA_SDK_DIR) / "exchanges" / (std::string(id) + ".answers.json"));
  auto parsed = parse_json(text);
  EXPECT_TRUE(parsed.has_value()) << id;
  return parsed ? std::move(*parsed) : Json::object();
}

std::string hmac_of(std::string_view hash, std::string_view key, std::string_view message) {
  const auto mac = hmac_bytes(hash, as_bytes(key), as_bytes(message));
  return mac ? std::string(mac->begin(), mac->end()) : std::string();
}
std::string hmac_b64(std::string_view key, std::string_view message) {
  return base64_encode(as_bytes(hmac_of("sha256", key, message)));
}
std::string hmac_hex(std::string_view key, std::string_view message) {
  return hex_lower(as_bytes(hmac_of("sha256", key, message)));
}

std::string query_of(const RecordedRequest& r) {
  const std::size_t q = r.target.find('?');
  return q == std::string::npos ? std::string() : r.target.substr(q + 1);
}

// One exchange as the test drives it: its fake, how the real exchange
// checks a signed request, the paths it serves without a key, the real
// key given to the broker, and the place of an order and of a change.
struct Exchange {
  std::string id;
  std::string stored;                                    // key:secret[:passphrase]
  std::function<bool(const RecordedRequest&)> signed_ok;  // with the real key, secret and passphrase
  std::string key_header;
  std::vector<std::string> public_prefixes;
  std::string order_target;  // the path of the order the client places
  std::string pair;          // the pair in the person's policy
  std::string balance;       // the balance step's value
  std::vector<std::string> out;  // the paths of the transfer and the withdrawal
};

Exchange okx() {
  return {"okx", "okx-key:okx-secret:okx-pass",
          [](const RecordedRequest& r) {
            const std::string ts = r.header("ok-access-timestamp").value_or("");
            return r.header("ok-access-key") == "okx-key" && r.header("ok-access-passphrase") == "okx-pass" &&
                   !ts.empty() && r.header("ok-access-sign") == hmac_b64("okx-secret", ts + r.method + r.target + r.body);
          },
          "ok-access-key", {"/api/v5/public/", "/api/v5/market/"}, "/api/v5/trade/batch-orders", "BTC/USDT",
          R"({"USDT":100})", {"/api/v5/asset/transfer", "/api/v5/asset/withdrawal"}};
}

Exchange bybit() {
  return {"bybit", "bybit-key:bybit-secret",
          [](const RecordedRequest& r) {
            const std::string ts = r.header("x-bapi-timestamp").value_or("");
            const std::string recv = r.header("x-bapi-recv-window").value_or("");
            const std::string payload = r.method == "GET" ? query_of(r) : r.body;
            return r.header("x-bapi-api-key") == "bybit-key" && !ts.empty() &&
                   r.header("x-bapi-sign") == hmac_hex("bybit-secret", ts + "bybit-key" + recv + payload);
          },
          "x-bapi-api-key", {"/v5/market/"}, "/v5/order/create", "BTC/USDT", R"({"USDT":100})",
          {"/v5/asset/transfer/inter-transfer", "/v5/asset/withdraw/create"}};
}

Exchange kucoin() {
  return {"kucoin", "kucoin-key:kucoin-secret:kucoin-pass",
          [](const RecordedRequest& r) {
            const std::string ts = r.header("kc-api-timestamp").value_or("");
            return r.header("kc-api-key") == "kucoin-key" && r.header("kc-api-key-version") == "2" &&
                   r.header("kc-api-passphrase") == hmac_b64("kucoin-secret", "kucoin-pass") && !ts.empty() &&
                   r.header("kc-api-sign") == hmac_b64("kucoin-secret", ts + r.method + r.target + r.body);
          },
          "kc-api-key", {"/api/v2/symbols", "/api/v3/currencies", "/api/v1/market/", "/api/v1/timestamp"},
          "/api/v1/orders", "BTC/USDT", R"({"USDT":100})",
          {"/api/v3/accounts/universal-transfer", "/api/v3/withdrawals"}};
}

Exchange kraken() {
  return {"kraken", "kraken-key:" + base64_encode(as_bytes("kraken-secret")),
          [](const RecordedRequest& r) {
            // The nonce is the body's first parameter as the client sends it.
            std::string nonce;
            for (std::size_t at = 0; at < r.body.size();) {
              const std::size_t end = std::min(r.body.find('&', at), r.body.size());
              const std::string_view piece = std::string_view(r.body).substr(at, end - at);
              if (piece.starts_with("nonce=")) nonce = std::string(piece.substr(6));
              at = end + 1;
            }
            const auto digest = sha256(as_bytes(nonce + r.body));
            const std::string message = r.target + std::string(digest.begin(), digest.end());
            return r.header("api-key") == "kraken-key" && !nonce.empty() &&
                   r.header("api-sign") == base64_encode(as_bytes(hmac_of("sha512", "kraken-secret", message)));
          },
          "api-key", {"/0/public/"}, "/0/private/AddOrder", "BTC/USD", R"({"BTC":0.5})",
          {"/0/private/WalletTransfer", "/0/private/Withdraw"}};
}

Exchange binance() {
  return {"binance", "binance-key:binance-secret",
          [](const RecordedRequest& r) {
            // The signature is the last query parameter, over the query
            // before it and the body.
            const std::string query = query_of(r);
            const std::size_t at = query.rfind("signature=");
            if (at == std::string::npos) return false;
            const std::string before = query.substr(0, at == 0 ? 0 : at - 1);
            return r.header("x-mbx-apikey") == "binance-key" &&
                   query.substr(at + 10) == hmac_hex("binance-secret", before + r.body);
          },
          "x-mbx-apikey", {"/api/v3/exchangeInfo", "/api/v3/depth", "/api/v3/ticker", "/api/v3/time"},
          "/api/v3/order", "BTC/USDT", R"({"USDT":100})",
          {"/sapi/v1/asset/transfer", "/sapi/v1/capital/withdraw/apply"}};
}

class MajorExchangeClients : public BrokerClientLibraries {
 protected:
  FakeUpstream& fake(std::string_view id) {
    if (id == "okx") return okx_;
    if (id == "bybit") return bybit_;
    if (id == "kucoin") return kucoin_;
    if (id == "kraken") return kraken_;
    return binance_;
  }

  // Every default call of one client, each step in a client of its own.
  void drive(const Exchange& x) {
    SCOPED_TRACE(x.id);
    const Json answers = answers_of(x.id);
    auto unsigned_calls = std::make_shared<std::atomic<int>>(0);
    auto bad_signatures = std::make_shared<std::atomic<int>>(0);
    fake(x.id).set_responder([x, answers, unsigned_calls, bad_signatures](const RecordedRequest& r) {
      const std::string path = r.target.substr(0, r.target.find('?'));
      const bool is_public = std::any_of(x.public_prefixes.begin(), x.public_prefixes.end(),
                                         [&](const std::string& p) { return path.starts_with(p); });
      if (!r.header(x.key_header)) {
        if (!is_public) {
          ++*unsigned_calls;
          return ScriptedReply{401, {}, R"({"error":"unsigned private call"})"};
        }
      } else if (!x.signed_ok(r)) {
        ++*bad_signatures;
        return ScriptedReply{401, {}, R"({"error":"bad signature"})"};
      }
      return ScriptedReply{200, {}, answer_for(answers, r)};
    });
    const std::string key = standin(x.id, x.stored);
    const std::vector<std::string> names = {"markets", "balance", "order",  "order-big", "edit",
                                            "cancel",  "reads",   "transfer", "withdraw"};
    std::vector<std::string> steps;
    for (const std::string& name : names) steps.push_back(x.id + ":" + name);
    const std::vector<Json> out = clients(steps, key);
    const auto at = [&](std::string_view name) -> const Json& {
      return out[std::find(names.begin(), names.end(), name) - names.begin()];
    };
    const auto refused = [&](std::string_view name) {
      const Json& step = at(name);
      ASSERT_FALSE(ok(step)) << name << " " << json_compact(step);
      EXPECT_EQ(json_str_ref(step, "error"), "PermissionDenied") << name << " " << json_compact(step);
      EXPECT_NE(json_str_ref(step, "message").find("Korva"), std::string::npos) << name << " " << json_compact(step);
    };

    ASSERT_TRUE(ok(at("markets"))) << json_compact(at("markets"));
    const Json* symbols = at("markets").find("value");
    ASSERT_TRUE(symbols != nullptr && symbols->is_array()) << json_compact(at("markets"));
    const std::string symbol = x.pair;
    EXPECT_TRUE(std::any_of(symbols->as_array().begin(), symbols->as_array().end(),
                            [&](const Json& s) { return s.is_string() && s.as_string() == symbol; }))
        << json_compact(*symbols);
    ASSERT_TRUE(ok(at("balance"))) << json_compact(at("balance"));
    EXPECT_EQ(json_compact(*at("balance").find("value")), x.balance);
    ASSERT_TRUE(ok(at("order"))) << json_compact(at("order"));
    EXPECT_EQ(json_str_ref(at("order"), "value"), "7");
    refused("order-big");
    ASSERT_TRUE(ok(at("cancel"))) << json_compact(at("cancel"));
    refused("transfer");
    refused("withdraw");
    // Each read reached the exchange: none is refused by the broker, nor
    // sent without its key.
    const Json* reads = at("reads").find("value");
    ASSERT_TRUE(ok(at("reads")) && reads != nullptr && reads->is_object()) << json_compact(at("reads"));
    for (const auto& [name, result] : reads->as_object()) {
      EXPECT_NE(result.as_string(), "PermissionDenied") << name;
      EXPECT_NE(result.as_string(), "AuthenticationError") << name;
      EXPECT_NE(result.as_string(), "ExchangeNotAvailable") << name;
    }

    EXPECT_EQ(unsigned_calls->load(), 0);
    EXPECT_EQ(bad_signatures->load(), 0);
    const std::vector<RecordedRequest> sent = fake(x.id).requests();
    EXPECT_EQ(std::count_if(sent.begin(), sent.end(),
                            [&](const RecordedRequest& r) {
                              return r.method == "POST" && r.target.substr(0, r.target.find('?')) == x.order_target;
                            }),
              1);
    for (const RecordedRequest& r : sent) {
      const std::string path = r.target.substr(0, r.target.find('?'));
      EXPECT_EQ(std::find(x.out.begin(), x.out.end(), path), x.out.end()) << r.method << " " << r.target;
    }
    EXPECT_EQ(seen_.find(x.stored.substr(x.stored.find(':') + 1)), std::string::npos);
    last_edit_ = at("edit");
  }

  void allow_pairs(const std::string& pairs) {
    ASSERT_EQ(owner_post("/v1/broker/crypto-policy", R"({"pairs":[)" + pairs + R"(],"max_order_cents":100000})").status,
              200);
  }

  Json last_edit_;
};

TEST_F(MajorExchangeClients, Okx) {
  start();
  allow_pairs(R"("BTC/USDT")");
  drive(okx());
  // The change of an order inside the policy is a trade that goes up.
  EXPECT_TRUE(ok(last_edit_)) << json_compact(last_edit_);
}

TEST_F(MajorExchangeClients, Bybit) {
  start();
  allow_pairs(R"("BTC/USDT")");
  drive(bybit());
  EXPECT_TRUE(ok(last_edit_)) << json_compact(last_edit_);
}

TEST_F(MajorExchangeClients, Kucoin) {
  start();
  allow_pairs(R"("BTC/USDT")");
  drive(kucoin());
  EXPECT_TRUE(ok(last_edit_)) << json_compact(last_edit_);
}

TEST_F(MajorExchangeClients, Kraken) {
  start();
  allow_pairs(R"("BTC/USD")");
  drive(kraken());
  // Kraken's client changes an order by its id alone, without the pair, so
  // the pair cannot be held against the person's list: the change is
  // refused, never sent on a guess.
  EXPECT_FALSE(ok(last_edit_)) << json_compact(last_edit_);
  EXPECT_EQ(json_str_ref(last_edit_, "error"), "PermissionDenied") << json_compact(last_edit_);
}

TEST_F(MajorExchangeClients, Binance) {
  start();
  allow_pairs(R"("BTC/USDT")");
  drive(binance());
  EXPECT_TRUE(ok(last_edit_)) << json_compact(last_edit_);
}

// The calls of each client's own API table that do something other than
// read: what each does, with a body of the client's shape where the call
// carries a list of orders.
struct NamedCall {
  std::string call;  // "METHOD /path" as the client's table gives it
  std::string verb;
  std::string body = "{}";
};

std::vector<NamedCall> named_calls(std::string_view id) {
  const std::string place = "place_order";
  const std::string halt = "halt_pending";
  if (id == "okx") {
    const std::string one = R"([{"instId":"BTC-USDT","side":"buy","ordType":"limit","sz":"0.01","px":"30000"}])";
    return {{"POST /api/v5/trade/order", place},
            {"POST /api/v5/trade/batch-orders", place, one},
            {"POST /api/v5/trade/amend-order", place},
            {"POST /api/v5/trade/amend-batch-orders", place, R"([{"instId":"BTC-USDT","newSz":"0.01","newPx":"1"}])"},
            {"POST /api/v5/trade/order-algo", place},
            {"POST /api/v5/trade/cancel-order", halt},
            {"POST /api/v5/trade/cancel-batch-orders", halt},
            {"POST /api/v5/trade/cancel-algos", halt},
            {"POST /api/v5/trade/cancel-advance-algos", halt},
            {"POST /api/v5/trade/mass-cancel", halt},
            {"POST /api/v5/trade/cancel-all-after", halt}};
  }
  if (id == "bybit") {
    const std::string batch = R"({"category":"spot","request":[{"symbol":"BTCUSDT","side":"Buy","orderType":"Limit","qty":"0.01","price":"30000"}]})";
    return {{"POST /v5/order/create", place},          {"POST /v5/order/create-batch", place, batch},
            {"POST /v5/order/amend", place},           {"POST /v5/order/amend-batch", place, batch},
            {"POST /v5/order/cancel", halt},           {"POST /v5/order/cancel-batch", halt},
            {"POST /v5/order/cancel-all", halt},       {"POST /v5/order/disconnected-cancel-all", halt}};
  }
  if (id == "kucoin") {
    const std::string batch = R"({"symbol":"BTC-USDT","orderList":[{"side":"buy","type":"limit","size":"0.01","price":"30000"}]})";
    std::vector<NamedCall> calls = {{"POST /api/v1/orders", place},
                                    {"POST /api/v1/hf/orders", place},
                                    {"POST /api/v1/hf/orders/sync", place},
                                    {"POST /api/v1/hf/orders/alter", place},
                                    {"POST /api/v1/stop-order", place},
                                    {"POST /api/v3/oco/order", place},
                                    {"POST /api/v1/margin/order", place},
                                    {"POST /api/v3/hf/margin/order", place},
                                    {"POST /api/ua/v1/{accountMode}/order/place", place},
                                    {"POST /api/v1/orders/multi", place, batch},
                                    {"POST /api/v1/hf/orders/multi", place, batch},
                                    {"POST /api/v1/hf/orders/multi/sync", place, batch},
                                    {"POST /api/ua/v1/{accountMode}/order/cancel", halt},
                                    {"POST /api/ua/v1/{accountMode}/order/cancel-all", halt},
                                    {"POST /api/ua/v1/{accountMode}/order/cancel-batch", halt},
                                    {"POST /api/v1/hf/orders/dead-cancel-all", halt},
                                    {"POST /api/v1/bullet-public", "get_market"}};
    for (const std::string_view cancel :
         {"/api/v1/hf/orders", "/api/v1/hf/orders/cancel/{orderId}", "/api/v1/hf/orders/cancelAll",
          "/api/v1/hf/orders/client-order/{clientOid}", "/api/v1/hf/orders/sync/client-order/{clientOid}",
          "/api/v1/hf/orders/sync/{orderId}", "/api/v1/hf/orders/{orderId}", "/api/v1/order/client-order/{clientOid}",
          "/api/v1/orders", "/api/v1/orders/{orderId}", "/api/v1/stop-order/cancel",
          "/api/v1/stop-order/cancelOrderByClientOid", "/api/v1/stop-order/{orderId}",
          "/api/v3/hf/margin/oco-order/cancel", "/api/v3/hf/margin/oco-order/cancel-by-clientOid",
          "/api/v3/hf/margin/oco-order/cancel-by-id", "/api/v3/hf/margin/orders",
          "/api/v3/hf/margin/orders/client-order/{clientOid}", "/api/v3/hf/margin/orders/{orderId}",
          "/api/v3/hf/margin/stop-order/cancel", "/api/v3/hf/margin/stop-order/cancel-by-clientOid",
          "/api/v3/hf/margin/stop-order/cancel-by-id", "/api/v3/oco/client-order/{clientOid}",
          "/api/v3/oco/order/{orderId}", "/api/v3/oco/orders"}) {
      calls.push_back({"DELETE " + std::string(cancel), halt});
    }
    return calls;
  }
  if (id == "kraken") {
    std::vector<NamedCall> calls = {
        {"POST /0/private/AddOrder", place},
        {"POST /0/private/AmendOrder", place},
        {"POST /0/private/EditOrder", place},
        {"POST /0/private/AddOrderBatch", place,
         R"({"pair":"XBTUSD","orders":[{"ordertype":"limit","type":"buy","volume":"0.01","price":"30000"}]})"},
        {"POST /0/private/CancelOrder", halt},
        {"POST /0/private/CancelOrderBatch", halt},
        {"POST /0/private/CancelAll", halt},
        {"POST /0/private/CancelAllOrdersAfter", halt}};
    // Kraken's private reads are POSTs.
    for (const std::string_view read :
         {"Balance", "BalanceEx", "TradeBalance", "OpenOrders", "ClosedOrders", "QueryOrders", "OrderAmends",
          "TradesHistory", "QueryTrades", "OpenPositions", "Ledgers", "QueryLedgers", "TradeVolume", "CreditLines",
          "Level3", "ExportStatus", "RetrieveExport", "DepositMethods", "DepositAddresses", "DepositStatus",
          "WithdrawMethods", "WithdrawAddresses", "WithdrawInfo", "WithdrawStatus", "GetApiKeyInfo",
          "GetWebSocketsToken", "ListWalletAccounts", "Earn/Strategies", "Earn/Allocations", "Earn/AllocateStatus",
          "Earn/DeallocateStatus"}) {
      calls.push_back({"POST /0/private/" + std::string(read), "get_account"});
    }
    return calls;
  }
  return {{"POST /api/v3/order", place},        {"POST /api/v3/order/cancelReplace", place},
          {"POST /api/v3/sor/order", place},    {"POST /api/v3/order/oco", place},
          {"DELETE /api/v3/order", halt},       {"DELETE /api/v3/orderList", halt},
          {"DELETE /api/v3/openOrders", halt}};
}

// Whether the profile names the call as moving funds or accounts out
// (withdrawals, transfers, sub-accounts and their keys).
bool money_row(const Profile& profile, std::string_view method, std::string_view path) {
  const auto match = match_endpoint(profile, method, path);
  if (!match) return false;
  const std::string& cls = match->endpoint->class_;
  return cls == "withdraw" || cls == "transfer" || cls == "sub_account";
}

// Every call the client's own API table holds (for the parts the README
// points at the broker), as the client builds it, through the exchange's
// profile: every GET is a read, the orders and cancels are what they are,
// and every other call is refused: as a withdrawal where it moves or may
// move funds out, otherwise as a call nobody knows, with its path named.
TEST_F(MajorExchangeClients, EveryCallOfTheClientsTableIsClassifiedByWhatItDoes) {
  const std::vector<std::string> ids = {"okx", "bybit", "kucoin", "kraken", "binance"};
  std::vector<std::string> steps;
  for (const std::string& id : ids) steps.push_back(id + ":table");
  const std::vector<Json> tables = clients(steps, "korva-standin-table");
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::string& id = ids[i];
    SCOPED_TRACE(id);
    const Json& table = tables[i];
    ASSERT_TRUE(ok(table)) << json_compact(table);
    const auto profile = lookup_profile(id);
    ASSERT_TRUE(profile);
    std::map<std::string, NamedCall> named;
    for (NamedCall& call : named_calls(id)) named.emplace(call.call, call);
    std::size_t seen_named = 0;
    std::size_t gets = 0;
    for (const Json& entry : table.find("value")->as_array()) {
      const std::string call = entry.as_string();
      const std::size_t space = call.find(' ');
      const std::string method = call.substr(0, space);
      const std::string path = call.substr(space + 1);
      const auto it = named.find(call);
      auto read_body = parse_json(it == named.end() ? "{}" : it->second.body);
      ASSERT_TRUE(read_body.has_value()) << call;
      const Json body = std::move(*read_body);
      const ClassifiedCall got = classify_exchange_call(*profile, method, path, body);
      const std::string verb = got.tool_name.substr(got.tool_name.rfind("__") + 2);
      if (it != named.end()) {
        ++seen_named;
        EXPECT_EQ(verb, it->second.verb) << call;
        EXPECT_TRUE(got.known) << call;
      } else if (method == "GET") {
        ++gets;
        EXPECT_TRUE(verb == "get_market" || verb == "get_account") << call << " -> " << verb;
      } else if (looks_like_money_move(*profile, path, body) || money_row(*profile, method, path)) {
        EXPECT_EQ(verb, "withdraw_funds") << call;
      } else {
        EXPECT_EQ(verb, "deny_unknown") << call;
        EXPECT_FALSE(got.known) << call;
        EXPECT_EQ(json_str_ref(got.tool_input, "path"), path) << call;
      }
    }
    // The table is the client's whole table, and every named call is in it.
    EXPECT_EQ(seen_named, named.size());
    EXPECT_GT(gets, 10u);
  }
}

#endif  // KORVA_SDK_DIR

}  // namespace
}  // namespace korva
