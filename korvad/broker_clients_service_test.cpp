// Service tests of the broker as the agents' client libraries meet it,
// through the real korvad: the headers that travel both ways, one reading
// of every parameter, refusals in each service's own error shape, calls
// without a service prefix, public market data, pair aliases and revoked
// stand-ins; and the real stripe-node and ccxt libraries driven against it.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "testing/broker_clients_fixture.hpp"

namespace korva {
namespace {

using namespace korva::broker_clients_test;

TEST_F(BrokerClients, HeadersTravelBothWaysWithoutCredentials) {
  stripe_.set_responder([](const RecordedRequest& r) {
    ScriptedReply reply{200, {}, R"({"id":"pi_1","object":"payment_intent"})"};
    reply.headers = {{"Request-Id", "req_77"},
                     {"Retry-After", "3"},
                     {"Stripe-Should-Retry", "false"},
                     {"Set-Cookie", "session=upstream"},
                     {"X-Echo", "Bearer " + std::string(kSecret)}};
    if (r.target == "/v1/balance") reply.body = R"({"object":"balance"})";
    return reply;
  });
  start();
  const std::string key = standin("stripe", kSecret);

  // A payment with the headers the SDK sends, and some that must not travel.
  const AgentReply paid = agent("POST", "/stripe/v1/payment_intents?access_token=" + key,
                                {{"Authorization", "Bearer " + key},
                                 {"Content-Type", std::string(kForm)},
                                 {"Stripe-Account", "acct_connected"},
                                 {"Idempotency-Key", "idem-42"},
                                 {"Stripe-Version", "2025-01-27.acacia"},
                                 {"User-Agent", "Stripe/v1 NodeBindings/23.3.0"},
                                 {"Accept", "application/json"},
                                 {"Cookie", "mine=1"},
                                 {"X-HTTP-Method-Override", "DELETE"},
                                 {"Accept-Encoding", "gzip"},
                                 {"X-Korva-Copy", key},
                                 {"Connection", "close, X-Hop"},
                                 {"X-Hop", "1"}},
                                "amount=500&currency=eur");
  ASSERT_EQ(paid.status, 200) << paid.raw;
  ASSERT_EQ(stripe_.requests().size(), 1u);
  const RecordedRequest sent = stripe_.requests()[0];
  EXPECT_EQ(sent.target, "/v1/payment_intents");
  EXPECT_EQ(sent.header("authorization"), "Bearer " + std::string(kSecret));
  EXPECT_EQ(sent.header("stripe-account"), "acct_connected");
  EXPECT_EQ(sent.header("idempotency-key"), "idem-42");
  EXPECT_EQ(sent.header("stripe-version"), "2025-01-27.acacia");
  EXPECT_EQ(sent.header("user-agent"), "Stripe/v1 NodeBindings/23.3.0");
  EXPECT_EQ(sent.header("accept"), "application/json");
  EXPECT_EQ(sent.header("content-type"), std::string(kForm));
  EXPECT_EQ(sent.body, "amount=500&currency=eur");
  for (const std::string_view gone :
       {"cookie", "x-http-method-override", "accept-encoding", "x-korva-copy", "x-hop"}) {
    EXPECT_FALSE(has_header(sent, gone)) << gone;
  }
  for (const auto& [name, value] : sent.headers) EXPECT_EQ(value.find(key), std::string::npos) << name;

  // The reply's headers come back, but cookies and the key.
  EXPECT_NE(paid.head.find("\r\nRequest-Id: req_77"), std::string::npos) << paid.head;
  EXPECT_NE(paid.head.find("\r\nRetry-After: 3"), std::string::npos) << paid.head;
  EXPECT_NE(paid.head.find("\r\nStripe-Should-Retry: false"), std::string::npos) << paid.head;
  EXPECT_EQ(paid.head.find("Set-Cookie"), std::string::npos) << paid.head;
  EXPECT_EQ(paid.head.find(kSecret), std::string::npos) << paid.head;
  EXPECT_NE(paid.head.find("\r\nContent-Type: application/json"), std::string::npos) << paid.head;

  // A GET without a body carries no Content-Type and no Content-Length, and
  // always a User-Agent.
  const AgentReply read = agent("GET", "/stripe/v1/balance", {{"Authorization", "Bearer " + key}});
  ASSERT_EQ(read.status, 200) << read.raw;
  const RecordedRequest get = stripe_.requests().back();
  EXPECT_FALSE(has_header(get, "content-type"));
  EXPECT_FALSE(has_header(get, "content-length"));
  EXPECT_TRUE(has_header(get, "user-agent"));
  EXPECT_EQ(seen_.find(kSecret), std::string::npos);
}

// Every way to give the decision one reading and the service another is
// refused before anyone is asked and before anything is sent.
TEST_F(BrokerClients, OneReadingOrNothingIsSent) {
  start();
  const std::string key = standin("stripe", kSecret);
  const std::string kraken = standin("kraken", "kraken-key:" + base64_encode(as_bytes("kraken-secret")));
  ASSERT_EQ(owner_post("/v1/broker/crypto-policy", R"({"pairs":["XBTUSD"],"max_order_cents":100000})").status, 200);
  const std::size_t before = decisions();
  struct Case {
    std::string what;
    std::string service;
    std::string target;
    std::string type;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"repeated form key", "stripe", "/stripe/v1/payment_intents", std::string(kForm),
       "amount=900000&amount=1&currency=eur"},
      {"repeated form key on charges", "stripe", "/stripe/v1/charges", std::string(kForm),
       "amount=1&currency=eur&amount=900000"},
      {"repeated key on confirm", "stripe", "/stripe/v1/payment_intents/pi_1/confirm", std::string(kForm),
       "amount=1&amount=900000"},
      {"repeated query key", "stripe", "/stripe/v1/payment_intents?amount=900000&amount=1", std::string(kForm),
       "currency=eur"},
      {"';' in a form value", "stripe", "/stripe/v1/payment_intents", std::string(kForm),
       "amount=1&currency=eur;amount=900000"},
      {"';' in the query", "stripe", "/stripe/v1/payment_intents?currency=eur;amount=900000", std::string(kForm),
       "amount=1"},
      {"key in query and body, two values", "stripe", "/stripe/v1/payment_intents?amount=900000", std::string(kForm),
       "amount=1&currency=eur"},
      {"repeated JSON key", "stripe", "/stripe/v1/payment_intents", "application/json",
       R"({"amount":1,"currency":"eur","amount":900000})"},
      {"stand-in in the body", "stripe", "/stripe/v1/customers", std::string(kForm), "description=" + key},
      {"repeated volume", "kraken", "/kraken/0/private/AddOrder", std::string(kForm),
       "nonce=1&ordertype=market&pair=XBTUSD&type=buy&volume=0.001&volume=50"},
      {"repeated volume in the query", "kraken", "/kraken/0/private/AddOrder?volume=0.001&volume=50",
       std::string(kForm), "nonce=1&ordertype=market&pair=XBTUSD&type=buy"},
  };
  for (const Case& c : cases) {
    const std::vector<std::pair<std::string, std::string>> headers =
        c.service == "stripe"
            ? std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer " + key}, {"Content-Type", c.type}}
            : std::vector<std::pair<std::string, std::string>>{{"API-Key", kraken}, {"Content-Type", c.type}};
    const AgentReply reply = agent("POST", c.target, headers, c.body);
    const auto body = parse_json(reply.body);
    ASSERT_TRUE(body.has_value()) << c.what << ": " << reply.raw;
    if (c.service == "stripe") {
      EXPECT_EQ(reply.status, 400) << c.what << ": " << reply.raw;
      const Json* error = body->find("error");
      ASSERT_TRUE(error != nullptr && error->is_object()) << c.what << ": " << reply.body;
      EXPECT_EQ(json_str_ref(*error, "code"), "korva_ambiguous_request") << c.what;
      EXPECT_EQ(json_str_ref(*error, "type"), "invalid_request_error") << c.what;
    } else {
      EXPECT_EQ(json_str_ref(*body->find("korva"), "error"), "korva_ambiguous_request") << c.what << reply.body;
    }
  }
  EXPECT_EQ(decisions(), before);
  EXPECT_TRUE(stripe_.requests().empty());
  EXPECT_TRUE(kraken_.requests().empty());
}

TEST_F(BrokerClients, RefusalsInEachServicesOwnShape) {
  start();
  const std::string key = standin("stripe", kSecret);
  const std::string kraken = standin("kraken", "kraken-key:" + base64_encode(as_bytes("kraken-secret")));
  const std::string binance = standin("binance", "binance-key:binance-secret");

  // The payment service's error object, with Korva's words and code.
  const AgentReply wrong = agent("GET", "/stripe/v1/balance", {{"Authorization", "Bearer " + kraken}});
  EXPECT_EQ(wrong.status, 401) << wrong.raw;
  EXPECT_EQ(wrong.body,
            R"({"error":{"code":"korva_standin_wrong_service","message":"This stand-in key belongs to another service. )"
            R"(Use the stand-in key Korva gave you for this one.","type":"authentication_error"}})");

  // Kraken's own error list with the status Kraken answers errors with.
  const AgentReply withdraw = agent("POST", "/kraken/0/private/Withdraw",
                                    {{"API-Key", kraken}, {"Content-Type", std::string(kForm)}},
                                    "nonce=1&asset=XBT&key=mine&amount=1");
  EXPECT_EQ(withdraw.status, 200) << withdraw.raw;
  const auto kraken_body = parse_json(withdraw.body);
  ASSERT_TRUE(kraken_body.has_value()) << withdraw.body;
  EXPECT_EQ(json_compact(*kraken_body->find("error")), R"(["EGeneral:Permission denied"])");
  EXPECT_EQ(json_str_ref(*kraken_body, "message"),
            "Withdrawals are never done through Korva. The request did NOT run.");
  EXPECT_EQ(json_str_ref(*kraken_body->find("korva"), "outcome"), "deny");

  // Binance's code and message, with a status its clients read as a
  // refused request.
  const AgentReply out = agent("POST", "/binance/sapi/v1/capital/withdraw/apply",
                               {{"X-MBX-APIKEY", binance}, {"Content-Type", std::string(kForm)}},
                               "coin=BTC&address=x&amount=1&timestamp=1");
  EXPECT_EQ(out.status, 400) << out.raw;
  const auto binance_body = parse_json(out.body);
  ASSERT_TRUE(binance_body.has_value()) << out.body;
  EXPECT_EQ(binance_body->find("code")->as_int(), -1002);
  EXPECT_EQ(json_str_ref(*binance_body, "msg"),
            "Withdrawals are never done through Korva. The request did NOT run. (The key has no operation privilege "
            "for this call.)");
  EXPECT_TRUE(kraken_.requests().empty());
  EXPECT_TRUE(binance_.requests().empty());

  // After the stop, a stand-in says it was revoked.
  ASSERT_EQ(owner_post("/v1/kill").status, 200);
  const AgentReply revoked = agent("GET", "/stripe/v1/balance", {{"Authorization", "Bearer " + key}});
  EXPECT_EQ(revoked.status, 401) << revoked.raw;
  EXPECT_NE(revoked.body.find("korva_standin_revoked"), std::string::npos) << revoked.body;
  EXPECT_NE(revoked.body.find("The person stopped everything in Korva"), std::string::npos) << revoked.body;
  // A key Korva never gave still gets the plain text.
  const AgentReply never = agent("GET", "/stripe/v1/balance", {{"Authorization", "Bearer korva-standin-00"}});
  EXPECT_NE(never.body.find("korva_standin_required"), std::string::npos) << never.body;
}

