// Service tests of the second-key holders in the running service: the
// /v1/second-key routes, the holders' phone links through a test relay with
// scripted phones, waits that run out and holders who stop. No clock is
// moved: every wait here is for the service's own loop.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/decide.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/engine_answer.hpp"
#include "core/engine/second_key_load.hpp"
#include "core/engine/second_key_settings.hpp"
#include "core/foundation/json.hpp"
#include "core/foundation/json_read.hpp"
#include "core/foundation/ledger.hpp"
#include "core/platform/clock.hpp"
#include "core/relay/phone_link_state.hpp"
#include "korvad/second_key_links.hpp"
#include "testing/data_folder_builder.hpp"
#include "testing/ledger_reading.hpp"
#include "testing/relay/scripted_phone.hpp"
#include "testing/relay/test_relay.hpp"
#include "testing/service_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using korva::testing::build_data_folder;
using korva::testing::DataFolderSpec;
using korva::testing::HttpReply;
using korva::testing::ledger_bodies;
using korva::testing::PhoneCard;
using korva::testing::RelayRoute;
using korva::testing::RuleRow;
using korva::testing::ScriptedPhone;
using korva::testing::ServiceProcess;
using korva::testing::TempDir;
using korva::testing::TestRelay;
using korva::testing::test_owner_key;

const std::filesystem::path kKorvad = KORVA_KORVAD_BINARY;
const std::string kClaudeToken = "claude-code-test-token";

const std::string kSendCall =
    R"({"session_id":"s-1","cwd":"/home/ann/proj","hook_event_name":"PreToolUse",)"
    R"("tool_name":"mcp__gmail__send_email","tool_input":{"to":"ops@example.com"},"tool_use_id":"toolu_01"})";

// The same send to someone else: another action.
const std::string kOtherSendCall =
    R"({"session_id":"s-1","cwd":"/home/ann/proj","hook_event_name":"PreToolUse",)"
    R"("tool_name":"mcp__gmail__send_email","tool_input":{"to":"ceo@example.com"},"tool_use_id":"toolu_02"})";

Json json_of(const std::string& text) { return parse_json(text).value_or(Json()); }

bool has_body(const std::filesystem::path& home, std::string_view kind, std::string_view canonical) {
  for (const Json& body : ledger_bodies(home, kind)) {
    if (canonical_json(body) == canonical) return true;
  }
  return false;
}

int count_step(const std::filesystem::path& home, std::string_view step) {
  int n = 0;
  for (const Json& body : ledger_bodies(home, "second_key")) n += json_str_ref(body, "step") == step ? 1 : 0;
  return n;
}

// A data folder whose rules alone allow a send, so the second key decides.
class HolderService : public ::testing::Test {
 protected:
  HolderService() {
    DataFolderSpec spec;
    spec.agents = {{"claude-code", kClaudeToken}};
    spec.rules = {RuleRow{"read-ok", ActionKind::Read, Mode::Allow}, RuleRow{"send-ok", ActionKind::Send, Mode::Allow}};
    build_data_folder(home(), spec);
  }

  const std::filesystem::path& home() const { return home_.path(); }
  std::string relay_address() const { return "http://localhost:" + std::to_string(relay_.port()); }

  void start() {
    service_ = std::make_unique<ServiceProcess>(kKorvad, home());
    ASSERT_TRUE(service_->wait_ready()) << service_->err_text();
  }

  HttpReply send(std::string_view method, std::string_view target, const std::optional<std::string>& body,
                 const std::string& token) {
    auto reply = korva::testing::http_exchange(
        service_->port(), korva::testing::http_request_text(method, target, {{"x-korva-token", token}}, body));
    EXPECT_TRUE(reply.has_value()) << method << " " << target;
    return reply.value_or(HttpReply{});
  }
  HttpReply owner(std::string_view method, std::string_view target, const std::optional<std::string>& body = {}) {
    return send(method, target, body, service_->owner_token());
  }
  Json status() { return json_of(owner("GET", "/v1/second-key").body); }

  std::string phone_state(const std::string& holder) {
    const Json current = status();
    const Json* phones = current.find("phones");
    const Json* phone = phones != nullptr ? phones->find(holder) : nullptr;
    return phone != nullptr ? std::string(json_str_ref(*phone, "state")) : std::string("<no link>");
  }

