// Service tests of the team hub: the real korvad with a team.json in its
// data folder shares its low-risk asks, sealed, with the test hub, and
// records the answers that the team's members sign.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/asks_store.hpp"
#include "core/foundation/json.hpp"
#include "core/foundation/json_read.hpp"
#include "testing/data_folder_builder.hpp"
#include "testing/hub/test_hub.hpp"
#include "testing/hub/test_team_owner.hpp"
#include "testing/ledger_reading.hpp"
#include "testing/service_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using korva::testing::build_data_folder;
using korva::testing::DataFolderSpec;
using korva::testing::HttpReply;
using korva::testing::HubStoredAsk;
using korva::testing::ServiceProcess;
using korva::testing::TempDir;
using korva::testing::TestHub;
using korva::testing::TestTeamOwner;

const std::filesystem::path kKorvad = KORVA_KORVAD_BINARY;
const std::string kClaudeToken = "claude-code-test-token";

std::string write_call(std::string_view path) {
  return std::string(
             R"({"session_id":"s-1","cwd":"/home/ann/proj","hook_event_name":"PreToolUse","tool_name":"Write",)"
             R"("tool_input":{"file_path":")") +
         std::string(path) + R"(","content":"x"},"tool_use_id":"toolu_01"})";
}

std::string bash_call(std::string_view command) {
  return std::string(
             R"({"session_id":"s-1","cwd":"/home/ann/proj","hook_event_name":"PreToolUse","tool_name":"Bash",)"
             R"("tool_input":{"command":")") +
         std::string(command) + R"("},"tool_use_id":"toolu_02"})";
}