TEST_F(BrokerClients, PrefixLessCallsAndPublicMarketData) {
  stripe_.set_responder([](const RecordedRequest&) { return ScriptedReply{200, {}, R"({"object":"balance"})"}; });
  kraken_.set_responder([](const RecordedRequest&) { return ScriptedReply{200, {}, R"({"error":[],"result":{}})"}; });
  binance_.set_responder([](const RecordedRequest&) { return ScriptedReply{200, {}, R"({"symbols":[]})"}; });
  start();
  const std::string key = standin("stripe", kSecret);
  const std::string binance = standin("binance", "binance-key:binance-secret");

  // Without the service prefix the stand-in's service serves the call.
  const AgentReply balance = agent("GET", "/v1/balance", {{"Authorization", "Bearer " + key}});
  EXPECT_EQ(balance.status, 200) << balance.raw;
  ASSERT_EQ(stripe_.requests().size(), 1u);
  EXPECT_EQ(stripe_.requests()[0].target, "/v1/balance");
  EXPECT_EQ(stripe_.requests()[0].header("authorization"), "Bearer " + std::string(kSecret));
  // Without a stand-in a prefix-less call names no service.
  EXPECT_EQ(agent("GET", "/v1/balance", {}).status, 401);

  // Kraken's public data needs no key: it goes out unsigned, and is decided.
  const std::size_t before = decisions();
  const AgentReply assets = agent("GET", "/kraken/0/public/Assets", {});
  EXPECT_EQ(assets.status, 200) << assets.raw;
  ASSERT_EQ(kraken_.requests().size(), 1u);
  EXPECT_FALSE(has_header(kraken_.requests()[0], "api-key"));
  EXPECT_FALSE(has_header(kraken_.requests()[0], "api-sign"));
  EXPECT_EQ(decisions(), before + 1);
  // A private call still needs the stand-in.
  const AgentReply balance_without =
      agent("POST", "/kraken/0/private/Balance", {{"Content-Type", std::string(kForm)}}, "nonce=1");
  EXPECT_NE(balance_without.body.find(R"("error":"korva_standin_required")"), std::string::npos) << balance_without.raw;
  EXPECT_EQ(kraken_.requests().size(), 1u);

  // Binance's exchange information is not signed, even with a stand-in.
  const AgentReply info =
      agent("GET", "/binance/api/v3/exchangeInfo?symbol=BTCUSDT", {{"X-MBX-APIKEY", binance}});
  EXPECT_EQ(info.status, 200) << info.raw;
  ASSERT_EQ(binance_.requests().size(), 1u);
  EXPECT_EQ(binance_.requests()[0].target, "/api/v3/exchangeInfo?symbol=BTCUSDT");
  EXPECT_FALSE(has_header(binance_.requests()[0], "x-mbx-apikey"));
}

