// Service tests of the owner's phone on the running service: a phone paired
// through the test relay answers asks, stops and resumes the service, asks
// for more time and revokes a pass, all through its mailbox.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/engine/engine.hpp"
#include "core/engine/second_key_settings.hpp"
#include "core/foundation/files.hpp"
#include "core/foundation/json_read.hpp"
#include "core/foundation/ledger.hpp"
#include "core/platform/clock.hpp"
#include "core/relay/phone_link_state.hpp"
#include "testing/relay/paired_link_fixture.hpp"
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
using korva::testing::RuleRow;
using korva::testing::ScriptedPhone;
using korva::testing::ServiceProcess;
using korva::testing::TempDir;
using korva::testing::TestRelay;
using korva::testing::test_owner_key;

const std::filesystem::path kKorvad = KORVA_KORVAD_BINARY;
const std::string kClaudeToken = "claude-code-test-token";

Json json_of(const std::string& text) {
  auto parsed = parse_json(text);
  return parsed ? std::move(*parsed) : Json();
}

// A payment of a fixed amount, which the fixture's rules ask about.
std::string pay_call(std::string_view tool_use_id) {
  return std::string(
             R"({"session_id":"s-1","cwd":"/home/ann/proj","hook_event_name":"PreToolUse","tool_name":"mcp__bank__pay",)"
             R"("tool_input":{"amount_cents":3000},"tool_use_id":")") +
         std::string(tool_use_id) + R"("})";
}

std::string send_call() {
  return R"({"session_id":"s-1","cwd":"/home/ann/proj","hook_event_name":"PreToolUse",)"
         R"("tool_name":"mcp__gmail__send_email","tool_input":{},"tool_use_id":"toolu_s1"})";
}

std::string write_call(std::string_view path) {
  return std::string(
             R"({"session_id":"s-1","cwd":"/home/ann/proj","hook_event_name":"PreToolUse","tool_name":"Write",)"
             R"("tool_input":{"file_path":")") +
         std::string(path) + R"(","content":"x"},"tool_use_id":"toolu_01"})";
}

class PhoneEventsServiceTest : public ::testing::Test {
 protected:
  PhoneEventsServiceTest() {
    DataFolderSpec spec;
    spec.agents = {{"claude-code", kClaudeToken}};
    spec.rules.push_back(RuleRow{"base.pay", ActionKind::Pay, Mode::Ask});
    // Sends are allowed by the rules, and so held only by the second key
    // of the tests that add its settings.
    for (RuleRow& row : spec.rules) {
      if (row.action == ActionKind::Send) row.mode = Mode::Allow;
    }
    build_data_folder(home_.path(), spec);
  }

  // Settings under which every send waits for a second key holder after
  // the owner's own yes.
  void add_second_key_for_sends() {
    Settings settings;
    settings.version = 1;
    settings.holders = {{"maria", "Maria", ""}};
    settings.rules = {std::nullopt, false, true};
    settings.wait_secs = 1800;
    ASSERT_TRUE(save_second_key_settings(settings, home_.path(), test_owner_key()).has_value());
    auto db = open_log_db(home_.path() / kLogDbFileName);
    ASSERT_TRUE(db.has_value());
    Json body = Json::object();
    body.set("step", "settings");
    body.set("version", 1);
    body.set("holders", 1);
    log_second_key_event(*db, home_.path(), body, 1'767'268'800);
  }

  void restart() {
    service_->kill();
    service_ = std::make_unique<ServiceProcess>(kKorvad, home_.path());
    ASSERT_TRUE(service_->wait_ready()) << service_->err_text();
  }

  std::string relay_address() const { return "http://localhost:" + std::to_string(relay_.port()); }
  std::string owner() const { return service_->owner_token(); }

  // Starts the service and pairs the phone; with `passkey` the phone also
  // registers its passkey.
  void start_paired(bool passkey) {
    service_ = std::make_unique<ServiceProcess>(kKorvad, home_.path());
    ASSERT_TRUE(service_->wait_ready()) << service_->err_text();
    const HttpReply offer = service_->post("/v1/phone/pair", R"({"relay":")" + relay_address() + "\"}", owner());
    ASSERT_EQ(offer.status, 200) << offer.body;
    const auto posted = phone_.pair(json_str_ref(json_of(offer.body), "link"), relay_address());
    ASSERT_TRUE(posted) << posted.error();
    ASSERT_TRUE(service_->wait_until([&] { return status_member("state") == "\"paired\""; }));
    send(phone_.hello());
    if (passkey) send(phone_.passkey_register());
    ASSERT_TRUE(service_->wait_until([&] {
      return status_member("device") == "true" && (!passkey || status_member("passkey") == "true");
    }));
  }

