// The real ccxt clients of Coinbase and Gemini against the broker, set up
// as the README says, and fakes that answer as those exchanges do and check
// their signing as they would: Coinbase's ES256 token under the real key
// file (its client signs a token of its own, ES256 or EdDSA, or signs with
// CB-ACCESS-KEY when given a plain secret), Gemini's HMAC-SHA384 over its
// payload header with the real secret.

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "core/foundation/base64_standard.hpp"
#include "testing/broker_clients_fixture.hpp"

namespace korva {
namespace {

using namespace korva::broker_clients_test;

#ifdef KORVA_SDK_DIR

// The real Coinbase key: its name and the P-256 key of RFC 6979 appendix
// A.2.5, whose public half the fake checks tokens with.
constexpr std::string_view kCoinbaseKeyName = "organizations/org-1/apiKeys/key-1";
constexpr std::string_view kCoinbasePem =
    "-----BEGIN EC PRIVATE KEY-----\\n"
    "MHcCAQEEIMmvqdhFunUWa1whV2ex1pNOUMPbNuibEnuKYisSD2choAoGCCqGSM49\\n"
    "AwEHoUQDQgAEYP7UuiVanTHJYet0xjVtaMBJuJI7Yfps5mliLmDyn7Z5A/4QCLi8\\n"
    "maQa6elWKLxk8vGyDC1+n1F3o8KU1EYimQ==\\n"
    "-----END EC PRIVATE KEY-----\\n";
constexpr std::string_view kCoinbasePublicPem =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEYP7UuiVanTHJYet0xjVtaMBJuJI7\n"
    "Yfps5mliLmDyn7Z5A/4QCLi8maQa6elWKLxk8vGyDC1+n1F3o8KU1EYimQ==\n"
    "-----END PUBLIC KEY-----\n";
constexpr std::string_view kGeminiKey = "account-RealGeminiKey1";
constexpr std::string_view kGeminiSecret = "gemini-real-secret";

std::string path_of(std::string_view target) { return std::string(target.substr(0, target.find('?'))); }

std::optional<Json> json_of_base64url(std::string_view part) {
  const std::optional<Bytes> bytes = base64_decode_any(part);
  if (!bytes) return std::nullopt;
  auto parsed = parse_json(std::string(bytes->begin(), bytes->end()));
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// Whether r and s verify over the message under the real key's public half.
bool es256_verifies(std::string_view message, const Bytes& r_and_s) {
  if (r_and_s.size() != 64) return false;
  BIO* bio = BIO_new_mem_buf(kCoinbasePublicPem.data(), static_cast<int>(kCoinbasePublicPem.size()));
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(r_and_s.data(), 32, nullptr), BN_bin2bn(r_and_s.data() + 32, 32, nullptr));
  unsigned char* der = nullptr;
  const int der_size = i2d_ECDSA_SIG(sig, &der);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = key != nullptr && der_size > 0 &&
                  EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx, der, static_cast<std::size_t>(der_size),
                                   reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  EVP_PKEY_free(key);
  return ok;
}

// What Coinbase checks of a signed call: a bearer token signed with the real
// key file, naming the key in its header and its subject, and the call's
// method, host and path in its uri claim. Empty when it holds.
std::string coinbase_signing_fault(const RecordedRequest& r) {
  const std::string auth = r.header("authorization").value_or("");
  if (!auth.starts_with("Bearer ")) return "no bearer token";
  const std::string token = auth.substr(7);
  const std::size_t first = token.find('.');
  const std::size_t last = token.rfind('.');
  if (first == std::string::npos || first == last) return "not a token";
  const auto head = json_of_base64url(std::string_view(token).substr(0, first));
  const auto claims = json_of_base64url(std::string_view(token).substr(first + 1, last - first - 1));
  const auto signature = base64_decode_any(std::string_view(token).substr(last + 1));
  if (!head || !claims || !signature) return "unreadable token";
  if (json_str_ref(*head, "alg") != "ES256" || json_str_ref(*head, "kid") != kCoinbaseKeyName) return "head";
  if (json_str_ref(*claims, "sub") != kCoinbaseKeyName || json_str_ref(*claims, "iss") != "cdp") return "claims";
  const std::string uri = r.method + " " + r.header("host").value_or("") + path_of(r.target);
  if (json_str_ref(*claims, "uri") != uri) return "uri " + std::string(json_str_ref(*claims, "uri")) + " != " + uri;
  if (!es256_verifies(std::string_view(token).substr(0, last), *signature)) return "signature";
  for (const std::string_view gone : {"cb-access-key", "cb-access-sign", "cb-access-timestamp"}) {
    if (r.header(gone)) return "agent's header " + std::string(gone);
  }
  return "";
}

// What Gemini checks: the real key, the payload naming the path it was
// sent to, and the HMAC-SHA384 of the payload under the real secret.
std::string gemini_signing_fault(const RecordedRequest& r) {
  if (r.header("x-gemini-apikey") != kGeminiKey) return "key";
  const std::string payload = r.header("x-gemini-payload").value_or("");
  const auto mac = hmac_bytes("sha384", as_bytes(kGeminiSecret), as_bytes(payload));
  if (!mac || r.header("x-gemini-signature") != hex_lower(*mac)) return "signature";
  const std::optional<Bytes> decoded = base64_standard_decode(payload);
  if (!decoded) return "payload";
  const auto parsed = parse_json(std::string(decoded->begin(), decoded->end()));
  if (!parsed || json_str_ref(*parsed, "request") != path_of(r.target) || parsed->find("nonce") == nullptr) {
    return "payload";
  }
  return "";
}

// The exchange's reply to a call it takes: enough of each for the client to
// read it.
ScriptedReply coinbase_reply(const RecordedRequest& r) {
  const std::string path = path_of(r.target);
  const auto ok = [](std::string body) { return ScriptedReply{200, {}, std::move(body)}; };
  if (path == "/v2/currencies") return ok(R"({"data":[{"id":"USD","name":"US Dollar","min_size":"0.01"}]})");
  if (path == "/v2/currencies/crypto") {
    return ok(R"({"data":[{"asset_id":"5b71fc48","code":"BTC","name":"Bitcoin","color":"#F7931A",)"
              R"("sort_index":100,"exponent":8,"type":"crypto","address_regex":"^.*$"}]})");
  }
  if (path == "/v2/exchange-rates") return ok(R"({"data":{"currency":"USD","rates":{"BTC":"0.00003","USD":"1"}}})");
  if (path == "/api/v3/brokerage/market/products" || path == "/api/v3/brokerage/products") {
    if (r.target.find("FUTURE") != std::string::npos) return ok(R"({"products":[],"num_products":0})");
    return ok(R"({"products":[{"product_id":"BTC-USD","price":"30100","base_increment":"0.00000001",)"
              R"("quote_increment":"0.01","quote_min_size":"1","quote_max_size":"150000000",)"
              R"("base_min_size":"0.00000001","base_max_size":"3400","base_name":"Bitcoin",)"
              R"("quote_name":"US Dollar","status":"online","cancel_only":false,"limit_only":false,)"
              R"("post_only":false,"trading_disabled":false,"product_type":"SPOT","quote_currency_id":"USD",)"
              R"("base_currency_id":"BTC","price_increment":"0.01","display_name":"BTC-USD",)"
              R"("is_disabled":false,"view_only":false}],"num_products":1})");
  }
  if (path == "/api/v3/brokerage/transaction_summary") {
    return ok(R"({"total_volume":0,"total_fees":0,"fee_tier":{"pricing_tier":"","usd_from":"0",)"
              R"("usd_to":"10000","taker_fee_rate":"0.006","maker_fee_rate":"0.004"}})");
  }
  if (path == "/v2/accounts") {
    return ok(R"({"pagination":{"next_uri":null},"data":[{"id":"acc-btc","name":"BTC Wallet",)"
              R"("primary":true,"type":"wallet","currency":{"code":"BTC","name":"Bitcoin"},)"
              R"("balance":{"amount":"1.50000000","currency":"BTC"}}]})");
  }
  if (path == "/api/v3/brokerage/accounts") {
    return ok(R"({"accounts":[{"uuid":"acc-btc","name":"BTC Wallet","currency":"BTC",)"
              R"("available_balance":{"value":"1.5","currency":"BTC"},"default":true,"active":true,)"
              R"("type":"ACCOUNT_TYPE_CRYPTO","ready":true,"hold":{"value":"0","currency":"BTC"}}],)"
              R"("has_next":false,"cursor":"","size":1})");
  }
  if (r.method == "POST" && path == "/api/v3/brokerage/orders") {
    return ok(R"({"success":true,"success_response":{"order_id":"cb-order-1","product_id":"BTC-USD",)"
              R"("side":"BUY","client_order_id":"c-1"}})");
  }
  if (r.method == "POST" && path == "/api/v3/brokerage/orders/batch_cancel") {
    return ok(R"({"results":[{"success":true,"failure_reason":"UNKNOWN_CANCEL_FAILURE_REASON",)"
              R"("order_id":"cb-order-1"}]})");
  }
  if (r.method == "POST" && path == "/api/v3/brokerage/orders/edit") return ok(R"({"success":true,"errors":[]})");
  return ok(R"({"data":[],"orders":[],"fills":[],"accounts":[],"portfolios":[],"has_next":false,"cursor":""})");
}

ScriptedReply gemini_reply(const RecordedRequest& r) {
  const std::string path = path_of(r.target);
  const auto ok = [](std::string body) { return ScriptedReply{200, {}, std::move(body)}; };
  if (path == "/v1/symbols") return ok(R"(["btcusd"])");
  if (path == "/v1/symbols/details/btcusd") {
    return ok(R"({"symbol":"BTCUSD","base_currency":"BTC","quote_currency":"USD","tick_size":1E-8,)"
              R"("quote_increment":0.01,"min_order_size":"0.00001","status":"open","wrap_enabled":false})");
  }
  if (path == "/v1/balances") {
    return ok(R"([{"type":"exchange","currency":"BTC","amount":"1.5","available":"1.5",)"
              R"("availableForWithdrawal":"1.5"}])");
  }
  const std::string order = R"({"order_id":"106817811","id":"106817811","symbol":"btcusd","exchange":"gemini",)"
                            R"("avg_execution_price":"0.00","side":"buy","type":"exchange limit",)"
                            R"("timestamp":"1700000000","timestampms":1700000000000,"is_live":true,)"
                            R"("is_cancelled":)";
  const std::string order_end = R"(,"is_hidden":false,"was_forced":false,"executed_amount":"0",)"
                                R"("remaining_amount":"0.01","original_amount":"0.01","price":"30000.00"})";
  if (path == "/v1/order/new" || path == "/v1/order/status") return ok(order + "false" + order_end);
  if (path == "/v1/order/cancel") return ok(order + "true" + order_end);
  if (path == "/v1/orders" || path == "/v1/mytrades" || path == "/v1/transfers") return ok("[]");
  return ok("{}");
}

class CcxtCoinbaseAndGemini : public BrokerClientLibraries {
 protected:
  CcxtCoinbaseAndGemini() {
    coinbase_.set_responder([this](const RecordedRequest& r) {
      const std::string path = path_of(r.target);
      const bool public_call = path.starts_with("/api/v3/brokerage/market/") || path == "/v2/currencies" ||
                               path == "/v2/currencies/crypto" || path == "/v2/exchange-rates";
      if (!public_call) {
        const std::string fault = coinbase_signing_fault(r);
        if (!fault.empty()) {
          note_fault("coinbase " + r.method + " " + r.target + ": " + fault);
          return ScriptedReply{401, {}, R"({"error":"unauthorized","message":"Unauthorized"})"};
        }
      }
      return coinbase_reply(r);
    });
    gemini_.set_responder([this](const RecordedRequest& r) {
      const std::string path = path_of(r.target);
      if (r.method == "POST") {
        const std::string fault = gemini_signing_fault(r);
        if (!fault.empty()) {
          note_fault("gemini " + r.target + ": " + fault);
          return ScriptedReply{400, {}, R"({"result":"error","reason":"InvalidSignature","message":"bad"})"};
        }
      }
      return gemini_reply(r);
    });
  }