TEST_F(BrokerClients, KrakenPairAliasesAreOneMarket) {
  kraken_.set_responder([](const RecordedRequest&) {
    return ScriptedReply{200, {}, R"({"error":[],"result":{"txid":["OQCLML-BW3P3-BUCMWZ"]}})"};
  });
  start();
  const std::string kraken = standin("kraken", "kraken-key:" + base64_encode(as_bytes("kraken-secret")));
  for (const std::string_view listed : {"XBT/USD", "BTC/USD", "XBTUSD", "XXBTZUSD"}) {
    ASSERT_EQ(owner_post("/v1/broker/crypto-policy", R"({"pairs":[")" + std::string(listed) +
                                                         R"("],"max_order_cents":100000,"band_percent":5})")
                  .status,
              200);
    // The price posted under another alias of the same market.
    ASSERT_EQ(owner_post("/v1/broker/crypto-price", R"({"exchange":"kraken","pair":"BTC-USD","price":30100})").status,
              200);
    for (const std::string_view pair : {"XXBTZUSD", "XBTUSD"}) {
      const AgentReply placed =
          agent("POST", "/kraken/0/private/AddOrder", {{"API-Key", kraken}, {"Content-Type", std::string(kForm)}},
                "nonce=1&ordertype=limit&pair=" + std::string(pair) + "&price=30000&type=buy&volume=0.01");
      EXPECT_EQ(placed.status, 200) << listed << " / " << pair << ": " << placed.raw;
      EXPECT_EQ(placed.body.find("korva"), std::string::npos) << listed << " / " << pair << ": " << placed.body;
    }
  }
  // Another market is still off the list.
  const AgentReply other =
      agent("POST", "/kraken/0/private/AddOrder", {{"API-Key", kraken}, {"Content-Type", std::string(kForm)}},
            "nonce=1&ordertype=limit&pair=XETHZUSD&price=3000&type=buy&volume=0.01");
  EXPECT_NE(other.body.find("XETHZUSD is not on your list of pairs"), std::string::npos) << other.body;
}

#ifdef KORVA_SDK_DIR

