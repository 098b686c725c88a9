// Service tests of brokered calls through the real korvad: an agent's call
// decided by the real engine, sent upstream with the real key, reported
// and answered; the stop cancelling what the broker made; the owner's
// connections and coverage; and the real key kept out of every file,
// output and reply but its vault entry.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "core/engine/pass_store.hpp"
#include "core/foundation/codec.hpp"
#include "core/foundation/ed25519.hpp"
#include "core/foundation/files.hpp"
#include "core/foundation/json_read.hpp"
#include "core/foundation/ledger.hpp"
#include "testing/data_folder_builder.hpp"
#include "testing/fake_docs.hpp"
#include "testing/fake_upstream.hpp"
#include "testing/ledger_reading.hpp"
#include "testing/raw_tls_client.hpp"
#include "testing/relay/scripted_phone.hpp"
#include "testing/relay/test_relay.hpp"
#include "testing/service_fixture.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_ca.hpp"

namespace korva {
namespace {

using korva::testing::EnvChanges;
using korva::testing::FakeDocs;
using korva::testing::FakeUpstream;
using korva::testing::HttpReply;
using korva::testing::RecordedRequest;
using korva::testing::RuleRow;
using korva::testing::ScriptedReply;
using korva::testing::ServiceProcess;
using korva::testing::TempDir;

const std::filesystem::path kKorvad = KORVA_KORVAD_BINARY;
constexpr std::string_view kSecret = "sk_live_Q7RECOGNISABLEx9secretKEY";

struct AgentReply {
  int status = 0;
  std::string raw;
  std::string body;
};

class BrokerPipelineService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

  BrokerPipelineService() {
    korva::testing::build_data_folder(home_.path());
    const std::vector<RuleRow> rows = {{"base.read", ActionKind::Read, Mode::Allow},
                                       {"base.write", ActionKind::Write, Mode::Allow},
                                       {"base.pay", ActionKind::Pay, Mode::Allow},
                                       {"base.trade", ActionKind::Trade, Mode::Allow},
                                       {"base.share", ActionKind::Share, Mode::Allow},
                                       {"base.send", ActionKind::Send, Mode::Ask},
                                       {"base.withdraw", ActionKind::Withdraw, Mode::Never}};
    RuleSet rules = korva::testing::rule_set_from_rows(rows);
    rules.settings.origin_lock = false;
    korva::testing::write_signed_rules(home_.path(), korva::testing::test_owner_key(), rules);
    ca_file_ = ca_.write_cert(tls_dir_.path() / "upstream-ca.pem");
  }

  // With `overrides` off the broker reaches every service at its own
  // address: no upstream table entry and no extra trusted CA.
  void start(EnvChanges env = {}, bool overrides = true) {
    env.emplace_back("XDG_CONFIG_HOME", config_.path().string());
    env.emplace_back("KORVA_BROKER_PORT", "0");
    if (overrides) add_overrides(env);
    service_ = std::make_unique<ServiceProcess>(kKorvad, home_.path(), std::vector<std::string>{"run"}, env);
    ASSERT_TRUE(service_->wait_ready()) << service_->err_text();
    const HttpReply status = owner_get("/v1/broker/status");
    ASSERT_EQ(status.status, 200) << status.body << service_->err_text();
    broker_port_ = static_cast<std::uint16_t>(parse_json(status.body)->find("port")->as_uint());
  }

  void add_overrides(EnvChanges& env) {
    env.emplace_back("KORVA_BROKER_UPSTREAM_STRIPE", "https://127.0.0.1:" + std::to_string(stripe_.port()));
    env.emplace_back("KORVA_BROKER_UPSTREAM_CA", ca_file_.string());
    env.emplace_back("KORVA_BROKER_UPSTREAM_GMAIL", "http://127.0.0.1:" + std::to_string(plain_.port()));
    env.emplace_back("KORVA_BROKER_UPSTREAM_DOCS", "http://127.0.0.1:" + std::to_string(docs_.port()));
    env.emplace_back("KORVA_BROKER_UPSTREAM_KRAKEN", "http://127.0.0.1:" + std::to_string(kraken_.port()));
  }

  HttpReply owner_get(std::string_view target) {
    HttpReply reply = service_->get(target, service_->owner_token());
    seen_ += reply.body;
    return reply;
  }
  HttpReply owner_post(std::string_view target, const std::string& body = "{}") {
    HttpReply reply = service_->post(target, body, service_->owner_token());
    seen_ += reply.body;
    return reply;
  }
  Json owner_json(std::string_view target, const std::string& body) {
    auto parsed = parse_json(owner_post(target, body).body);
    return parsed ? std::move(*parsed) : Json();
  }

  // The agent's side: TLS that trusts only broker-ca.pem.
  AgentReply agent(const std::string& method, const std::string& target,
                   const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body = "") {
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    auto raw = korva::testing::raw_tls_exchange(broker_port_, home_.path() / "broker-ca.pem", "127.0.0.1", request);
    EXPECT_TRUE(raw.has_value()) << raw.error();
    AgentReply reply;
    if (!raw || raw->size() < 12) return reply;
    reply.raw = *raw;
    reply.status = std::stoi(raw->substr(9, 3));
    const std::size_t blank = raw->find("\r\n\r\n");
    if (blank != std::string::npos) reply.body = raw->substr(blank + 4);
    seen_ += *raw;
    return reply;
  }

