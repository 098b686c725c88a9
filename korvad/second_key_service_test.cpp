// Service tests of the second key inside the running service: what the
// settings file and the ledger make of a send the rules allow.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/engine.hpp"
#include "core/engine/second_key_load.hpp"
#include "core/engine/second_key_settings.hpp"
#include "core/foundation/json.hpp"
#include "core/foundation/json_read.hpp"
#include "core/foundation/ledger.hpp"
#include "core/foundation/sqlite.hpp"
#include "testing/data_folder_builder.hpp"
#include "testing/ledger_reading.hpp"
#include "testing/service_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using korva::testing::build_data_folder;
using korva::testing::DataFolderSpec;
using korva::testing::HttpReply;
using korva::testing::RuleRow;
using korva::testing::ServiceProcess;
using korva::testing::TempDir;
using korva::testing::test_owner_key;

// The path of the service's program is a macro that has to be defined when the test is compiled.
const std::filesystem::path kKorvad = KORVA_KORVAD_BINARY;
// Used both for the agent in the data folder and for the calls, so that the service can match the
// two.
const std::string kClaudeToken = "claude-code-test-token";

constexpr std::string_view kRuleNeverEn =
    "Korva blocked this action: your rules say it is never allowed. Do not try another way around it. Tell the "
    "person what you wanted to do and let them decide in Korva.";

const std::string kSendCall =
    R"({"session_id":"s-1","cwd":"/home/ann/proj","hook_event_name":"PreToolUse",)"
    R"("tool_name":"mcp__gmail__send_email","tool_input":{},"tool_use_id":"toolu_01"})";

// Of the three rules only the last is on, the one a send meets as publish_or_send. The holder id
// can be changed so that a test can save one the service will not accept. 1800 seconds is a wait
// of 30 minutes.
Settings settings_of(std::uint64_t version, std::string holder_id = "maria") {
  Settings s;
  s.version = version;
  s.holders = {{std::move(holder_id), "Maria", ""}};
  s.rules = {std::nullopt, false, true};
  s.wait_secs = 1800;
  return s;
}

// A failed ASSERT leaves only this helper, not the test that called it, though the test is still
// marked as failed.
void save_settings(const std::filesystem::path& dir, const Settings& settings) {
  ASSERT_TRUE(save_second_key_settings(settings, dir, test_owner_key()).has_value());
}