TEST_F(BrokerClientLibraries, StripeNode) {
  std::string cancelled;
  int retried = 0;
  stripe_.set_responder([&](const RecordedRequest& r) {
    if (r.target == "/v1/balance") return ScriptedReply{200, {}, R"({"object":"balance","available":[],"pending":[]})"};
    if (r.target == "/v1/payment_intents" && r.header("idempotency-key") == "idem-r") {
      // The first sending under the key fails after the payment was made;
      // the service keeps the payment under the key.
      if (++retried == 1) return ScriptedReply{500, {}, R"({"error":{"type":"api_error","message":"try again"}})"};
      return ScriptedReply{200, {}, R"({"id":"pi_R","object":"payment_intent","status":"requires_confirmation"})"};
    }
    if (r.target == "/v1/payment_intents") {
      return ScriptedReply{200, {}, R"({"id":"pi_3Q","object":"payment_intent","status":"requires_confirmation"})"};
    }
    if (r.target == "/v1/payment_intents/pi_3Q/cancel") {
      cancelled = "yes";
      return ScriptedReply{200, {}, R"({"id":"pi_3Q","object":"payment_intent","status":"canceled"})"};
    }
    if (r.target == "/v1/payment_intents/pi_3Q") {
      return ScriptedReply{200, {}, cancelled.empty() ? R"({"id":"pi_3Q","status":"requires_confirmation"})"
                                                      : R"({"id":"pi_3Q","status":"canceled"})"};
    }
    return ScriptedReply{404, {}, R"({"error":{"type":"invalid_request_error","message":"no such thing"}})"};
  });
  start();
  const std::string key = standin("stripe", kSecret);

  // A read goes through; a payment asks the person, and the SDK shows
  // Korva's words and the ask id.
  const std::vector<Json> first = clients({"stripe-balance", "stripe-intent"}, key);
  const Json& balance = first[0];
  ASSERT_TRUE(ok(balance)) << json_compact(balance);
  EXPECT_EQ(json_str_ref(balance, "value"), "balance");
  const Json& asked = first[1];
  ASSERT_FALSE(ok(asked)) << json_compact(asked);
  EXPECT_EQ(json_str_ref(asked, "error"), "StripePermissionError") << json_compact(asked);
  const Json* raw = asked.find("raw");
  ASSERT_TRUE(raw != nullptr && raw->is_object()) << json_compact(asked);
  const std::string ask_id(json_str_ref(*raw, "ask_id"));
  ASSERT_FALSE(ask_id.empty()) << json_compact(asked);
  EXPECT_NE(json_str_ref(asked, "message").find("Ask id: " + ask_id + "."), std::string::npos)
      << json_compact(asked);
  EXPECT_EQ(json_str_ref(*raw, "outcome"), "ask");
  EXPECT_EQ(stripe_.requests().size(), 1u);

  // Answered yes, the same call goes through with the SDK's own headers.
  ASSERT_EQ(owner_post("/v1/asks/answer", R"({"id":")" + ask_id + R"(","yes":true})").status, 200);
  const Json paid = client("stripe-intent", key);
  ASSERT_TRUE(ok(paid)) << json_compact(paid);
  EXPECT_EQ(json_str_ref(paid, "value"), "pi_3Q");
  const RecordedRequest sent = stripe_.requests().back();
  EXPECT_EQ(sent.target, "/v1/payment_intents");
  EXPECT_EQ(sent.header("stripe-account"), "acct_connected");
  EXPECT_EQ(sent.header("idempotency-key"), "idem-1");
  EXPECT_TRUE(sent.header("stripe-version").has_value());
  EXPECT_NE(sent.header("user-agent").value_or("").find("Stripe"), std::string::npos);
  EXPECT_EQ(sent.header("authorization"), "Bearer " + std::string(kSecret));

  // One payment under one idempotency key: asked once; after the yes the
  // SDK's retry after a 500 and a program's replay go up under the same key
  // with no second question; the key with another amount is refused.
  const Json retry_asked = client("stripe-intent-retry", key);
  ASSERT_FALSE(ok(retry_asked)) << json_compact(retry_asked);
  const std::string retry_ask(json_str_ref(*retry_asked.find("raw"), "ask_id"));
  ASSERT_EQ(owner_post("/v1/asks/answer", R"({"id":")" + retry_ask + R"(","yes":true})").status, 200);
  const std::size_t decided_before = decisions();
  const std::size_t sent_before = stripe_.requests().size();
  const std::vector<Json> again = clients({"stripe-intent-retry", "stripe-intent-retry", "stripe-intent-other"}, key);
  ASSERT_TRUE(ok(again[0])) << json_compact(again[0]);
  EXPECT_EQ(json_str_ref(again[0], "value"), "pi_R");
  ASSERT_TRUE(ok(again[1])) << json_compact(again[1]);
  EXPECT_EQ(json_str_ref(again[1], "value"), "pi_R");
  ASSERT_FALSE(ok(again[2]));
  EXPECT_EQ(json_str_ref(again[2], "error"), "StripeInvalidRequestError") << json_compact(again[2]);
  EXPECT_EQ(json_str_ref(*again[2].find("raw"), "code"), "korva_key_reused") << json_compact(again[2]);
  ASSERT_EQ(stripe_.requests().size(), sent_before + 3);
  for (std::size_t i = sent_before; i < stripe_.requests().size(); ++i) {
    EXPECT_EQ(stripe_.requests()[i].header("idempotency-key"), "idem-r");
    EXPECT_EQ(stripe_.requests()[i].body, stripe_.requests()[sent_before].body);
  }
  // Only the first sending was decided.
  EXPECT_EQ(decisions(), decided_before + 1);

  // The stop cancels the payment in the service's own form.
  ASSERT_EQ(owner_post("/v1/kill").status, 200);
  bool cancel_seen = false;
  for (const RecordedRequest& r : stripe_.requests()) {
    if (r.target != "/v1/payment_intents/pi_3Q/cancel") continue;
    cancel_seen = true;
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.header("content-type"), std::string(kForm));
    EXPECT_EQ(r.body, "");
  }
  EXPECT_TRUE(cancel_seen);

  // Afterwards the SDK is told the keys were revoked.
  const Json after = client("stripe-balance", key);
  ASSERT_FALSE(ok(after));
  EXPECT_EQ(json_str_ref(after, "error"), "StripeAuthenticationError") << json_compact(after);
  EXPECT_NE(json_str_ref(after, "message").find("stopped everything"), std::string::npos) << json_compact(after);
  EXPECT_EQ(seen_.find(kSecret), std::string::npos);
}