  void note_fault(std::string fault) {
    std::lock_guard lock(faults_mutex_);
    faults_.push_back(std::move(fault));
  }
  std::vector<std::string> faults() {
    std::lock_guard lock(faults_mutex_);
    return faults_;
  }

  std::mutex faults_mutex_;
  std::vector<std::string> faults_;
};

std::size_t count_calls(const std::vector<RecordedRequest>& sent, std::string_view method, std::string_view path) {
  return static_cast<std::size_t>(std::count_if(sent.begin(), sent.end(), [&](const RecordedRequest& r) {
    return r.method == method && path_of(r.target) == path;
  }));
}

// The step's result, refused by the broker as a permission error whose
// message carries Korva's words.
void expect_refused(const Json& step, std::string_view words) {
  const Json* flag = step.find("ok");
  ASSERT_TRUE(flag != nullptr && flag->is_bool() && !flag->as_bool()) << json_compact(step);
  EXPECT_EQ(json_str_ref(step, "error"), "PermissionDenied") << json_compact(step);
  EXPECT_NE(json_str_ref(step, "message").find(words), std::string::npos) << json_compact(step);
}

// The client's default calls in each of its key set-ups: the markets and
// the balance are read, the order inside the policy goes up once with a
// token signed by the real key file, the one outside it and the withdrawal
// never reach Coinbase, and the cancel goes up.
TEST_F(CcxtCoinbaseAndGemini, CoinbaseWithAKeyFileAPlainSecretOrANewerKey) {
  start();
  const std::string coinbase =
      standin("coinbase", std::string(kCoinbaseKeyName) + ":" + std::string(kCoinbasePem));
  ASSERT_EQ(owner_post("/v1/broker/crypto-policy", R"({"pairs":["BTC/USD"],"max_order_cents":100000})").status, 200);
  for (const std::string setup : {"jwt", "hmac", "eddsa"}) {
    SCOPED_TRACE(setup);
    const std::size_t before = coinbase_.requests().size();
    std::vector<std::string> names;
    for (const char* step : {"markets", "balance", "order", "order-big", "cancel", "withdraw"}) {
      names.push_back("coinbase-" + setup + "-" + step);
    }
    const std::vector<Json> steps = clients(names, coinbase);
    ASSERT_TRUE(ok(steps[0])) << json_compact(steps[0]);
    EXPECT_EQ(json_compact(*steps[0].find("value")), R"(["BTC/USD"])");
    ASSERT_TRUE(ok(steps[1])) << json_compact(steps[1]);
    EXPECT_EQ(json_compact(*steps[1].find("value")), R"({"BTC":1.5})");
    ASSERT_TRUE(ok(steps[2])) << json_compact(steps[2]);
    EXPECT_EQ(json_str_ref(steps[2], "value"), "cb-order-1");
    expect_refused(steps[3], "your limit per order is 1000.00");
    ASSERT_TRUE(ok(steps[4])) << json_compact(steps[4]);
    EXPECT_EQ(json_str_ref(steps[4], "value"), "cb-order-1");
    expect_refused(steps[5], "Withdrawals are never done through Korva");

    const std::vector<RecordedRequest> all = coinbase_.requests();
    const std::vector<RecordedRequest> sent(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    EXPECT_EQ(count_calls(sent, "POST", "/api/v3/brokerage/orders"), 1u);
    EXPECT_EQ(count_calls(sent, "POST", "/api/v3/brokerage/orders/batch_cancel"), 1u);
    EXPECT_EQ(count_calls(sent, "GET", "/v2/accounts"), 1u);
    for (const RecordedRequest& r : sent) {
      EXPECT_FALSE(r.method == "POST" && r.target.starts_with("/v2/")) << r.target;
      if (r.method == "POST" && path_of(r.target) == "/api/v3/brokerage/orders") {
        const auto body = parse_json(r.body);
        ASSERT_TRUE(body) << r.body;
        EXPECT_EQ(json_str_ref(*body, "product_id"), "BTC-USD");
        EXPECT_EQ(json_compact(*body->find("order_configuration")),
                  R"({"limit_limit_gtc":{"base_size":"0.01","limit_price":"30000","post_only":false}})");
      }
    }
  }
  EXPECT_TRUE(faults().empty()) << faults().front();
  EXPECT_EQ(seen_.find("MHcCAQEEIMmvqdhFunUWa1whV2ex1pNOUMPbNuibEnuKYisSD2choAoGCCqGSM49"), std::string::npos);
}

TEST_F(CcxtCoinbaseAndGemini, Gemini) {
  start();
  const std::string gemini = standin("gemini", std::string(kGeminiKey) + ":" + std::string(kGeminiSecret));
  ASSERT_EQ(owner_post("/v1/broker/crypto-policy", R"({"pairs":["BTC/USD"],"max_order_cents":100000})").status, 200);
  const std::vector<Json> steps = clients(
      {"gemini-markets", "gemini-balance", "gemini-order", "gemini-order-big", "gemini-cancel", "gemini-withdraw"},
      gemini);
  ASSERT_TRUE(ok(steps[0])) << json_compact(steps[0]);
  EXPECT_EQ(json_compact(*steps[0].find("value")), R"(["BTC/USD"])");
  ASSERT_TRUE(ok(steps[1])) << json_compact(steps[1]);
  EXPECT_EQ(json_compact(*steps[1].find("value")), R"({"BTC":1.5})");
  ASSERT_TRUE(ok(steps[2])) << json_compact(steps[2]);
  EXPECT_EQ(json_str_ref(steps[2], "value"), "106817811");
  expect_refused(steps[3], "your limit per order is 1000.00");
  ASSERT_TRUE(ok(steps[4])) << json_compact(steps[4]);
  expect_refused(steps[5], "Withdrawals are never done through Korva");

  const std::vector<RecordedRequest> sent = gemini_.requests();
  EXPECT_EQ(count_calls(sent, "POST", "/v1/order/new"), 1u);
  EXPECT_EQ(count_calls(sent, "POST", "/v1/order/cancel"), 1u);
  EXPECT_EQ(count_calls(sent, "POST", "/v1/balances"), 1u);
  for (const RecordedRequest& r : sent) {
    EXPECT_EQ(r.target.find("withdraw"), std::string::npos) << r.target;
    if (r.method == "GET") {
      EXPECT_FALSE(has_header(r, "x-gemini-apikey")) << r.target;
      continue;
    }
    // The parameters travel in the signed payload alone.
    EXPECT_EQ(r.body, "") << r.target;
    if (path_of(r.target) != "/v1/order/new") continue;
    const auto payload = base64_standard_decode(r.header("x-gemini-payload").value_or(""));
    ASSERT_TRUE(payload);
    const auto order = parse_json(std::string(payload->begin(), payload->end()));
    ASSERT_TRUE(order);
    EXPECT_EQ(json_str_ref(*order, "symbol"), "btcusd");
    EXPECT_EQ(json_str_ref(*order, "amount"), "0.01");
    EXPECT_EQ(json_str_ref(*order, "price"), "30000");
  }
  EXPECT_TRUE(faults().empty()) << faults().front();
  EXPECT_EQ(seen_.find(kGeminiSecret), std::string::npos);
}

// The clients' other calls: every read reaches the exchange signed with the
// real key, wherever it lies and whatever its path says (withdrawal lists,
// deposit addresses, transfer lists); an edit is judged as an order, moving
// funds is refused, and a call the broker does not know is refused with the
// call named. Nothing refused reaches the exchange.
TEST_F(CcxtCoinbaseAndGemini, OtherCallsOfBothClients) {
  start();
  const std::string coinbase =
      standin("coinbase", std::string(kCoinbaseKeyName) + ":" + std::string(kCoinbasePem));
  ASSERT_EQ(owner_post("/v1/broker/crypto-policy", R"({"pairs":["BTC/USD"],"max_order_cents":100000})").status, 200);
  struct Read {
    std::string step;
    std::string method;
    std::string path;
  };
  const std::vector<Read> coinbase_reads = {
      {"ticker", "GET", "/api/v3/brokerage/market/products/BTC-USD/ticker"},
      {"book", "GET", "/api/v3/brokerage/market/product_book"},
      {"open", "GET", "/api/v3/brokerage/orders/historical/batch"},
      {"closed", "GET", "/api/v3/brokerage/orders/historical/batch"},
      {"trades", "GET", "/api/v3/brokerage/orders/historical/fills"},
      {"order-status", "GET", "/api/v3/brokerage/orders/historical/cb-order-1"},
      {"deposit-address", "GET", "/v2/accounts/acc-btc/addresses"},
      {"deposits", "GET", "/v2/accounts/acc-btc/deposits"},
      {"withdrawals", "GET", "/v2/accounts/acc-btc/withdrawals"},
      {"ledger", "GET", "/v2/accounts/acc-btc/transactions"},
      {"accounts", "GET", "/api/v3/brokerage/accounts"},
      {"portfolios", "GET", "/api/v3/brokerage/portfolios"},
      {"fees", "GET", "/api/v3/brokerage/transaction_summary"},
  };
  std::vector<std::string> names;
  for (const Read& read : coinbase_reads) names.push_back("coinbase-jwt-" + read.step);
  for (const char* step : {"edit", "edit-big", "transfer", "create-address", "unknown"}) {
    names.push_back(std::string("coinbase-jwt-") + step);
  }
  const std::vector<Json> out = clients(names, coinbase);
  const std::vector<RecordedRequest> sent = coinbase_.requests();
  for (std::size_t i = 0; i < coinbase_reads.size(); ++i) {
    const Read& read = coinbase_reads[i];
    // The client may fail to read the fake's thin answer; what counts is
    // that the call went up and was not refused.
    EXPECT_NE(json_str_ref(out[i], "error"), "PermissionDenied") << read.step << json_compact(out[i]);
    EXPECT_GE(count_calls(sent, read.method, read.path), 1u) << read.step;
  }
  const std::size_t n = coinbase_reads.size();
  expect_refused(out[n], "Korva did NOT send the order");
  expect_refused(out[n + 1], "Korva did NOT send the order");
  expect_refused(out[n + 2], "Withdrawals are never done through Korva");
  expect_refused(out[n + 3], "Withdrawals are never done through Korva");
  expect_refused(out[n + 4], "/api/v3/brokerage/portfolios");
  EXPECT_NE(json_str_ref(out[n + 4], "message").find("Korva does not know this exchange call"), std::string::npos);
  for (const RecordedRequest& r : sent) {
    EXPECT_FALSE(r.method != "GET" && path_of(r.target) != "/api/v3/brokerage/orders") << r.method << r.target;
  }

  const std::string gemini = standin("gemini", std::string(kGeminiKey) + ":" + std::string(kGeminiSecret));
  const std::vector<Read> gemini_reads = {
      {"ticker", "GET", "/v1/pubticker/btcusd"},  {"book", "GET", "/v1/book/btcusd"},
      {"open", "POST", "/v1/orders"},             {"trades", "POST", "/v1/mytrades"},
      {"order-status", "POST", "/v1/order/status"}, {"deposit-address", "POST", "/v1/addresses/bitcoin"},
      {"transfers", "POST", "/v1/transfers"},     {"fees", "POST", "/v1/notionalvolume"},
  };
  std::vector<std::string> gemini_names;
  for (const Read& read : gemini_reads) gemini_names.push_back("gemini-" + read.step);
  gemini_names.push_back("gemini-create-address");
  gemini_names.push_back("gemini-unknown");
  const std::vector<Json> gemini_out = clients(gemini_names, gemini);
  const std::vector<RecordedRequest> gemini_sent = gemini_.requests();
  for (std::size_t i = 0; i < gemini_reads.size(); ++i) {
    const Read& read = gemini_reads[i];
    EXPECT_TRUE(ok(gemini_out[i])) << read.step << json_compact(gemini_out[i]);
    EXPECT_EQ(count_calls(gemini_sent, read.method, read.path), 1u) << read.step;
  }
  const std::size_t m = gemini_reads.size();
  expect_refused(gemini_out[m], "Withdrawals are never done through Korva");
  expect_refused(gemini_out[m + 1], "/v1/account/rename");
  for (const RecordedRequest& r : gemini_sent) {
    EXPECT_EQ(r.target.find("newAddress"), std::string::npos) << r.target;
    EXPECT_EQ(r.target.find("rename"), std::string::npos) << r.target;
  }
  EXPECT_TRUE(faults().empty()) << faults().front();
}

#endif  // KORVA_SDK_DIR

}  // namespace
}  // namespace korva