  std::string status_member(std::string_view name) {
    const Json status = json_of(service_->get("/v1/phone/status", owner()).body);
    const Json* member = status.find(name);
    return member != nullptr ? json_compact(*member) : "absent";
  }

  void send(const std::string& message) {
    const auto sent = phone_.send(message);
    ASSERT_TRUE(sent) << sent.error();
  }

  // Fetches until `done` holds for the phone's inbox.
  bool phone_sees(const std::function<bool(const testing::PhoneInbox&)>& done) {
    return service_->wait_until([&] {
      (void)phone_.fetch();
      return done(phone_.inbox());
    });
  }

  std::string pre(const std::string& body) {
    const HttpReply reply = service_->post("/v1/hook/pre", body, kClaudeToken);
    const Json parsed = json_of(reply.body);
    const Json* ask_id = parsed.find("ask_id");
    return std::string(json_str_ref(parsed, "outcome")) + " " +
           (ask_id && ask_id->is_string() ? ask_id->as_string() : "null");
  }

  std::string poll_state(std::string_view id) {
    return std::string(
        json_str_ref(json_of(service_->get("/v1/asks/poll?id=" + std::string(id), kClaudeToken).body), "state"));
  }

  bool has_reply(const std::string& type, const std::string& reason) {
    for (const std::string& reply : phone_.inbox().replies) {
      const Json value = json_of(reply);
      if (json_str_ref(value, "type") == type && json_str_ref(value, "reason") == reason) return true;
    }
    return false;
  }

  std::string status_card_member(std::string_view name) {
    const std::optional<std::string>& status = phone_.inbox().info[0];
    if (!status) return "none";
    const Json card = json_of(*status);
    const Json* member = card.find(name);
    return member != nullptr ? json_compact(*member) : "absent";
  }

  TempDir home_;
  TestRelay relay_;
  ScriptedPhone phone_;
  std::unique_ptr<ServiceProcess> service_;
};

TEST_F(PhoneEventsServiceTest, ADeviceSignedYesAnswersALowTierAskOnce) {
  start_paired(true);
  const std::string call = write_call("/home/ann/proj/a.txt");
  ASSERT_EQ(pre(call), "ask A1");
  ASSERT_TRUE(phone_sees([](const testing::PhoneInbox& inbox) { return inbox.cards.contains("A1"); }));
  const auto card = phone_.card("A1");
  ASSERT_TRUE(card) << card.error();
  EXPECT_EQ(card->tier, "low");
  const Json shown = json_of(phone_.inbox().cards.at("A1"));
  EXPECT_EQ(json_str_ref(shown, "agent"), "Your coding helper (Claude Code)");
  EXPECT_EQ(json_str_ref(shown, "what"), "change a file");

  const std::string yes = phone_.answer(*card, true);
  send(yes);
  ASSERT_TRUE(service_->wait_until([&] { return poll_state("A1") == "approved"; }));
  const std::vector<Json> answers = ledger_bodies(home_.path(), "answer");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(json_str_ref(answers[0], "channel"), "phone");
  EXPECT_EQ(json_str_ref(answers[0], "device"), phone_.device_pub_hex().substr(0, 8));

  EXPECT_EQ(pre(call), "allow null");
  EXPECT_EQ(pre(call), "ask A2");

  // After a restart the phone gets every waiting card again; the answered
  // ask is no longer one it can answer.
  service_->kill();
  service_ = std::make_unique<ServiceProcess>(kKorvad, home_.path());
  ASSERT_TRUE(service_->wait_ready()) << service_->err_text();
  phone_.inbox().cards.clear();
  ASSERT_TRUE(phone_sees([](const testing::PhoneInbox& inbox) { return inbox.cards.contains("A2"); }));
  send(yes);
  ASSERT_TRUE(phone_sees([&](const testing::PhoneInbox&) { return has_reply("answer_refused", "unknown_ask"); }));
  EXPECT_EQ(ledger_bodies(home_.path(), "answer").size(), 1u);
}