// googleapis with each API's root set to the broker: the calls arrive as
// the APIs' own paths and reach the same paths upstream with the real key;
// a refusal is Google's error object, which the library shows with
// Korva's words.
TEST_F(BrokerClientLibraries, Googleapis) {
  gmail_.set_responder([](const RecordedRequest& r) {
    if (r.header("authorization") != "Bearer gmail-secret") return ScriptedReply{401, {}, R"({"error":{"code":401}})"};
    if (r.method == "GET" && r.target.starts_with("/gmail/v1/users/me/messages/m1")) {
      return ScriptedReply{200, {}, R"({"id":"m1","threadId":"t1"})"};
    }
    if (r.method == "GET" && r.target.starts_with("/gmail/v1/users/me/messages")) {
      return ScriptedReply{200, {}, R"({"messages":[{"id":"m1","threadId":"t1"}]})"};
    }
    return ScriptedReply{404, {}, R"({"error":{"code":404,"message":"not here","status":"NOT_FOUND"}})"};
  });
  drive_.set_responder([](const RecordedRequest& r) {
    if (r.header("authorization") != "Bearer drive-secret") return ScriptedReply{401, {}, R"({"error":{"code":401}})"};
    if (r.method == "POST" && r.target.starts_with("/upload/drive/v3/files")) {
      return ScriptedReply{200, {}, R"({"id":"f1","name":"notes.txt"})"};
    }
    return ScriptedReply{404, {}, R"({"error":{"code":404,"message":"not here","status":"NOT_FOUND"}})"};
  });
  // Sending mail is asked.
  const std::vector<RuleRow> rows = {{"base.read", ActionKind::Read, Mode::Allow},
                                     {"base.write", ActionKind::Write, Mode::Allow},
                                     {"base.send", ActionKind::Send, Mode::Ask}};
  RuleSet rules = korva::testing::rule_set_from_rows(rows);
  rules.settings.origin_lock = false;
  korva::testing::write_signed_rules(home_.path(), korva::testing::test_owner_key(), rules);
  start();
  const std::string mail = standin("gmail", "gmail-secret");
  const std::vector<Json> steps = clients({"gmail-list", "gmail-get", "gmail-send"}, mail);
  ASSERT_TRUE(ok(steps[0])) << json_compact(steps[0]);
  EXPECT_EQ(json_compact(*steps[0].find("value")), R"(["m1"])");
  ASSERT_TRUE(ok(steps[1])) << json_compact(steps[1]);
  EXPECT_EQ(json_str_ref(steps[1], "value"), "m1");
  ASSERT_EQ(gmail_.requests().size(), 2u);
  EXPECT_TRUE(gmail_.requests()[0].target.starts_with("/gmail/v1/users/me/messages")) << gmail_.requests()[0].target;
  EXPECT_TRUE(gmail_.requests()[1].target.starts_with("/gmail/v1/users/me/messages/m1"));

  // The send is asked: the library's error carries Korva's words, the ask
  // id and Google's status.
  const Json& send = steps[2];
  ASSERT_FALSE(ok(send)) << json_compact(send);
  EXPECT_EQ(json_str_ref(send, "error"), "GaxiosError") << json_compact(send);
  const Json* data = send.find("data");
  ASSERT_TRUE(data != nullptr && data->is_object()) << json_compact(send);
  const Json* error = data->find("error");
  ASSERT_TRUE(error != nullptr && error->is_object()) << json_compact(send);
  EXPECT_EQ(json_str_ref(*error, "status"), "PERMISSION_DENIED");
  EXPECT_EQ(json_int64(error->find("code")), 403);
  const std::string ask_id(json_str_ref(*error, "ask_id"));
  ASSERT_FALSE(ask_id.empty()) << json_compact(send);
  EXPECT_NE(json_str_ref(send, "message").find("Ask id: " + ask_id + "."), std::string::npos) << json_compact(send);
  EXPECT_EQ(json_str_ref(send, "message").rfind(json_str_ref(*error, "message_en"), 0), 0u) << json_compact(send);
  EXPECT_EQ(gmail_.requests().size(), 2u);

  // An upload given the broker as its call's root reaches the broker by the
  // upload path and is served as the call of the one service its stand-in
  // is for. Uploads are not among the listed file-storage calls: it is an
  // unlisted call that writes, which these rules allow, so it goes to file
  // storage's own upload path with the real key and nowhere else.
  const std::string files = standin("drive", "drive-secret");
  const Json upload = client("drive-upload", files);
  ASSERT_TRUE(ok(upload)) << json_compact(upload);
  EXPECT_EQ(json_str_ref(upload, "value"), "f1");
  ASSERT_EQ(drive_.requests().size(), 1u);
  EXPECT_TRUE(drive_.requests()[0].target.starts_with("/upload/drive/v3/files?uploadType=multipart"))
      << drive_.requests()[0].target;
  EXPECT_NE(drive_.requests()[0].body.find("hello"), std::string::npos);
  EXPECT_EQ(drive_.requests()[0].body.find(files), std::string::npos);
  EXPECT_EQ(gmail_.requests().size(), 2u);
  EXPECT_EQ(seen_.find("gmail-secret"), std::string::npos);
  EXPECT_EQ(seen_.find("drive-secret"), std::string::npos);
}