  // The person's pass for a connection's agent, signed into the data folder
  // while the service is down, as the pass routes would leave it.
  // `docs` names the documents it may touch that the connection did not
  // create.
  void grant_pass(std::string_view agent_id, std::vector<PassOp> does_alone, std::vector<std::string> docs = {}) {
    PassStore store = load_pass_store(home_.path(), korva::testing::test_owner_key().public_key_hex());
    auto log = open_log_db(home_.path() / "log.db");
    ASSERT_TRUE(log.has_value());
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    Pass pass;
    pass.id = new_pass_id(now - 60);
    pass.agent_id = std::string(agent_id);
    pass.sentence = "look after my drafts and documents";
    pass.created = now - 60;
    pass.expires_at = now + 86'400;
    pass.does_alone = std::move(does_alone);
    pass.docs = std::move(docs);
    pass.values = {"bob@example.com"};
    pass.max_uses = 50;
    const PassChangeOutcome added = add_pass(store, *log, korva::testing::test_owner_key(), pass);
    ASSERT_TRUE(added.logged && added.saved.has_value());
    const PassChangeOutcome dialled =
        set_pass_dial(store, *log, korva::testing::test_owner_key(), Dial::AutopilotWithinBudget, now - 30);
    ASSERT_TRUE(dialled.logged && dialled.saved.has_value());
  }

  std::string connect(std::string_view service, std::string_view secret, std::string_view agent_name) {
    const Json made = owner_json("/v1/broker/connect", R"({"service":")" + std::string(service) + R"(","secret":")" +
                                                           std::string(secret) + R"(","agent_name":")" +
                                                           std::string(agent_name) + "\"}");
    EXPECT_FALSE(json_str_ref(made, "standin").empty()) << json_compact(made);
    return std::string(json_str_ref(made, "standin"));
  }

  // The records of lasting effects for one service: effects.json, then the
  // records the journal added since the file was last written whole.
  std::vector<Json> effects_of(std::string_view service) {
    std::vector<Json> out;
    std::vector<std::string> ids;
    const auto add = [&](const Json& e) {
      const std::string id(json_str_ref(e, "id"));
      if (std::find(ids.begin(), ids.end(), id) != ids.end()) return;
      ids.push_back(id);
      if (json_str_ref(e, "service") == service) out.push_back(e);
    };
    const auto effects = parse_json(read_file_text(home_.path() / "effects.json").value_or(""));
    const Json* list = !effects ? nullptr : effects->is_object() ? effects->find("effects") : &*effects;
    if (list != nullptr && list->is_array()) {
      for (const Json& e : list->as_array()) add(e);
    }
    std::istringstream journal(read_file_text(home_.path() / "effects.journal").value_or(""));
    for (std::string line; std::getline(journal, line);) {
      if (const auto e = parse_json(line)) add(*e);
    }
    return out;
  }

  std::size_t decisions() { return korva::testing::ledger_bodies(home_.path(), "decision").size(); }

  TempDir home_;
  TempDir config_;
  TempDir tls_dir_;
  korva::testing::TestCa ca_;
  std::filesystem::path ca_file_;
  FakeUpstream stripe_{ca_.issue_localhost()};
  FakeUpstream plain_;
  FakeDocs docs_;
  FakeUpstream kraken_;
  std::unique_ptr<ServiceProcess> service_;
  std::uint16_t broker_port_ = 0;
  // Every reply an agent or the owner received.
  std::string seen_;
};