// The names of the service's threads, from /proc.
std::vector<std::string> thread_names(pid_t pid) {
  std::vector<std::string> names;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

// A member "mia" whose service runs here; "ana" approves and "vic" views in
// the Space "ops" that mia's asks go to.
class TeamHubServiceTest : public ::testing::Test {
 protected:
  TeamHubServiceTest() {
    DataFolderSpec spec;
    spec.agents = {{"claude-code", kClaudeToken}};
    spec.rules.push_back({"base.push", ActionKind::Push, Mode::Ask});
    build_data_folder(home_.path(), spec);
    owner_.add_person("mia");
    owner_.add_person("ana");
    owner_.add_person("vic");
    owner_.add_space("ops", 2, {{"mia", "member"}, {"ana", "approver"}, {"vic", "viewer"}});
    owner_.publish(hub_, 1);
  }

  void start(bool with_team = true) {
    if (with_team) owner_.write_team_json(home_.path(), "mia", hub_.address(), "ops");
    service_ = std::make_unique<ServiceProcess>(kKorvad, home_.path());
    ASSERT_TRUE(service_->wait_ready()) << service_->err_text();
    // A reply means the loop runs, so start-up has started the hub's thread
    // if it was going to.
    ASSERT_EQ(service_->get("/health", service_->owner_token()).status, 200);
  }

  // The pre-hook's outcome, reason and ask id for a call.
  std::string pre(const std::string& body) {
    const HttpReply reply = service_->post("/v1/hook/pre", body, kClaudeToken);
    EXPECT_EQ(reply.status, 200) << reply.body;
    auto parsed = parse_json(reply.body);
    if (!parsed) return "not json: " + reply.body;
    const Json* ask_id = parsed->find("ask_id");
    return std::string(json_str_ref(*parsed, "outcome")) + " " + std::string(json_str_ref(*parsed, "reason")) +
           " " + (ask_id && ask_id->is_string() ? ask_id->as_string() : "null");
  }

  // The poll's state for an ask.
  std::string state_of(const std::string& ask_id) {
    const HttpReply reply = service_->get("/v1/asks/poll?id=" + ask_id, kClaudeToken);
    auto parsed = parse_json(reply.body);
    return parsed ? std::string(json_str_ref(*parsed, "state")) : "not json: " + reply.body;
  }

  std::optional<Ask> stored_ask(std::string_view id) {
    auto store = open_asks_db(home_.path() / "asks.db");
    EXPECT_TRUE(store.has_value());
    if (!store) return std::nullopt;
    const Ask* ask = find_ask(*store, id);
    return ask ? std::optional<Ask>(*ask) : std::nullopt;
  }

  // The hub's copy of the ask with this action hash, once it has come.
  std::optional<HubStoredAsk> wait_posted(const std::string& hash) {
    std::optional<HubStoredAsk> found;
    hub_.wait_until([&] {
      for (const HubStoredAsk& ask : hub_.asks()) {
        if (ask.hash == hash) found = ask;
      }
      return found.has_value();
    });
    return found;
  }

  TempDir home_;
  TestHub hub_;
  TestTeamOwner owner_;
  std::unique_ptr<ServiceProcess> service_;
};

TEST_F(TeamHubServiceTest, AnApproversSignedYesLetsTheSameCallRunOnce) {
  start();
  const std::vector<std::string> names = thread_names(service_->pid());
  EXPECT_EQ(std::count(names.begin(), names.end(), "korva-hub"), 1);
  const std::string call = write_call("/home/ann/proj/notes.txt");
  ASSERT_EQ(pre(call), "ask RuleAsk A1");
  const std::optional<Ask> ask = stored_ask("A1");
  ASSERT_TRUE(ask.has_value());

  // The hub holds only the sealed blob; the team's side opens it to what
  // the person would be shown.
  const std::optional<HubStoredAsk> posted = wait_posted(ask->action_hash);
  ASSERT_TRUE(posted.has_value());
  EXPECT_EQ(posted->asker, "mia");
  EXPECT_EQ(posted->space, "ops");
  EXPECT_EQ(posted->epoch, 2u);
  EXPECT_EQ(posted->tier, "low");
  EXPECT_EQ(posted->blob.find("notes.txt"), std::string::npos);
  Json content = Json::object();
  content.set("agent", "claude-code");
  content.set("cwd", ask->shown.cwd);
  content.set("tool", ask->shown.tool);
  content.set("what", ask->shown.what);
  EXPECT_EQ(ask->shown.cwd, "/home/ann/proj");
  EXPECT_EQ(ask->shown.tool, "Write");
  EXPECT_EQ(owner_.open_ask_blob("ops", 2, posted->id, posted->blob), json_compact(content));

  hub_.set_ask_state(posted->id, "answered",
                     owner_.answer_json("ana", posted->id, ask->action_hash, true, "n-1", 1'700'000'000));
  ASSERT_TRUE(service_->wait_until([&] { return state_of("A1") == "approved"; })) << state_of("A1");

  const std::vector<Json> answers = korva::testing::ledger_bodies(home_.path(), "answer");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(korva::testing::member_text(answers[0], "ask_id"), "A1");
  EXPECT_EQ(korva::testing::member_text(answers[0], "channel"), "team");
  EXPECT_EQ(korva::testing::member_text(answers[0], "answer"), "yes");

  EXPECT_EQ(pre(call), "allow ApprovedOnce null");
  EXPECT_EQ(pre(call), "ask RuleAsk A2");
}

TEST_F(TeamHubServiceTest, AViewersAnswerLeavesTheAskWaitingAndItIsPolledFurther) {
  start();
  ASSERT_EQ(pre(write_call("/home/ann/proj/a.txt")), "ask RuleAsk A1");
  const std::optional<Ask> ask = stored_ask("A1");
  ASSERT_TRUE(ask.has_value());
  const std::optional<HubStoredAsk> posted = wait_posted(ask->action_hash);
  ASSERT_TRUE(posted.has_value());

  hub_.set_ask_state(posted->id, "answered", owner_.answer_json("vic", posted->id, ask->action_hash, true, "n", 5));
  const std::size_t polls = hub_.polls_of(posted->id);
  ASSERT_TRUE(hub_.wait_until([&] { return hub_.polls_of(posted->id) >= polls + 3; }));
  EXPECT_EQ(state_of("A1"), "waiting");
  EXPECT_TRUE(korva::testing::ledger_bodies(home_.path(), "answer").empty());

  // An expired view is a no.
  hub_.set_ask_state(posted->id, "expired");
  ASSERT_TRUE(service_->wait_until([&] { return state_of("A1") == "denied"; })) << state_of("A1");
  const std::vector<Json> answers = korva::testing::ledger_bodies(home_.path(), "answer");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(korva::testing::member_text(answers[0], "channel"), "team");
  EXPECT_EQ(korva::testing::member_text(answers[0], "answer"), "no");
}

TEST_F(TeamHubServiceTest, AMoneySendAskNeverReachesTheHub) {
  start();
  ASSERT_EQ(pre(bash_call("git push origin main")), "ask RuleAsk A1");
  ASSERT_EQ(stored_ask("A1")->tier, Tier::MoneySend);
  ASSERT_EQ(pre(write_call("/home/ann/proj/b.txt")), "ask RuleAsk A2");
  // The asks go to the hub thread in id order and it takes one per cycle,
  // so once the later ask is posted the earlier one would have been too.
  ASSERT_TRUE(wait_posted(stored_ask("A2")->action_hash).has_value());
  const std::vector<HubStoredAsk> posted = hub_.asks();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].hash, stored_ask("A2")->action_hash);
}

TEST_F(TeamHubServiceTest, WithoutTeamJsonNoHubThreadRunsAndNothingIsAsked) {
  start(false);
  ASSERT_EQ(pre(write_call("/home/ann/proj/c.txt")), "ask RuleAsk A1");
  EXPECT_EQ(state_of("A1"), "waiting");
  const std::vector<std::string> names = thread_names(service_->pid());
  EXPECT_FALSE(names.empty());
  EXPECT_EQ(std::count(names.begin(), names.end(), "korva-hub"), 0);
  EXPECT_TRUE(hub_.requests().empty());
}

}  // namespace
}  // namespace korva