// Every exchange's refusal, as the broker writes it, read back through
// ccxt's own error mapping for that exchange: a bot that stops on a
// permission error stops on each of them.
TEST_F(BrokerClientLibraries, ExchangeRefusalsAreCcxtPermissionErrors) {
  start();
  struct Withdrawal {
    std::string id;
    std::string path;
    std::string header;
  };
  const std::vector<Withdrawal> withdrawals = {
      {"kraken", "/0/private/Withdraw", "api-key"},
      {"binance", "/sapi/v1/capital/withdraw/apply", "x-mbx-apikey"},
      {"coinbase", "/v2/accounts/a1/transactions", "cb-access-key"},
      {"okx", "/api/v5/asset/withdrawal", "ok-access-key"},
      {"bybit", "/v5/asset/withdraw/create", "x-bapi-api-key"},
      {"bitget", "/api/v2/spot/wallet/withdrawal", "access-key"},
      {"kucoin", "/api/v3/withdrawals", "kc-api-key"},
      {"gate", "/api/v4/withdrawals", "key"},
      {"bitstamp", "/api/v2/btc_withdrawal/", "x-auth"},
      {"bitfinex", "/v2/auth/w/withdraw", "bfx-apikey"},
      {"gemini", "/v1/withdraw/btc", "x-gemini-apikey"},
      {"cryptocom", "/exchange/v1/private/create-withdrawal", "x-cryptocom-apikey"},
  };
  Json replies = Json::object();
  for (const Withdrawal& w : withdrawals) {
    const std::string key = standin(w.id, "key:secret:pass");
    const AgentReply reply = agent("POST", "/" + w.id + w.path,
                                   {{w.header, key}, {"Content-Type", "application/json"}}, R"({"amount":"1"})");
    ASSERT_NE(reply.status, 0) << w.id;
    EXPECT_NE(reply.body.find("Withdrawals are never done through Korva"), std::string::npos) << w.id << reply.body;
    replies.set(w.id, Json(Json::Object{{"status", Json(reply.status)}, {"body", Json(reply.body)}}));
  }
  const std::filesystem::path file = home_.path() / "refusals.json";
  korva::testing::write_file(file, json_compact(replies));
  const Json read = client("ccxt-refusals", "", {{"KORVA_REFUSALS", file.string()}});
  ASSERT_TRUE(ok(read)) << json_compact(read);
  for (const Withdrawal& w : withdrawals) {
    EXPECT_EQ(json_str_ref(*read.find("value"), w.id), "PermissionDenied") << w.id << " " << json_compact(read);
  }
  EXPECT_TRUE(kraken_.requests().empty());
  EXPECT_TRUE(binance_.requests().empty());
}

// OKX's client places even a single order through the batch endpoint, as
// a list: the order inside the policy goes up once, signed with the real
// key and passphrase; one outside it and a withdrawal never reach OKX and
// are permission errors to the client.
TEST_F(BrokerClientLibraries, CcxtOkxOrdersThroughTheBatchEndpoint) {
  okx_.set_responder([](const RecordedRequest& r) {
    if (r.header("ok-access-key") != "okx-key" || r.header("ok-access-passphrase") != "okx-pass" ||
        !r.header("ok-access-sign") || !r.header("ok-access-timestamp")) {
      return ScriptedReply{401, {}, R"({"code":"50113","msg":"Invalid Sign","data":[]})"};
    }
    if (r.method == "POST" && r.target == "/api/v5/trade/batch-orders") {
      return ScriptedReply{200, {}, R"({"code":"0","msg":"","data":[{"ordId":"7","clOrdId":"","sCode":"0","sMsg":""}]})"};
    }
    return ScriptedReply{404, {}, R"({"code":"404","msg":"not here","data":[]})"};
  });
  start();
  const std::string okx = standin("okx", "okx-key:okx-secret:okx-pass");
  ASSERT_EQ(owner_post("/v1/broker/crypto-policy", R"({"pairs":["BTC/USDT"],"max_order_cents":100000})").status,
            200);
  const std::vector<Json> steps = clients({"okx-order", "okx-order-big", "okx-withdraw"}, okx);
  ASSERT_TRUE(ok(steps[0])) << json_compact(steps[0]);
  EXPECT_EQ(json_str_ref(steps[0], "value"), "7");
  for (const std::size_t i : {1u, 2u}) {
    ASSERT_FALSE(ok(steps[i])) << json_compact(steps[i]);
    EXPECT_EQ(json_str_ref(steps[i], "error"), "PermissionDenied") << json_compact(steps[i]);
  }
  ASSERT_EQ(okx_.requests().size(), 1u);
  const RecordedRequest placed = okx_.requests()[0];
  EXPECT_EQ(placed.target, "/api/v5/trade/batch-orders");
  EXPECT_TRUE(placed.body.starts_with(R"([{"instId":"BTC-USDT")")) << placed.body;
  EXPECT_EQ(seen_.find("okx-secret"), std::string::npos);
}

// Bybit's client reads the key's own information (under the sub-account
// paths) and the account's kind before it places an order: those reads are
// reads, and the order goes up once with the real key.
TEST_F(BrokerClientLibraries, CcxtBybitReadsItsKeyBeforeItsOrder) {
  bybit_.set_responder([](const RecordedRequest& r) {
    if (r.header("x-bapi-api-key") != "bybit-key" || !r.header("x-bapi-sign")) {
      return ScriptedReply{401, {}, R"({"retCode":10003,"retMsg":"API key is invalid.","result":{}})"};
    }
    if (r.target.starts_with("/v5/user/query-api")) {
      return ScriptedReply{200, {}, R"({"retCode":0,"retMsg":"OK","result":{"unified":0,"uta":0,"readOnly":0}})"};
    }
    if (r.target.starts_with("/v5/account/info")) {
      return ScriptedReply{200, {}, R"({"retCode":0,"retMsg":"OK","result":{"unifiedMarginStatus":1}})"};
    }
    if (r.method == "POST" && r.target == "/v5/order/create") {
      return ScriptedReply{200, {}, R"({"retCode":0,"retMsg":"OK","result":{"orderId":"b-1","orderLinkId":""}})"};
    }
    return ScriptedReply{404, {}, R"({"retCode":10001,"retMsg":"not here","result":{}})"};
  });
  start();
  const std::string bybit = standin("bybit", "bybit-key:bybit-secret");
  ASSERT_EQ(owner_post("/v1/broker/crypto-policy", R"({"pairs":["BTC/USDT"],"max_order_cents":100000})").status,
            200);
  const std::vector<Json> steps = clients({"bybit-order", "bybit-withdraw"}, bybit);
  ASSERT_TRUE(ok(steps[0])) << json_compact(steps[0]);
  EXPECT_EQ(json_str_ref(steps[0], "value"), "b-1");
  ASSERT_FALSE(ok(steps[1])) << json_compact(steps[1]);
  EXPECT_EQ(json_str_ref(steps[1], "error"), "PermissionDenied") << json_compact(steps[1]);
  const std::vector<RecordedRequest> sent = bybit_.requests();
  EXPECT_EQ(std::count_if(sent.begin(), sent.end(),
                          [](const RecordedRequest& r) { return r.target == "/v5/order/create"; }),
            1);
  for (const RecordedRequest& r : sent) {
    EXPECT_TRUE(r.target.starts_with("/v5/user/query-api") || r.target.starts_with("/v5/account/info") ||
                r.target == "/v5/order/create")
        << r.target;
  }
}