TEST_F(BrokerPipelineService, PaymentThroughTheBrokerAndTheStop) {
  std::string cancelled;
  stripe_.set_responder([&](const RecordedRequest& r) {
    if (r.target == "/v1/balance") return ScriptedReply{200, {}, R"({"object":"balance","available":[]})"};
    if (r.target == "/v1/payment_intents") {
      return ScriptedReply{200, {}, R"({"id":"pi_3Q","object":"payment_intent","status":"requires_confirmation"})"};
    }
    if (r.target == "/v1/customers/cus_none") return ScriptedReply{404, {}, R"({"error":{"code":"resource_missing"}})"};
    if (r.target == "/v1/payment_intents/pi_3Q/cancel") {
      cancelled = "yes";
      return ScriptedReply{200, {}, R"({"id":"pi_3Q","status":"canceled"})"};
    }
    if (r.target == "/v1/payment_intents/pi_3Q") {
      return ScriptedReply{200, {}, cancelled.empty() ? R"({"id":"pi_3Q","status":"requires_confirmation"})"
                                                      : R"({"id":"pi_3Q","status":"canceled"})"};
    }
    return ScriptedReply{500, {}, "{}"};
  });
  // The same key for the advertising service, whose upstream is closed:
  // an upstream failure with the recognisable key.
  std::uint16_t closed = 0;
  {
    FakeUpstream gone;
    closed = gone.port();
  }
  start({{"KORVA_BROKER_UPSTREAM_META", "http://127.0.0.1:" + std::to_string(closed)}});

  const Json made = owner_json("/v1/broker/standin", R"({"service":"stripe","secret":")" + std::string(kSecret) + "\"}");
  const std::string standin(json_str_ref(made, "standin"));
  ASSERT_FALSE(standin.empty()) << json_compact(made);
  const std::string meta(
      json_str_ref(owner_json("/v1/broker/standin", R"({"service":"meta","secret":")" + std::string(kSecret) + "\"}"),
                   "standin"));
  const Json connection =
      owner_json("/v1/broker/connect", R"({"service":"gmail","secret":"mail-secret","agent_name":"writer"})");
  ASSERT_FALSE(json_str_ref(connection, "connection_id").empty()) << json_compact(connection);

  // A read allowed by the rules: the real key arrives at the fake.
  const AgentReply read = agent("GET", "/stripe/v1/balance", {{"Authorization", "Bearer " + standin}});
  EXPECT_EQ(read.status, 200) << read.raw;
  EXPECT_EQ(read.body, R"({"object":"balance","available":[]})");
  ASSERT_FALSE(stripe_.requests().empty());
  EXPECT_EQ(stripe_.requests()[0].header("authorization"), "Bearer " + std::string(kSecret));

  // An upstream error status comes back as it came.
  const AgentReply missing = agent("GET", "/stripe/v1/customers/cus_none", {{"Authorization", "Bearer " + standin}});
  EXPECT_EQ(missing.status, 404) << missing.raw;
  EXPECT_EQ(missing.body, R"({"error":{"code":"resource_missing"}})");

  // An upstream that cannot be reached.
  const AgentReply failed = agent("GET", "/meta/v19.0/me", {{"Authorization", "Bearer " + meta}});
  EXPECT_EQ(failed.status, 502) << failed.raw;
  EXPECT_EQ(failed.body, R"({"error":"korva_upstream_failed"})");

  // A payment intent, allowed by the rules, leaves one effect with its
  // handle.
  const AgentReply paid = agent("POST", "/stripe/v1/payment_intents",
                                {{"Authorization", "Bearer " + standin},
                                 {"Content-Type", "application/x-www-form-urlencoded"}},
                                "amount=500&currency=eur&customer=cus_1");
  ASSERT_EQ(paid.status, 200) << paid.raw;

  // The stop cancels it with the real key, revokes every stand-in and keeps
  // the connections.
  ASSERT_EQ(owner_post("/v1/kill").status, 200);
  bool cancel_seen = false;
  for (const auto& r : stripe_.requests()) {
    if (r.target != "/v1/payment_intents/pi_3Q/cancel") continue;
    cancel_seen = true;
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.header("authorization"), "Bearer " + std::string(kSecret));
  }
  EXPECT_TRUE(cancel_seen);
  const std::vector<Json> stripe_effects = effects_of("stripe");
  ASSERT_EQ(stripe_effects.size(), 1u);
  EXPECT_EQ(json_str_ref(stripe_effects[0], "handle"), "stripe-pi:pi_3Q");
  EXPECT_EQ(json_str_ref(stripe_effects[0], "state"), "cancelled");

  const AgentReply after = agent("GET", "/stripe/v1/balance", {{"Authorization", "Bearer " + standin}});
  EXPECT_EQ(after.status, 401) << after.raw;
  EXPECT_NE(owner_get("/v1/broker/status").body.find(R"("standins":0)"), std::string::npos);
  EXPECT_NE(owner_get("/v1/broker/connections").body.find(json_str_ref(connection, "connection_id")),
            std::string::npos);
  // The process ends before its output is read, so nothing it still had
  // to write is missed.
  service_->kill();
  const std::string output = service_->out_text() + service_->err_text();
  service_.reset();

  // The key is nowhere but inside vault.json's protected value.
  const std::string encoded = base64_encode(as_bytes(kSecret));
  const std::string url_encoded = base64url_encode(as_bytes(kSecret));
  for (const std::filesystem::path& root : {home_.path(), config_.path()}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream content;
      content << in.rdbuf();
      const std::string text = content.str();
      EXPECT_EQ(text.find(kSecret), std::string::npos) << entry.path();
      EXPECT_EQ(text.find(encoded), std::string::npos) << entry.path();
      EXPECT_EQ(text.find(url_encoded.substr(0, 20)), std::string::npos) << entry.path();
    }
  }
  for (const auto& [what, text] : {std::pair<std::string_view, const std::string&>{"replies", seen_},
                                   std::pair<std::string_view, const std::string&>{"korvad's output", output}}) {
    EXPECT_EQ(text.find(kSecret), std::string::npos) << what;
    EXPECT_EQ(text.find(encoded), std::string::npos) << what;
    EXPECT_EQ(text.find(url_encoded.substr(0, 20)), std::string::npos) << what;
  }
}


// A service that quotes the credential it was given, in the body and in a
// header, as written, in base64 and URL-encoded: the agent never receives
// the real key, in the reply or anywhere else it can read.
TEST_F(BrokerPipelineService, AnUpstreamThatEchoesTheKeyNeverHandsItToTheAgent) {
  const std::string key(kSecret);
  const auto bytes = [](const std::string& text) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  };
  const std::string b64 = base64_encode(bytes(key));
  const std::string basic = base64_encode(bytes(key + ":"));
  const std::string url = "Bearer%20" + key;
  stripe_.set_responder([&](const RecordedRequest&) {
    return ScriptedReply{401,
                         {{"X-Echo", "Bearer " + key}, {"X-Echo-Basic", "Basic " + basic}, {"Request-Id", "req_1"}},
                         R"({"error":{"message":"Invalid API Key provided: Bearer )" + key +
                             R"(","echo":")" + b64 + R"(","basic":"Basic )" + basic + R"(","next":"https://x.test/?k=)" +
                             url + R"("}})"};
  });
  start();
  const Json made = owner_json("/v1/broker/standin", R"({"service":"stripe","secret":")" + key + "\"}");
  const std::string standin(json_str_ref(made, "standin"));
  ASSERT_FALSE(standin.empty()) << json_compact(made);

  const AgentReply reply = agent("GET", "/stripe/v1/balance", {{"Authorization", "Bearer " + standin}});
  EXPECT_EQ(reply.status, 401) << reply.raw;
  for (const std::string& form : {key, b64, basic, std::string("RECOGNISABLEx9secretKEY")}) {
    EXPECT_EQ(reply.raw.find(form), std::string::npos) << form << "\n" << reply.raw;
  }
  // The reply still reads, with the stand-in where the key stood.
  const auto body = parse_json(reply.body);
  ASSERT_TRUE(body.has_value()) << reply.body;
  EXPECT_NE(reply.body.find("Invalid API Key provided: Bearer " + standin), std::string::npos) << reply.body;
  EXPECT_NE(reply.raw.find("Request-Id: req_1"), std::string::npos) << reply.raw;
  // Nor does the ledger or anything the owner reads hold it.
  EXPECT_EQ(seen_.find("RECOGNISABLEx9secretKEY"), std::string::npos);
  for (const char* file : {"log.db", "log.db-wal"}) {
    EXPECT_EQ(read_file_text(home_.path() / file).value_or("").find("RECOGNISABLEx9secretKEY"), std::string::npos)
        << file;
  }
}