  // Pairs the holder's link with the phone through the test relay.
  void pair(const std::string& holder, ScriptedPhone& phone) {
    const HttpReply offered =
        owner("POST", "/v1/second-key/pair", R"({"holder":")" + holder + R"(","relay":")" + relay_address() + "\"}");
    ASSERT_EQ(offered.status, 200) << offered.body;
    const auto posted = phone.pair(json_str_ref(json_of(offered.body), "link"), relay_address());
    ASSERT_TRUE(posted) << posted.error();
    ASSERT_TRUE(service_->wait_until([&] { return phone_state(holder) == "paired"; }));
    // The holder's phone names its device key and its passkey, as the
    // owner's phone does, before it can answer.
    ASSERT_TRUE(phone.send(phone.hello()));
    ASSERT_TRUE(phone.send(phone.passkey_register()));
    ASSERT_TRUE(service_->wait_until([&] {
      const Json current = status();
      const Json* phone_status = current.find("phones")->find(holder);
      return phone_status != nullptr && phone_status->find("device")->as_bool() &&
             phone_status->find("passkey")->as_bool();
    }));
  }

  // The holder's phone shows the ask's card and gives the second key.
  Json give_second_key(ScriptedPhone& phone, const std::string& ask_id) {
    EXPECT_TRUE(service_->wait_until([&] {
      (void)phone.fetch();
      return phone.inbox().cards.contains(ask_id);
    }));
    const auto card = phone.card(ask_id);
    EXPECT_TRUE(card) << card.error();
    if (!card) return Json();
    EXPECT_TRUE(phone.send(phone.answer(*card, true)));
    EXPECT_TRUE(service_->wait_until([&] { return poll_state(ask_id) == "approved"; }));
    return json_of(phone.inbox().cards.at(ask_id));
  }

  std::string pre(const std::string& call) {
    const Json decided = json_of(service_->post("/v1/hook/pre", call, kClaudeToken).body);
    return std::string(json_str_ref(decided, "outcome"));
  }

  // An agent's send that the second key turns into an ask, and the owner's
  // yes as its first key.
  std::string ask_and_give_first_key(const std::string& call = kSendCall) {
    const std::size_t waiting = status().find("waiting")->as_uint();
    const Json decided = json_of(service_->post("/v1/hook/pre", call, kClaudeToken).body);
    EXPECT_EQ(json_str_ref(decided, "outcome"), "ask") << canonical_json(decided);
    const std::string ask_id(json_str_ref(decided, "ask_id"));
    const HttpReply answered = owner("POST", "/v1/asks/answer", R"({"id":")" + ask_id + R"(","yes":true})");
    EXPECT_EQ(answered.status, 200) << answered.body;
    EXPECT_EQ(status().find("waiting")->as_uint(), waiting + 1);
    return ask_id;
  }

  std::string poll_state(const std::string& ask_id) {
    return std::string(json_str_ref(json_of(service_->get("/v1/asks/poll?id=" + ask_id, kClaudeToken).body), "state"));
  }

  bool unpaired_at_relay(const std::string& mb) {
    const auto box = relay_.mailbox(mb);
    return box && box->removed;
  }

  // Fetches until one of the phone's replies satisfies `found`.
  bool phone_receives(ScriptedPhone& phone, const std::function<bool(const std::string&)>& found) {
    return service_->wait_until([&] {
      (void)phone.fetch();
      for (const std::string& reply : phone.inbox().replies) {
        if (found(reply)) return true;
      }
      return false;
    });
  }

  TempDir home_;
  TestRelay relay_;
  std::unique_ptr<ServiceProcess> service_;
};

TEST_F(HolderService, AHolderGivesTheSecondKeyFromTheirPhone) {
  start();
  ASSERT_EQ(owner("PUT", "/v1/second-key", R"({"holders":[{"name":"Ana"}],"rules":{"publish_or_send":true}})").status,
            200);
  ScriptedPhone ana;
  pair("ana", ana);
  const std::string ask_id = ask_and_give_first_key();
  EXPECT_EQ(poll_state(ask_id), "waiting") << "the owner's yes is only the first key";

  const Json card = give_second_key(ana, ask_id);
  const Json* second_key = card.find("second_key");
  ASSERT_NE(second_key, nullptr) << canonical_json(card);
  EXPECT_EQ(json_str_ref(*second_key, "rule"), "publish_or_send");
  EXPECT_TRUE(second_key->find("first_key_in")->as_bool());
  EXPECT_FALSE(json_str_ref(*second_key, "device").empty());
  EXPECT_TRUE(second_key->find("deadline")->is_integer());
  EXPECT_EQ(card.find("script"), nullptr);
  EXPECT_TRUE(json_str_ref(card, "what").starts_with("send something out")) << canonical_json(card);

  bool given = false;
  for (const Json& body : ledger_bodies(home(), "second_key")) {
    given = given || (json_str_ref(body, "step") == "given" && json_str_ref(body, "ask_id") == ask_id &&
                      json_str_ref(body, "holder") == "ana" && json_str_ref(body, "rule") == "publish_or_send");
  }
  EXPECT_TRUE(given);
  bool answered = false;
  for (const Json& body : ledger_bodies(home(), "answer")) {
    answered = answered || (json_str_ref(body, "ask_id") == ask_id && json_str_ref(body, "channel") == "second_key");
  }
  EXPECT_TRUE(answered);
  // The agent's identical call is allowed once.
  EXPECT_EQ(pre(kSendCall), "allow");
  EXPECT_EQ(pre(kSendCall), "ask");
  // The holder's phone was greeted with this computer's name.
  bool greeted = false;
  for (const std::string& reply : ana.inbox().replies) {
    const Json value = json_of(reply);
    greeted = greeted || (json_str_ref(value, "type") == "pc_hello" && json_str_ref(value, "role") == "second_key");
  }
  EXPECT_TRUE(greeted);
}