// KuCoin's client reads the account's mode (under the paths of its unified
// account) before each order: that read is a read, and the order goes up
// once, signed with the real key and the passphrase in its signed form.
TEST_F(BrokerClientLibraries, CcxtKucoinReadsTheAccountModeBeforeItsOrder) {
  kucoin_.set_responder([](const RecordedRequest& r) {
    if (r.header("kc-api-key") != "kucoin-key" || !r.header("kc-api-sign") || !r.header("kc-api-passphrase") ||
        r.header("kc-api-passphrase") == "kucoin-pass") {
      return ScriptedReply{401, {}, R"({"code":"400003","msg":"KC-API-KEY not exists"})"};
    }
    if (r.target == "/api/ua/v1/account/mode") {
      return ScriptedReply{200, {}, R"({"code":"200000","data":{"selfAccountMode":"CLASSIC"}})"};
    }
    if (r.method == "POST" && r.target == "/api/v1/orders") {
      return ScriptedReply{200, {}, R"({"code":"200000","data":{"orderId":"k-1"}})"};
    }
    return ScriptedReply{404, {}, R"({"code":"404000","msg":"not here"})"};
  });
  start();
  const std::string kucoin = standin("kucoin", "kucoin-key:kucoin-secret:kucoin-pass");
  ASSERT_EQ(owner_post("/v1/broker/crypto-policy", R"({"pairs":["BTC/USDT"],"max_order_cents":100000})").status,
            200);
  const Json placed = client("kucoin-order", kucoin);
  ASSERT_TRUE(ok(placed)) << json_compact(placed);
  EXPECT_EQ(json_str_ref(placed, "value"), "k-1");
  const std::vector<RecordedRequest> sent = kucoin_.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].target, "/api/ua/v1/account/mode");
  EXPECT_EQ(sent[1].target, "/api/v1/orders");
}