TEST_F(BrokerPipelineService, WithdrawalIsRefusedWithoutAsking) {
  start();
  const std::string standin(
      json_str_ref(owner_json("/v1/broker/standin", R"({"service":"kraken","secret":"a2V5"})"), "standin"));
  ASSERT_FALSE(standin.empty());
  const std::size_t before = decisions();
  const AgentReply reply = agent("POST", "/kraken/0/private/Withdraw", {{"API-Key", standin}, {"Content-Type", "application/x-www-form-urlencoded"}},
                                 "nonce=1&asset=XBT&key=mine&amount=1");
  // In Kraken's own error form and status, with Korva's refusal inside.
  const std::string body =
      R"({"error":["EGeneral:Permission denied"],"korva":{"error":"korva_blocked","message_en":"Withdrawals are never done through Korva. The request did NOT run.","message_ro":"Retragerile nu se fac niciodata prin Korva. Cererea NU a rulat.","outcome":"deny"},"message":"Withdrawals are never done through Korva. The request did NOT run.","result":{}})";
  EXPECT_EQ(reply.status, 200) << reply.raw;
  EXPECT_NE(reply.raw.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos)
      << reply.raw;
  EXPECT_EQ(reply.body, body);
  EXPECT_EQ(decisions(), before);
}

TEST_F(BrokerPipelineService, ConnectionsShowInCoverage) {
  start();
  const std::string before = owner_get("/v1/coverage").body;
  const std::string row = R"({"level":"strong","service":"gmail","why":"connect"})";
  EXPECT_EQ(before.find(row), std::string::npos) << before;
  const Json connection =
      owner_json("/v1/broker/connect", R"({"service":"gmail","secret":"mail-secret","agent_name":"writer"})");
  const std::string id(json_str_ref(connection, "connection_id"));
  EXPECT_NE(owner_get("/v1/coverage").body.find(row), std::string::npos);

  // The connection's own calls are decided under its agent; without a pass
  // for it the decision denies, and nothing reaches the mail service.
  const AgentReply denied = agent("POST", "/gmail/gmail/v1/users/me/drafts",
                                  {{"Authorization", "Bearer " + std::string(json_str_ref(connection, "standin"))},
                                   {"Content-Type", "application/json"}},
                                  R"({"message":{"raw":""}})");
  EXPECT_EQ(denied.status, 403) << denied.raw;
  EXPECT_TRUE(plain_.requests().empty());

  ASSERT_EQ(owner_post("/v1/broker/disconnect", R"({"connection_id":")" + id + "\"}").body,
            R"({"ok":true,"stopped":1})");
  EXPECT_EQ(owner_get("/v1/coverage").body, before);
  const AgentReply gone = agent("GET", "/gmail/gmail/v1/users/me/drafts/x",
                                {{"Authorization", "Bearer " + std::string(json_str_ref(connection, "standin"))}});
  EXPECT_EQ(gone.status, 401) << gone.raw;
  // Only the owner reaches the broker routes.
  EXPECT_NE(service_->get("/v1/broker/connections", service_->connector_token()).status, 200);
}