TEST_F(HolderService, HoldersWhoStopLeaveTheSettingsAndTheLastOneClosesTheWaitingAsks) {
  start();
  const HttpReply put = owner("PUT", "/v1/second-key",
                              R"({"holders":[{"name":"Ana"},{"name":"Bo"}],"rules":{"publish_or_send":true}})");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_TRUE(std::filesystem::is_directory(second_key_dir_file(home(), "ana")));
  ScriptedPhone ana;
  ScriptedPhone bo;
  pair("ana", ana);
  pair("bo", bo);
  const std::string ask_id = ask_and_give_first_key();

  ASSERT_TRUE(ana.send(R"({"type":"approver_stopped"})"));
  EXPECT_TRUE(phone_receives(ana, [](const std::string& reply) { return reply == R"({"type":"stopped_ack"})"; }));
  ASSERT_TRUE(service_->wait_until([&] { return unpaired_at_relay(ana.mb()); }));
  ASSERT_TRUE(service_->wait_until([&] { return !std::filesystem::exists(second_key_dir_file(home(), "ana")); }));
  Json now = status();
  EXPECT_EQ(now.find("version")->as_uint(), 2u);
  EXPECT_EQ(canonical_json(*now.find("holders")), R"([{"id":"bo","name":"Bo","role":""}])");
  EXPECT_EQ(canonical_json(*now.find("stopped")), R"(["ana"])");
  EXPECT_EQ(now.find("phones")->find("ana"), nullptr);
  EXPECT_TRUE(has_body(home(), "second_key", R"({"holder":"ana","step":"stopped"})"));
  EXPECT_TRUE(has_body(home(), "second_key",
                       R"({"holders":1,"rules":{"new_payee":true,"pay_over":50000,"publish_or_send":true},)"
                       R"("step":"settings","version":2,"wait_minutes":30})"));
  EXPECT_EQ(poll_state(ask_id), "waiting");
  EXPECT_FALSE(unpaired_at_relay(bo.mb()));
  // Bo still gives the key.
  give_second_key(bo, ask_id);

  const std::string other = ask_and_give_first_key(kOtherSendCall);
  ASSERT_TRUE(bo.send(R"({"type":"approver_stopped"})"));
  ASSERT_TRUE(service_->wait_until([&] { return poll_state(other) == "denied"; }));
  EXPECT_TRUE(has_body(home(), "second_key",
                       R"({"ask_id":")" + other + R"(","reason":"second key holder stopped","step":"closed"})"));
  EXPECT_EQ(poll_state(ask_id), "approved");
  ASSERT_TRUE(service_->wait_until([&] { return unpaired_at_relay(bo.mb()); }));
  now = status();
  EXPECT_EQ(canonical_json(*now.find("stopped")), R"(["ana","bo"])");
  EXPECT_EQ(canonical_json(*now.find("holders")), "[]");
  EXPECT_EQ(now.find("waiting")->as_uint(), 0u);
}