TEST_F(PhoneEventsServiceTest, APaymentCardKeepsItsWhatAndAddsTheAmountAndPayee) {
  start_paired(true);
  const std::string call =
      R"({"session_id":"s-1","cwd":"/home/ann/proj","hook_event_name":"PreToolUse",)"
      R"("tool_name":"mcp__stripe__create_transfer","tool_use_id":"toolu_p2",)"
      R"("tool_input":{"amount_cents":5000,"currency":"usd","destination":"acct_1N2x"}})";
  ASSERT_EQ(pre(call), "ask A1");
  ASSERT_TRUE(phone_sees([](const testing::PhoneInbox& inbox) { return inbox.cards.contains("A1"); }));
  const Json shown = json_of(phone_.inbox().cards.at("A1"));
  EXPECT_EQ(json_str_ref(shown, "what"), "pay") << json_compact(shown);
  EXPECT_EQ(json_str_ref(shown, "summary"), "pay 50.00 USD to acct_1N2x") << json_compact(shown);
  // The phone still reads the card and can answer it.
  const auto card = phone_.card("A1");
  ASSERT_TRUE(card) << card.error();
  EXPECT_EQ(card->tier, "money_send");
  send(phone_.answer(*card, false));
  ASSERT_TRUE(service_->wait_until([&] { return poll_state("A1") == "denied"; }));
}

TEST_F(PhoneEventsServiceTest, AMoneySendApprovalNeedsThePasskey) {
  start_paired(true);
  ASSERT_EQ(pre(pay_call("toolu_p1")), "ask A1");
  ASSERT_TRUE(phone_sees([](const testing::PhoneInbox& inbox) { return inbox.cards.contains("A1"); }));
  const auto card = phone_.card("A1");
  ASSERT_TRUE(card) << card.error();
  ASSERT_EQ(card->tier, "money_send");

  // The device key alone does not approve a payment; the refused card is
  // sent to the phone again so the person can still answer it.
  phone_.inbox().cards.clear();
  testing::AnswerKnobs device_only;
  device_only.proof = testing::AnswerKnobs::Proof::Device;
  send(phone_.answer(*card, true, device_only));
  ASSERT_TRUE(phone_sees([&](const testing::PhoneInbox&) { return has_reply("answer_refused", "needs_passkey"); }));
  ASSERT_TRUE(phone_sees([](const testing::PhoneInbox& inbox) { return inbox.cards.contains("A1"); }));
  EXPECT_NE(poll_state("A1"), "approved");
  EXPECT_TRUE(ledger_bodies(home_.path(), "answer").empty());

  send(phone_.answer(*card, true));
  ASSERT_TRUE(service_->wait_until([&] { return poll_state("A1") == "approved"; }));
  const std::vector<Json> answers = ledger_bodies(home_.path(), "answer");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(json_str_ref(answers[0], "channel"), "phone");
}

TEST_F(PhoneEventsServiceTest, AnAskMadeWhileTheRelayIsDownReachesThePhoneLater) {
  start_paired(false);
  relay_.go_down();
  ASSERT_EQ(pre(write_call("/home/ann/proj/c.txt")), "ask A1");
  EXPECT_FALSE(phone_.inbox().cards.contains("A1"));
  relay_.come_back();
  ASSERT_TRUE(phone_sees([](const testing::PhoneInbox& inbox) { return inbox.cards.contains("A1"); }));
  const auto card = phone_.card("A1");
  ASSERT_TRUE(card) << card.error();
  send(phone_.answer(*card, true));
  ASSERT_TRUE(service_->wait_until([&] { return poll_state("A1") == "approved"; }));
}