TEST_F(BrokerPipelineService, MailConnectionWritesOnlyItsOwnDrafts) {
  grant_pass("mcp:connect-writer", {{"gmail", "read"}, {"gmail", "draft.create"}, {"gmail", "draft.update"}});
  plain_.set_responder([](const RecordedRequest& r) {
    if (r.method == "POST" && r.target == "/gmail/v1/users/me/drafts") {
      return ScriptedReply{200, {}, R"({"id":"r-77","message":{"id":"m1"}})"};
    }
    if (r.method == "PUT" && r.target.starts_with("/gmail/v1/users/me/drafts/")) {
      return ScriptedReply{200, {}, R"({"id":"r-77","message":{"id":"m2"}})"};
    }
    return ScriptedReply{404, {}, R"({"error":{"code":404}})"};
  });
  start();
  const std::string mail = connect("gmail", "mail-secret", "writer");
  const auto as_mail = [&](std::string_view method, std::string_view target, const std::string& body) {
    return agent(std::string(method), std::string(target),
                 {{"Authorization", "Bearer " + mail}, {"Content-Type", "application/json"}}, body);
  };
  const std::string raw = base64url_encode(as_bytes("To: ana@example.com\r\nSubject: Hi\r\n\r\nBody"));
  const std::string draft = R"({"message":{"raw":")" + raw + R"("}})";

  const AgentReply created = as_mail("POST", "/gmail/gmail/v1/users/me/drafts", draft);
  EXPECT_EQ(created.status, 200) << created.raw;
  EXPECT_EQ(created.body, R"({"id":"r-77","message":{"id":"m1"}})");
  const AgentReply updated = as_mail("PUT", "/gmail/gmail/v1/users/me/drafts/r-77", draft);
  EXPECT_EQ(updated.status, 200) << updated.raw;
  ASSERT_EQ(plain_.requests().size(), 2u);
  EXPECT_EQ(plain_.requests()[1].target, "/gmail/v1/users/me/drafts/r-77");
  EXPECT_EQ(plain_.requests()[1].header("authorization"), "Bearer mail-secret");

  // A draft the connection did not create is refused before anyone is asked.
  const std::size_t asked = decisions();
  const AgentReply other = as_mail("PUT", "/gmail/gmail/v1/users/me/drafts/r-78", draft);
  EXPECT_EQ(other.status, 403) << other.raw;
  // Google's error object keeps its numeric code; Korva's code is the reason.
  EXPECT_NE(other.body.find(R"("reason":"not_own_draft")"), std::string::npos) << other.body;
  EXPECT_NE(other.body.find(R"("status":"PERMISSION_DENIED")"), std::string::npos) << other.body;
  EXPECT_EQ(decisions(), asked);
  EXPECT_EQ(plain_.requests().size(), 2u);

  // What a connection owns is not kept across a restart: connected again,
  // the same draft is no longer its own.
  service_.reset();
  start();
  const std::string again = connect("gmail", "mail-secret", "writer");
  const AgentReply after = agent("PUT", "/gmail/gmail/v1/users/me/drafts/r-77",
                                 {{"Authorization", "Bearer " + again}, {"Content-Type", "application/json"}}, draft);
  EXPECT_EQ(after.status, 403) << after.raw;
  EXPECT_NE(after.body.find(R"("reason":"not_own_draft")"), std::string::npos) << after.body;
  EXPECT_EQ(plain_.requests().size(), 2u);
}

// The held drafts on the paired phone's status card, kept and discarded
// from the phone: only the listed ready drafts are deleted at the mail
// service, a 404 counts as deleted, and a refused delete leaves the draft.
TEST_F(BrokerPipelineService, HeldDraftsAreKeptOrDiscardedFromThePhone) {
  grant_pass("mcp:connect-writer", {{"gmail", "read"}, {"gmail", "draft.create"}, {"gmail", "draft.update"}});
  auto made = std::make_shared<int>(0);
  plain_.set_responder([made](const RecordedRequest& r) {
    if (r.method == "POST" && r.target == "/gmail/v1/users/me/drafts") {
      return ScriptedReply{200, {}, R"({"id":"r-)" + std::to_string(++*made) + R"("})"};
    }
    if (r.method == "DELETE" && r.target == "/gmail/v1/users/me/drafts/r-1") return ScriptedReply{404, {}, "{}"};
    if (r.method == "DELETE" && r.target == "/gmail/v1/users/me/drafts/r-3") return ScriptedReply{500, {}, "{}"};
    if (r.method == "DELETE") return ScriptedReply{204, {}, ""};
    if (r.method == "PUT") return ScriptedReply{200, {}, R"({"id":")" + r.target.substr(r.target.rfind('/') + 1) + "\"}"};
    return ScriptedReply{404, {}, "{}"};
  });
  start();
  const std::string mail = connect("gmail", "mail-secret", "writer");
  const auto as_mail = [&](std::string_view method, std::string_view target, const std::string& body) {
    return agent(std::string(method), std::string(target),
                 {{"Authorization", "Bearer " + mail}, {"Content-Type", "application/json"}}, body);
  };
  const std::string raw = base64url_encode(as_bytes("To: ana@example.com\r\nSubject: Hi\r\n\r\nBody"));
  const std::string draft = R"({"message":{"raw":")" + raw + R"("}})";
  for (int i = 0; i < 4; ++i) ASSERT_EQ(as_mail("POST", "/gmail/gmail/v1/users/me/drafts", draft).status, 200);

  korva::testing::TestRelay relay;
  korva::testing::ScriptedPhone phone;
  const std::string relay_address = "http://localhost:" + std::to_string(relay.port());
  const HttpReply offer = owner_post("/v1/phone/pair", R"({"relay":")" + relay_address + "\"}");
  ASSERT_EQ(offer.status, 200) << offer.body;
  ASSERT_TRUE(phone.pair(json_str_ref(*parse_json(offer.body), "link"), relay_address));

  // The draft ids of the newest status card, as the phone lists them.
  std::vector<std::string> digest;
  const auto card_shows = [&](const std::vector<std::string>& ids) {
    (void)phone.fetch();
    const std::optional<std::string>& status = phone.inbox().info[0];
    if (!status) return false;
    digest.clear();
    const auto card = parse_json(*status);
    for (const Json& d : card->find("digest")->as_array()) {
      const std::string id(json_str_ref(d, "id"));
      digest.push_back(id.substr(id.find(':') + 1));
    }
    return digest == ids;
  };
  ASSERT_TRUE(service_->wait_until([&] { return card_shows({"r-4", "r-3", "r-2", "r-1"}); }))
      << ::testing::PrintToString(digest);
  const std::string conn = [&] {
    const auto card = parse_json(*phone.inbox().info[0]);
    const std::string id(json_str_ref(card->find("digest")->as_array()[0], "id"));
    return id.substr(0, id.find(':'));
  }();

  ASSERT_TRUE(phone.send(R"({"type":"digest_keep","id":")" + conn + ":r-2\"}"));
  ASSERT_TRUE(service_->wait_until([&] { return card_shows({"r-4", "r-3", "r-1"}); }))
      << ::testing::PrintToString(digest);

  ASSERT_TRUE(phone.send(R"({"type":"digest_discard","all":true,"ids":[")" + conn + ":r-1\",\"" + conn +
                         ":r-3\",\"" + conn + ":r-2\"]}"));
  ASSERT_TRUE(service_->wait_until([&] { return card_shows({"r-4", "r-3"}); })) << ::testing::PrintToString(digest);
  std::vector<std::string> deletes;
  for (const RecordedRequest& r : plain_.requests()) {
    if (r.method == "DELETE") deletes.push_back(r.target);
  }
  EXPECT_EQ(deletes, (std::vector<std::string>{"/gmail/v1/users/me/drafts/r-1", "/gmail/v1/users/me/drafts/r-3"}));

  // The discarded draft is no longer the connection's own; the one the
  // service refused to delete still is.
  EXPECT_EQ(as_mail("PUT", "/gmail/gmail/v1/users/me/drafts/r-1", draft).status, 403);
  EXPECT_EQ(as_mail("PUT", "/gmail/gmail/v1/users/me/drafts/r-3", draft).status, 200);
}