TEST_F(HolderService, AWaitThatRanOutBeforeStartIsRefusedAndAHolderCannotGiveItLater) {
  Settings settings;
  settings.version = 1;
  settings.holders = {{"maria", "Maria", ""}};
  settings.rules = {std::nullopt, false, true};
  settings.wait_secs = 1800;
  ASSERT_TRUE(save_second_key_settings(settings, home(), test_owner_key()).has_value());
  const std::int64_t then = unix_now() - 7200;
  std::string hash;
  {
    auto engine = engine_open(home());
    ASSERT_TRUE(engine.has_value()) << engine.error().text();
    Json body = Json::object();
    body.set("step", "settings");
    body.set("version", 1);
    body.set("holders", 1);
    log_second_key_event(engine->log, home(), body, then - 60);
    load_second_key(*engine);
    (void)engine_decide(*engine, read_tool_call("mcp__gmail__send_email", Json::object(), "/home/ann/proj", {}),
                        then, 0);
    ASSERT_TRUE(engine->asks.asks.contains("A1"));
    hash = engine->asks.asks.at("A1").action_hash;
    ASSERT_TRUE(engine_answer(*engine, "A1", true, false, then, "cli"));
    ASSERT_TRUE(engine->second_key.pending.contains("A1")) << "the first key is in";
    save_second_key_state(*engine);
  }
  // Maria's phone was paired before the service stopped.
  ScriptedPhone maria;
  LinkPaired paired;
  paired.relay = relay_address();
  paired.mb = "0a1b2c3d4e5f60718293a4b5c6d7e8f9";
  for (std::size_t i = 0; i < 32; ++i) {
    paired.d2p[i] = static_cast<std::uint8_t>(i);
    paired.p2d[i] = static_cast<std::uint8_t>(100 + i);
    paired.pair[i] = static_cast<std::uint8_t>(200 + i);
    paired.sig_seed[i] = static_cast<std::uint8_t>(50 + i);
  }
  paired.rp_id = "localhost";
  paired.origin = relay_address();
  paired.last_post = then;
  std::filesystem::create_directories(second_key_dir_file(home(), "maria"));
  save_phone_link_state(second_key_dir_file(home(), "maria"), paired);
  maria.take_keys(relay_address(), paired.mb, paired.d2p, paired.p2d, paired.pair);
  relay_.take_up_mailbox(paired.mb, ed25519::public_key_from_seed(paired.sig_seed), maria.phone_sig_hex());

  start();
  ASSERT_TRUE(service_->wait_until([&] { return poll_state("A1") == "denied"; }));
  EXPECT_TRUE(has_body(home(), "second_key", R"({"ask_id":"A1","holder":null,"rule":"publish_or_send","step":"expired"})"));
  ASSERT_TRUE(service_->wait_until([&] { return phone_state("maria") == "paired"; }));

  ASSERT_TRUE(maria.send(maria.answer(PhoneCard{"A1", hash, "low"}, true)));
  EXPECT_TRUE(phone_receives(maria, [](const std::string& reply) {
    return reply == R"({"ask":"A1","reason":"unknown_ask","type":"answer_refused"})";
  }));
  EXPECT_EQ(count_step(home(), "given"), 0);
  EXPECT_EQ(poll_state("A1"), "denied");
}

TEST_F(HolderService, DeleteDeniesTheWaitingAskAndTakesDownThePairedHoldersMailbox) {
  start();
  ASSERT_EQ(owner("PUT", "/v1/second-key", R"({"holders":[{"name":"Ana"}],"rules":{"publish_or_send":true}})").status,
            200);
  ScriptedPhone ana;
  pair("ana", ana);
  const std::string ask_id = ask_and_give_first_key();

  const HttpReply deleted = owner("DELETE", "/v1/second-key");
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, R"({"state":"off"})");
  EXPECT_EQ(poll_state(ask_id), "denied");
  EXPECT_FALSE(std::filesystem::exists(second_key_dir_file(home(), "ana")));
  ASSERT_TRUE(service_->wait_until([&] { return unpaired_at_relay(ana.mb()); }));
  EXPECT_EQ(status().find("phones")->size(), 0u);
}

TEST_F(HolderService, APutThatLeavesOutAPairedHolderTakesDownOnlyThatHoldersLink) {
  start();
  ASSERT_EQ(owner("PUT", "/v1/second-key", R"({"holders":[{"name":"Ana"},{"name":"Bo"}]})").status, 200);
  ScriptedPhone ana;
  ScriptedPhone bo;
  pair("ana", ana);
  pair("bo", bo);

  ASSERT_EQ(owner("PUT", "/v1/second-key", R"({"holders":[{"name":"Bo"}]})").status, 200);
  ASSERT_TRUE(service_->wait_until([&] { return unpaired_at_relay(ana.mb()); }));
  EXPECT_FALSE(std::filesystem::exists(second_key_dir_file(home(), "ana")));
  EXPECT_FALSE(unpaired_at_relay(bo.mb()));
  EXPECT_EQ(phone_state("bo"), "paired");
  EXPECT_EQ(phone_state("ana"), "<no link>");
  EXPECT_NE(korva::testing::read_file(second_key_dir_file(home(), "bo") / "relay.json").find(bo.mb()),
            std::string::npos);
}

}  // namespace
}  // namespace korva