TEST_F(BrokerClientLibraries, CcxtKrakenAndBinance) {
  kraken_.set_responder([](const RecordedRequest& r) {
    if (r.target.starts_with("/0/public/AssetPairs")) {
      return ScriptedReply{200, {}, R"({"error":[],"result":{"XXBTZUSD":{"altname":"XBTUSD","wsname":"XBT/USD",)"
                                    R"("aclass_base":"currency","base":"XXBT","aclass_quote":"currency","quote":"ZUSD",)"
                                    R"("lot":"unit","cost_decimals":5,"pair_decimals":1,"lot_decimals":8,)"
                                    R"("lot_multiplier":1,"leverage_buy":[],"leverage_sell":[],"fees":[[0,0.26]],)"
                                    R"("fees_maker":[[0,0.16]],"fee_volume_currency":"ZUSD","margin_call":80,)"
                                    R"("margin_stop":40,"ordermin":"0.0001","costmin":"0.5","tick_size":"0.1",)"
                                    R"("status":"online"}}})"};
    }
    if (r.target.starts_with("/0/public/Assets")) {
      return ScriptedReply{200, {}, R"({"error":[],"result":{"XXBT":{"aclass":"currency","altname":"XBT",)"
                                    R"("decimals":10,"display_decimals":5,"status":"enabled"},"ZUSD":{"aclass":)"
                                    R"("currency","altname":"USD","decimals":4,"display_decimals":2,"status":"enabled"}}})"};
    }
    if (r.target == "/0/private/AddOrder") {
      return ScriptedReply{200, {}, R"({"error":[],"result":{"descr":{"order":"buy 0.01 XBTUSD @ limit 30000"},)"
                                    R"("txid":["OQCLML-BW3P3-BUCMWZ"]}})"};
    }
    return ScriptedReply{200, {}, R"({"error":["EGeneral:Unknown method"]})"};
  });
  binance_.set_responder([](const RecordedRequest& r) {
    if (r.target.starts_with("/api/v3/exchangeInfo")) {
      return ScriptedReply{200, {}, R"({"timezone":"UTC","serverTime":1700000000000,"rateLimits":[],"symbols":[)"
                                    R"({"symbol":"BTCUSDT","status":"TRADING","baseAsset":"BTC","baseAssetPrecision":8,)"
                                    R"("quoteAsset":"USDT","quotePrecision":8,"quoteAssetPrecision":8,)"
                                    R"("orderTypes":["LIMIT","MARKET"],"icebergAllowed":true,"ocoAllowed":true,)"
                                    R"("isSpotTradingAllowed":true,"isMarginTradingAllowed":false,"filters":[)"
                                    R"({"filterType":"PRICE_FILTER","minPrice":"0.01","maxPrice":"1000000","tickSize":"0.01"},)"
                                    R"({"filterType":"LOT_SIZE","minQty":"0.00001","maxQty":"9000","stepSize":"0.00001"}],)"
                                    R"("permissions":["SPOT"],"permissionSets":[["SPOT"]]}]})"};
    }
    if (r.target.starts_with("/sapi/")) return ScriptedReply{200, {}, "[]"};
    if (r.method == "POST" && r.target.starts_with("/api/v3/order")) {
      return ScriptedReply{200, {}, R"({"symbol":"BTCUSDT","orderId":28,"clientOrderId":"c1","transactTime":)"
                                    R"(1700000000000,"price":"30000.00","origQty":"0.01","executedQty":"0",)"
                                    R"("status":"NEW","timeInForce":"GTC","type":"LIMIT","side":"BUY"})"};
    }
    return ScriptedReply{400, {}, R"({"code":-1100,"msg":"Illegal characters found in a parameter."})"};
  });
  start();
  const std::string kraken = standin("kraken", "kraken-key:" + base64_encode(as_bytes("kraken-secret")));
  const std::string binance = standin("binance", "binance-key:binance-secret");
  ASSERT_EQ(owner_post("/v1/broker/crypto-policy",
                       R"({"pairs":["BTC/USD","BTC/USDT"],"max_order_cents":100000,"band_percent":5})")
                .status,
            200);
  ASSERT_EQ(owner_post("/v1/broker/crypto-price", R"({"exchange":"kraken","pair":"XBT/USD","price":30100})").status,
            200);
  ASSERT_EQ(owner_post("/v1/broker/crypto-price", R"({"exchange":"binance","pair":"BTC/USDT","price":30100})").status,
            200);

  const std::vector<Json> kraken_steps =
      clients({"kraken-markets", "kraken-order", "kraken-order-big", "kraken-withdraw"}, kraken);
  const Json& kraken_markets = kraken_steps[0];
  ASSERT_TRUE(ok(kraken_markets)) << json_compact(kraken_markets);
  EXPECT_EQ(json_compact(*kraken_markets.find("value")), R"(["BTC/USD"])");
  const Json& kraken_order = kraken_steps[1];
  ASSERT_TRUE(ok(kraken_order)) << json_compact(kraken_order);
  EXPECT_EQ(json_str_ref(kraken_order, "value"), "OQCLML-BW3P3-BUCMWZ");
  const auto kraken_requests = kraken_.requests();
  const auto placed_at = std::find_if(kraken_requests.begin(), kraken_requests.end(),
                                      [](const RecordedRequest& r) { return r.target == "/0/private/AddOrder"; });
  ASSERT_NE(placed_at, kraken_requests.end());
  const RecordedRequest placed = *placed_at;
  EXPECT_EQ(placed.header("api-key"), "kraken-key");
  EXPECT_NE(placed.body.find("pair=XXBTZUSD"), std::string::npos) << placed.body;
  for (const std::size_t i : {2u, 3u}) {
    const Json& refused = kraken_steps[i];
    ASSERT_FALSE(ok(refused)) << json_compact(refused);
    EXPECT_EQ(json_str_ref(refused, "error"), "PermissionDenied") << json_compact(refused);
    EXPECT_NE(json_str_ref(refused, "message").find("Korva"), std::string::npos) << json_compact(refused);
  }
  // Loading the markets (two public calls each time) and the one order in
  // the policy are all the exchange saw.
  EXPECT_EQ(kraken_requests.size(), 4u * 2u + 1u);
  for (const RecordedRequest& r : kraken_requests) {
    EXPECT_TRUE(r.target.starts_with("/0/public/") || r.target == "/0/private/AddOrder") << r.target;
  }
  EXPECT_EQ(std::count_if(kraken_requests.begin(), kraken_requests.end(),
                          [](const RecordedRequest& r) { return r.target == "/0/private/AddOrder"; }),
            1);

  const std::vector<Json> binance_steps =
      clients({"binance-markets", "binance-order", "binance-order-big", "binance-withdraw"}, binance);
  const Json& binance_markets = binance_steps[0];
  ASSERT_TRUE(ok(binance_markets)) << json_compact(binance_markets);
  EXPECT_EQ(json_compact(*binance_markets.find("value")), R"(["BTC/USDT"])");
  const Json& binance_order = binance_steps[1];
  ASSERT_TRUE(ok(binance_order)) << json_compact(binance_order);
  EXPECT_EQ(json_str_ref(binance_order, "value"), "28");
  for (const std::size_t i : {2u, 3u}) {
    const Json& refused = binance_steps[i];
    ASSERT_FALSE(ok(refused)) << json_compact(refused);
    // The refusal's text ends in the words ccxt reads as a key without the
    // privilege, so the library raises a permission error, not a login one.
    EXPECT_EQ(json_str_ref(refused, "error"), "PermissionDenied") << json_compact(refused);
    EXPECT_NE(json_str_ref(refused, "message").find("Korva"), std::string::npos) << json_compact(refused);
  }
  // Public data unsigned and without the key, everything else signed; one
  // order, and no withdrawal, reached the exchange.
  const auto binance_requests = binance_.requests();
  for (const RecordedRequest& r : binance_requests) {
    const bool signed_call = !r.target.starts_with("/api/v3/exchangeInfo");
    EXPECT_EQ(r.header("x-mbx-apikey").has_value(), signed_call) << r.target;
    EXPECT_EQ(r.target.find("signature=") != std::string::npos, signed_call) << r.target;
    EXPECT_EQ(r.target.find("withdraw"), std::string::npos) << r.target;
  }
  EXPECT_EQ(std::count_if(binance_requests.begin(), binance_requests.end(),
                          [](const RecordedRequest& r) { return r.method == "POST"; }),
            1);
}

#endif  // KORVA_SDK_DIR

}  // namespace
}  // namespace korva