TEST_F(BrokerPipelineService, DocumentEditKeepsACopyThatUndoRestores) {
  grant_pass("mcp:connect-writer", {{"docs", "doc.read"}, {"docs", "doc.edit"}, {"docs", "doc.share"}}, {"doc-1"});
  docs_.set_text("Quarterly plan\nKeep this.\n");
  plain_.set_responder([](const RecordedRequest& r) {
    if (r.method == "POST" && r.target == "/drive/v3/files/doc-1/permissions") {
      return ScriptedReply{200, {}, R"({"id":"perm-1","role":"reader","type":"user"})"};
    }
    return ScriptedReply{404, {}, R"({"error":{"code":404}})"};
  });
  start({{"KORVA_BROKER_UPSTREAM_DRIVE", "http://127.0.0.1:" + std::to_string(plain_.port())}});
  const std::string docs = connect("docs", "docs-secret", "writer");
  const std::string edit =
      R"({"requests":[{"deleteContentRange":{"range":{"startIndex":1,"endIndex":16}}},)"
      R"({"insertText":{"location":{"index":1},"text":"Agent was here\n"}}]})";
  const AgentReply edited = agent("POST", "/docs/v1/documents/doc-1:batchUpdate",
                                  {{"Authorization", "Bearer " + docs}, {"Content-Type", "application/json"}}, edit);
  ASSERT_EQ(edited.status, 200) << edited.raw;
  EXPECT_EQ(docs_.text(), "Agent was here\nKeep this.\n");
  // The document was read with the real key before the edit went out.
  const auto requests = docs_.requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer docs-secret");

  const Json copies = parse_json(owner_get("/v1/broker/copies").body).value_or(Json());
  const Json* list = copies.find("copies");
  ASSERT_TRUE(list != nullptr && list->is_array() && list->as_array().size() == 1) << json_compact(copies);
  const Json& copy = list->as_array()[0];
  EXPECT_EQ(json_str_ref(copy, "doc_id"), "doc-1");
  EXPECT_TRUE(copy.find("ok")->as_bool());

  const HttpReply undone =
      owner_post("/v1/broker/undo", R"({"copy_id":")" + std::string(json_str_ref(copy, "id")) + "\"}");
  EXPECT_EQ(undone.status, 200) << undone.body;
  EXPECT_NE(undone.body.find(R"("restored_exactly":true)"), std::string::npos) << undone.body;
  EXPECT_EQ(docs_.text(), "Quarterly plan\nKeep this.\n");

  // A share made through the connection is one lasting effect, recorded
  // when it was allowed and carrying the handle that takes it back. A clean
  // stop leaves effects.json whole.
  const AgentReply shared =
      agent("POST", "/docs/drive/v3/files/doc-1/permissions",
            {{"Authorization", "Bearer " + docs}, {"Content-Type", "application/json"}},
            R"({"role":"reader","type":"user","emailAddress":"bob@example.com"})");
  ASSERT_EQ(shared.status, 200) << shared.raw;
  service_.reset();
  const std::vector<Json> effects = effects_of("docs");
  std::string all;
  for (const Json& e : effects) all += json_compact(e) + "\n";
  ASSERT_EQ(effects.size(), 1u) << all;
  EXPECT_EQ(json_str_ref(effects[0], "handle"), "drive-permission:doc-1:perm-1") << all;
}