// An ask the owner said yes to can stay open, waiting for a second key
// holder; the owner's answer replayed to it after a restart is refused as
// a replay, since the accepted answers are kept with the link.
TEST_F(PhoneEventsServiceTest, AnAnswerReplayedAfterARestartIsAReplay) {
  add_second_key_for_sends();
  start_paired(true);
  ASSERT_EQ(pre(send_call()), "ask A1");
  ASSERT_TRUE(phone_sees([](const testing::PhoneInbox& inbox) { return inbox.cards.contains("A1"); }));
  const auto card = phone_.card("A1");
  ASSERT_TRUE(card) << card.error();
  const std::string yes = phone_.answer(*card, true);
  const std::size_t second_key_entries = ledger_bodies(home_.path(), std::string(kSecondKeyLogKind)).size();
  send(yes);
  ASSERT_TRUE(service_->wait_until([&] {
    return ledger_bodies(home_.path(), std::string(kSecondKeyLogKind)).size() > second_key_entries;
  }));
  ASSERT_NE(poll_state("A1"), "approved");

  restart();
  phone_.inbox().cards.clear();
  ASSERT_TRUE(phone_sees([](const testing::PhoneInbox& inbox) { return inbox.cards.contains("A1"); }));
  send(yes);
  ASSERT_TRUE(phone_sees([&](const testing::PhoneInbox&) { return has_reply("answer_refused", "replay"); }));
  EXPECT_NE(poll_state("A1"), "approved");
  EXPECT_EQ(ledger_bodies(home_.path(), std::string(kSecondKeyLogKind)).size(), second_key_entries + 1);
}