// The ledger's "settings" step, as the owner's settings route writes it.
void log_settings_step(const std::filesystem::path& dir, std::uint64_t version) {
  auto db = open_log_db(dir / kLogDbFileName);
  ASSERT_TRUE(db.has_value());
  Json body = Json::object();
  body.set("step", "settings");
  body.set("version", version);
  body.set("holders", 1);
  log_second_key_event(*db, dir, body, 1'767'268'800);
}

// One service over a data folder whose rules alone allow the send, so
// whatever else happens to it is the second key's doing.
class SecondKeyService {
 public:
  // `prepare` runs once the data folder exists and before the service starts, so the service finds
  // the settings and the ledger as a case left them when it first loads.
  explicit SecondKeyService(const std::function<void(const std::filesystem::path&)>& prepare) {
    DataFolderSpec spec;
    spec.agents = {{"claude-code", kClaudeToken}};
    spec.rules = {RuleRow{"read-ok", ActionKind::Read, Mode::Allow},
                  RuleRow{"send-ok", ActionKind::Send, Mode::Allow}};
    build_data_folder(home_.path(), spec);
    prepare(home_.path());
    service_ = std::make_unique<ServiceProcess>(kKorvad, home_.path());
    // Kept in a member because a constructor cannot use ASSERT; each test checks ready() first.
    ready_ = service_->wait_ready();
  }

  bool ready() const { return ready_; }
  std::string err_text() const { return service_->err_text(); }
  const std::filesystem::path& home() const { return home_.path(); }

  // Uses EXPECT because a fatal check cannot stand in a function that returns a value. A reply
  // that does not parse gives an empty Json, and the caller's checks then fail on its members.
  Json send() {
    const HttpReply reply = service_->post("/v1/hook/pre", kSendCall, kClaudeToken);
    EXPECT_EQ(reply.status, 200) << reply.body;
    auto parsed = parse_json(reply.body);
    EXPECT_TRUE(parsed.has_value()) << reply.body;
    return parsed ? *parsed : Json();
  }

 private:
  // Declared before service_ and so destroyed after it: the process object goes before the folder
  // it works in.
  TempDir home_;
  std::unique_ptr<ServiceProcess> service_;
  bool ready_ = false;
};

std::string member(const Json& j, std::string_view name) { return testing::member_text(j, name); }

// The baseline for the tests below: the same send passes on the rules alone when neither the file
// nor the ledger knows of any settings.
TEST(SecondKeyServiceTest, WithoutSettingsTheRulesDecide) {
  SecondKeyService service([](const auto&) {});
  ASSERT_TRUE(service.ready()) << service.err_text();
  EXPECT_EQ(member(service.send(), "outcome"), "allow");
  EXPECT_TRUE(std::filesystem::exists(service.home() / kSecondKeyStateFile)) << "the first load saves the state";
}

TEST(SecondKeyServiceTest, SettingsThatCannotBeTrustedRefuseTheSend) {
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> prepare;
  };
  const std::vector<Case> cases = {
      {"a lower version than the ledger's",
       [](const auto& d) {
         save_settings(d, settings_of(3));
         log_settings_step(d, 3);
         // The ledger ends at version 4 while the file is still at 3, as if an older file had been
         // put back.
         log_settings_step(d, 4);
       }},
      {"a holder id with a capital letter",
       [](const auto& d) {
         // Saving accepts this id, and the version agrees with the ledger, so the refusal comes
         // from the service's own check when it loads the file.
         save_settings(d, settings_of(1, "Maria"));
         log_settings_step(d, 1);
       }},
      {"the settings file deleted by hand",
       [](const auto& d) {
         save_settings(d, settings_of(1));
         // This entry sets the case apart from a folder that never had settings. With it, the
         // missing file leads to a refusal and not to the plain rules.
         log_settings_step(d, 1);
         std::filesystem::remove(d / kSecondKeySettingsFile);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SecondKeyService service(c.prepare);
    ASSERT_TRUE(service.ready()) << service.err_text();
    const Json reply = service.send();
    EXPECT_EQ(member(reply, "outcome"), "deny");
    EXPECT_EQ(member(reply, "reason"), "RuleNever");
    // The send is refused outright: no ask is opened that somebody could still approve.
    EXPECT_EQ(member(reply, "ask_id"), "null");
    EXPECT_EQ(member(reply, "message_en"), kRuleNeverEn);
  }
}

TEST(SecondKeyServiceTest, SettingsWithAHolderTurnAnAllowedSendIntoAnAsk) {
  SecondKeyService service([](const auto& d) {
    save_settings(d, settings_of(1));
    // File and ledger agree on version 1, so the settings come into force.
    log_settings_step(d, 1);
  });
  ASSERT_TRUE(service.ready()) << service.err_text();
  const Json reply = service.send();
  EXPECT_EQ(member(reply, "outcome"), "ask");
  EXPECT_EQ(member(reply, "reason"), "RuleAsk");
  // The data folder is new, so this is its first ask.
  EXPECT_EQ(member(reply, "ask_id"), "A1");

  auto db = SqliteDb::open(service.home() / kLogDbFileName);
  ASSERT_TRUE(db.has_value());
  auto entries = read_all_log_entries(*db);
  ASSERT_TRUE(entries.has_value());
  // Ends up holding the last decision in the ledger; the only send made here is the one above.
  std::optional<Json> decision;
  for (const LogEntry& e : *entries) {
    if (e.kind == "decision") decision = parse_json(e.body).value();
  }
  ASSERT_TRUE(decision.has_value());
  // The decision names the second key's rule and not "send-ok", which shows what turned the
  // allowed send into an ask.
  EXPECT_EQ(member(*decision, "rule"), "second-key:publish_or_send");
}

}  // namespace
}  // namespace korva