TEST_F(BrokerPipelineService, KrakenOrderChecksThePolicyAndIsSigned) {
  const std::string secret = base64_encode(as_bytes("kraken-private-secret"));
  kraken_.set_responder([](const RecordedRequest& r) {
    if (r.target == "/0/private/AddOrder") {
      return ScriptedReply{200, {}, R"({"error":[],"result":{"descr":{"order":"buy"},"txid":["OQCLML-BW3P3-BUCMWZ"]}})"};
    }
    return ScriptedReply{404, {}, R"({"error":["EGeneral:Unknown method"]})"};
  });
  start();
  const std::string standin(
      json_str_ref(owner_json("/v1/broker/standin", R"({"service":"kraken","secret":"kraken-key:)" + secret + "\"}"),
                   "standin"));
  ASSERT_FALSE(standin.empty());
  const std::string order = "nonce=1700000000001&ordertype=limit&pair=XBTUSD&price=30000&type=buy&volume=0.01";
  const auto place = [&](const std::string& body) {
    return agent("POST", "/kraken/0/private/AddOrder",
                 {{"API-Key", standin}, {"Content-Type", "application/x-www-form-urlencoded"}}, body);
  };

  // No pair is on the person's list yet: refused before anyone is asked.
  const std::size_t before = decisions();
  const AgentReply outside = place(order);
  EXPECT_EQ(outside.status, 200) << outside.raw;
  EXPECT_NE(outside.body.find("EGeneral:Permission denied"), std::string::npos) << outside.body;
  EXPECT_NE(outside.body.find("XBTUSD is not on your list of pairs. Korva did NOT send the order."), std::string::npos)
      << outside.body;
  EXPECT_EQ(decisions(), before);
  EXPECT_TRUE(kraken_.requests().empty());

  // With the pair allowed and a market price posted the order goes out,
  // signed with the real secret.
  ASSERT_EQ(owner_post("/v1/broker/crypto-policy",
                       R"({"pairs":["XBTUSD"],"max_order_cents":100000,"band_percent":5})")
                .status,
            200);
  ASSERT_EQ(owner_post("/v1/broker/crypto-price", R"({"exchange":"kraken","pair":"xbt-usd","price":30100})").status,
            200);
  const AgentReply placed = place(order);
  ASSERT_EQ(placed.status, 200) << placed.raw;
  EXPECT_EQ(decisions(), before + 1);
  ASSERT_EQ(kraken_.requests().size(), 1u);
  const RecordedRequest sent = kraken_.requests()[0];
  EXPECT_EQ(sent.header("api-key"), "kraken-key");
  EXPECT_EQ(sent.body, order);
  std::string message = "/0/private/AddOrder";
  const auto inner = sha256(as_bytes("1700000000001" + order));
  message.append(reinterpret_cast<const char*>(inner.data()), inner.size());
  const auto mac = hmac_bytes("sha512", as_bytes("kraken-private-secret"), as_bytes(message));
  ASSERT_TRUE(mac.has_value());
  EXPECT_EQ(sent.header("api-sign"), base64_encode(*mac));

  const std::vector<Json> effects = effects_of("kraken");
  ASSERT_EQ(effects.size(), 1u);
  EXPECT_EQ(json_str_ref(effects[0], "handle"), "kraken-order:OQCLML-BW3P3-BUCMWZ");
}

TEST_F(BrokerPipelineService, AnOwnerSignedExchangeIsReachedAtItsOwnAddress) {
  // A profile of the person's own, signed with the owner key, whose live
  // host is a plain fake on loopback; nothing else tells the broker where
  // the exchange is.
  FakeUpstream exchange;
  exchange.set_responder([](const RecordedRequest& r) {
    if (r.method == "GET" && r.target == "/api/ticker") return ScriptedReply{200, {}, R"({"last":"101.5"})"};
    return ScriptedReply{404, {}, "{}"};
  });
  const std::string profile = R"({
  "id": "homex",
  "name": "Home exchange",
  "hosts": {"live": "http://127.0.0.1:)" + std::to_string(exchange.port()) + R"("},
  "key_format": "key:secret",
  "stand_in_headers": ["x-homex-key"],
  "sign": {"family": "hmac", "hmac": {"hash": "sha256", "encoding": "hex", "message": "{query}{body}"}},
  "endpoints": [{"m": "GET", "p": "/api/ticker", "class": "market_data"}]
}
)";
  const std::filesystem::path folder = home_.path() / "exchanges";
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(write_file_atomic(folder / "homex.json", profile).has_value());
  const auto signature = ed25519::sign(
      korva::testing::test_owner_key().seed(),
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(profile.data()), profile.size()));
  Json files = Json::object();
  files.set("homex.json", hex_lower(signature));
  Json signatures = Json::object();
  signatures.set("pubkey", korva::testing::test_owner_key().public_key_hex());
  signatures.set("files", std::move(files));
  ASSERT_TRUE(write_file_atomic(folder / "signatures.json", json_pretty(signatures)).has_value());
  start({}, false);

  const std::string standin(
      json_str_ref(owner_json("/v1/broker/standin", R"({"service":"homex","secret":"home-key:home-secret"})"),
                   "standin"));
  ASSERT_FALSE(standin.empty());
  const std::size_t before = decisions();
  const AgentReply reply = agent("GET", "/homex/api/ticker", {{"x-homex-key", standin}});
  EXPECT_EQ(reply.status, 200) << reply.raw;
  EXPECT_EQ(reply.body, R"({"last":"101.5"})");
  EXPECT_EQ(decisions(), before + 1);
  ASSERT_EQ(exchange.requests().size(), 1u);
  // The stand-in never leaves the broker.
  const RecordedRequest sent = exchange.requests()[0];
  for (const auto& [name, value] : sent.headers) {
    EXPECT_EQ(value.find(standin), std::string::npos) << name;
  }
}