TEST_F(PhoneEventsServiceTest, StopResumeWaitAndPassFromThePhone) {
  start_paired(false);
  // The status card tells the phone how things are.
  ASSERT_TRUE(phone_sees([&](const testing::PhoneInbox&) { return status_card_member("mode") == "\"calm\""; }));

  send(R"({"type":"stop"})");
  const std::string call = write_call("/home/ann/proj/b.txt");
  ASSERT_TRUE(service_->wait_until([&] { return std::filesystem::exists(home_ / "killed.flag"); }));
  const HttpReply denied = service_->post("/v1/hook/pre", call, kClaudeToken);
  EXPECT_EQ(json_str_ref(json_of(denied.body), "outcome"), "deny") << denied.body;
  EXPECT_EQ(json_str_ref(json_of(denied.body), "reason"), "KillSwitch") << denied.body;
  ASSERT_TRUE(phone_sees([&](const testing::PhoneInbox&) { return status_card_member("mode") == "\"stopped\""; }));

  // A resume needs the passkey; the device key alone does not do.
  testing::AnswerKnobs device_only;
  device_only.proof = testing::AnswerKnobs::Proof::Device;
  send(phone_.resume_all(device_only));
  ASSERT_TRUE(phone_sees([&](const testing::PhoneInbox&) { return has_reply("resume_refused", "needs_passkey"); }));
  EXPECT_TRUE(std::filesystem::exists(home_ / "killed.flag"));

  send(phone_.passkey_register());
  ASSERT_TRUE(service_->wait_until([&] { return status_member("passkey") == "true"; }));
  const std::string resume = phone_.resume_all();
  send(resume);
  // The flag goes first, the ledger entries right after it.
  ASSERT_TRUE(service_->wait_until([&] {
    const std::vector<Json> changes = ledger_bodies(home_.path(), "config-change");
    return !changes.empty() && changes.back().find("via") != nullptr;
  }));
  EXPECT_FALSE(std::filesystem::exists(home_ / "killed.flag"));
  std::vector<std::string> resumes;
  std::size_t stop_entries = 0;
  for (const Json& body : ledger_bodies(home_.path(), "config-change")) {
    if (json_str_ref(body, "event") == "resume") {
      resumes.push_back(json_compact(body));
    } else {
      ++stop_entries;
    }
  }
  EXPECT_EQ(resumes, (std::vector<std::string>{R"({"event":"resume"})",
                                               R"j({"event":"resume","via":"phone (passkey)"})j"}));
  EXPECT_EQ(pre(call), "ask A1");

  // The same resume again after a restart is a replay, and changes nothing.
  service_->kill();
  service_ = std::make_unique<ServiceProcess>(kKorvad, home_.path());
  ASSERT_TRUE(service_->wait_ready()) << service_->err_text();
  send(resume);
  ASSERT_TRUE(phone_sees([&](const testing::PhoneInbox&) { return has_reply("resume_refused", "replay"); }));
  EXPECT_EQ(ledger_bodies(home_.path(), "config-change").size(), resumes.size() + stop_entries);

  // The whole-service pause ends from the phone.
  ASSERT_EQ(service_->post("/v1/korva/pause", "{}", owner()).status, 200);
  send(R"({"type":"korva_resume"})");
  ASSERT_TRUE(service_->wait_until([&] { return !ledger_bodies(home_.path(), "supervision-resume").empty(); }));

  // More time for the ask shows in the ask list.
  send(R"({"type":"wait","id":"A1","wait":"15m"})");
  ASSERT_TRUE(service_->wait_until([&] {
    return service_->get("/v1/asks", owner()).body.find("Answer within 15 minutes") != std::string::npos;
  })) << service_->get("/v1/asks", owner()).body;

  // A pass revoked from the phone.
  const HttpReply created = service_->post("/v1/pass/create", R"({"sentence":"draft follow-ups"})", owner());
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id(json_str_ref(json_of(created.body), "id"));
  ASSERT_FALSE(id.empty()) << created.body;
  send(R"({"type":"pass_revoke","id":")" + id + "\"}");
  ASSERT_TRUE(service_->wait_until([&] {
    const Json list = json_of(service_->get("/v1/pass", owner()).body);
    for (const Json& pass : list.find("passes")->as_array()) {
      if (json_str_ref(pass, "id") == id) return json_str_ref(pass, "status") == "revoked";
    }
    return false;
  })) << service_->get("/v1/pass", owner()).body;
}

TEST_F(PhoneEventsServiceTest, AMailboxGoneAtTheRelayIsLoggedAndLeftAlone) {
  // A paired link whose mailbox the relay no longer holds, missing for
  // 601 s already when the service starts.
  const std::int64_t now = unix_now();
  LinkPaired paired;
  paired.relay = relay_.address();
  paired.mb = std::string(testing::kMb);
  paired.d2p = testing::filled(0);
  paired.p2d = testing::filled(100);
  paired.pair = testing::filled(200);
  paired.sig_seed = testing::filled(50);
  paired.rp_id = "localhost";
  paired.origin = "http://localhost:8790";
  paired.last_post = now;
  paired.gone_since = now - 601;
  save_phone_link_state(home_.path(), paired);

  service_ = std::make_unique<ServiceProcess>(kKorvad, home_.path());
  ASSERT_TRUE(service_->wait_ready()) << service_->err_text();
  ASSERT_TRUE(service_->wait_until([&] { return !ledger_bodies(home_.path(), "phone").empty(); }));
  const std::vector<Json> phone = ledger_bodies(home_.path(), "phone");
  ASSERT_EQ(phone.size(), 1u);
  EXPECT_EQ(json_compact(phone[0]), R"({"step":"gone_at_relay"})");
  EXPECT_EQ(status_member("gone_at_relay"), "true");
  EXPECT_EQ(status_member("state"), "\"none\"");
  const Json file = json_of(read_file_text(home_ / "relay.json").value_or(""));
  EXPECT_EQ(json_compact(file), R"({"state":"none","gone_at_relay":true})");
}

}  // namespace
}  // namespace korva