// Money asked about through the broker says which way it goes: a charge
// comes in from the customer, a refund goes back with its amount, a
// transfer goes to its payee; no folder is named for any of them; and the
// asker is the agent the stand-in key was made for, named by its registry
// id or by the engine's, or the broker itself for a key made for no one.
TEST_F(BrokerPipelineService, BrokeredMoneyAsksSayWhichWayTheMoneyGoesAndWhoAsks) {
  const std::vector<RuleRow> rows = {{"base.read", ActionKind::Read, Mode::Allow},
                                     {"base.pay", ActionKind::Pay, Mode::Ask}};
  RuleSet rules = korva::testing::rule_set_from_rows(rows);
  rules.settings.origin_lock = false;
  korva::testing::write_signed_rules(home_.path(), korva::testing::test_owner_key(), rules);
  const std::vector<korva::testing::TestAgent> registered = {{"claude-code", "claude-token"},
                                                             {"cursor", "cursor-token"}};
  korva::testing::write_agents(home_.path(), registered);
  stripe_.set_responder([](const RecordedRequest&) { return ScriptedReply{200, {}, R"({"id":"x"})"}; });
  start();
  const auto make_standin = [&](const std::string& agent_member) {
    const Json made = owner_json("/v1/broker/standin", R"({"service":"stripe","secret":")" + std::string(kSecret) +
                                                           "\"" + agent_member + "}");
    return std::string(json_str_ref(made, "standin"));
  };
  const std::string for_cursor = make_standin(R"(,"agent":"cursor")");
  const std::string for_claude = make_standin(R"(,"agent":"claude-code")");
  const std::string for_no_one = make_standin("");
  ASSERT_FALSE(for_cursor.empty());
  ASSERT_FALSE(for_claude.empty());
  ASSERT_FALSE(for_no_one.empty());
  // A name no registered agent has makes no key.
  for (const char* agent : {R"("nobody")", R"("mcp:nobody")", "7"}) {
    const HttpReply refused = owner_post(
        "/v1/broker/standin", R"({"service":"stripe","secret":"s","agent":)" + std::string(agent) + "}");
    EXPECT_EQ(refused.status, 400) << agent;
    EXPECT_EQ(refused.body, R"({"error":"unknown agent"})") << agent;
  }

  const struct {
    std::string standin;
    std::string path;
    std::string form;
    std::string words;
    std::string asker;
  } cases[] = {
      {for_cursor, "/stripe/v1/charges", "amount=24999&currency=eur&customer=cus_Q1",
       "charge 249.99 EUR: money comes in to you, from cus_Q1", "mcp:cursor"},
      {for_claude, "/stripe/v1/refunds", "amount=1000&charge=ch_9",
       "refund 10.00 in the currency of the payment: money goes back to whoever made payment ch_9", "claude-code"},
      {for_no_one, "/stripe/v1/transfers", "amount=1200&currency=eur&destination=acct_7", "pay 12.00 EUR to acct_7",
       "mcp:broker"},
  };
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    const AgentReply reply = agent("POST", c.path,
                                   {{"Authorization", "Bearer " + c.standin},
                                    {"Content-Type", "application/x-www-form-urlencoded"}},
                                   c.form);
    ASSERT_EQ(reply.status, 403) << reply.raw;
    const Json body = parse_json(reply.body).value_or(Json());
    // The refusal in the service's own shape: under "error" for this one.
    const Json* korva = &body;
    for (const char* member : {"error", "korva"}) {
      if (const Json* inner = body.find(member); inner != nullptr && inner->is_object()) korva = inner;
    }
    EXPECT_EQ(json_str_ref(*korva, "outcome"), "ask") << reply.body;
    // The agent hears that the ask waits, never that it was stopped.
    EXPECT_TRUE(json_str_ref(*korva, "message_en").starts_with("Korva is waiting for the person's yes")) << reply.body;
    ids.emplace_back(json_str_ref(*korva, "ask_id"));
  }
  EXPECT_TRUE(stripe_.requests().empty());

  const Json listed = parse_json(owner_get("/v1/asks").body).value_or(Json());
  const Json* asks = listed.find("asks");
  ASSERT_TRUE(asks != nullptr && asks->is_array());
  ASSERT_EQ(asks->as_array().size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Json* found = nullptr;
    for (const Json& ask : asks->as_array()) {
      if (json_str_ref(ask, "id") == ids[i]) found = &ask;
    }
    ASSERT_NE(found, nullptr) << ids[i];
    EXPECT_EQ(json_str_ref(*found, "summary"), cases[i].words) << cases[i].path;
    EXPECT_EQ(json_str_ref(*found->find("shown"), "cwd"), "") << cases[i].path;
    EXPECT_EQ(json_str_ref(*found, "agent"), cases[i].asker) << cases[i].path;
  }
  // The overview names each asker, so the page shows the program and not an id.
  const Json overview = parse_json(owner_get("/v1/overview").body).value_or(Json());
  const Json* agents = overview.find("agents");
  ASSERT_TRUE(agents != nullptr && agents->is_array());
  std::vector<std::pair<std::string, std::string>> waiting;
  for (const Json& row : agents->as_array()) {
    const Json* count = row.find("waiting");
    const bool some = count != nullptr && ((count->type() == Json::Type::Uint && count->as_uint() > 0) ||
                                           (count->type() == Json::Type::Int && count->as_int() > 0));
    if (some) {
      waiting.emplace_back(json_str_ref(row, "id"), json_str_ref(row, "name_en"));
    }
  }
  std::sort(waiting.begin(), waiting.end());
  EXPECT_EQ(waiting, (std::vector<std::pair<std::string, std::string>>{
                         {"claude-code", "Your coding helper (Claude Code)"},
                         {"mcp:broker", "An assistant (Broker)"},
                         {"mcp:cursor", "Your Cursor assistant"}}));
  // The broker itself is no agent of an older connection: the registry's
  // reply does not list it as one Korva covers in full.
  const Json registry = parse_json(owner_get("/v1/agents").body).value_or(Json());
  const Json* legacy = registry.find("legacy");
  ASSERT_TRUE(legacy != nullptr && legacy->is_array());
  for (const Json& row : legacy->as_array()) EXPECT_NE(json_str_ref(row, "engine_id"), "mcp:broker");
}

}  // namespace
}  // namespace korva
