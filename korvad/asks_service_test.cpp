// Service tests of the ask routes: an agent's call asked about, answered by
// the person through the running service, and polled by the agent.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/engine/asks_store.hpp"
#include "core/engine/engine.hpp"
#include "core/foundation/json.hpp"
#include "core/foundation/json_read.hpp"
#include "core/foundation/signed_doc.hpp"
#include "core/platform/clock.hpp"
#include "core/policy/signed_rules.hpp"
#include "korvad/routes/asks.hpp"
#include "testing/data_folder_builder.hpp"
#include "testing/service_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using korva::testing::build_data_folder;
using korva::testing::DataFolderSpec;
using korva::testing::HttpReply;
using korva::testing::read_file;
using korva::testing::ServiceProcess;
using korva::testing::TempDir;
using korva::testing::write_file;

const std::filesystem::path kKorvad = KORVA_KORVAD_BINARY;
const std::string kClaudeToken = "claude-code-test-token";

constexpr std::string_view kWaitingReply = R"({"message_en":"","message_ro":"","state":"waiting"})";
constexpr std::string_view kApprovedReply = R"({"message_en":"","message_ro":"","state":"approved"})";
constexpr std::string_view kSaidNoReply =
    R"({"message_en":"The person said no in Korva. The action did not run. Do not try again or find another way. )"
    R"(Ask the person what they would like instead.","message_ro":"Persoana a spus nu în Korva. Acțiunea nu s-a )"
    R"(executat. Nu reîncerca și nu căuta altă cale. Întreab-o ce ar prefera.","state":"denied"})";
constexpr std::string_view kNoAnswerReply =
    R"({"message_en":"Nobody answered in time, so Korva said no. The action did not run. Tell the person it is )"
    R"(waiting for them.","message_ro":"Nimeni nu a răspuns la timp, deci Korva a spus nu. Acțiunea nu s-a )"
    R"(executat. Spune-i persoanei că o așteaptă.","state":"denied"})";
constexpr std::string_view kInternalReply =
    R"({"message_en":"Korva had an internal problem while checking this action, so it was blocked to stay safe. )"
    R"(Tell the person. Nothing was run.","message_ro":"Korva a avut o problemă internă la verificarea acestei )"
    R"(acțiuni, așa că a fost oprită ca să rămâi în siguranță. Spune-i persoanei. Nu s-a rulat nimic.",)"
    R"("state":"denied"})";
constexpr std::string_view kRulesNotVerifiedReply =
    R"({"message_en":"Korva could not check that its rules are genuine, so everything is blocked to stay safe. )"
    R"(Tell the person to open Korva and fix this.","message_ro":"Korva nu a putut verifica dacă regulile lui sunt )"
    R"(autentice, așa că totul este oprit ca să rămâi în siguranță. Spune-i persoanei să deschidă Korva și să )"
    R"(rezolve.","state":"denied"})";

std::string write_call(std::string_view path) {
  return std::string(
             R"({"session_id":"s-1","cwd":"/home/ann/proj","hook_event_name":"PreToolUse","tool_name":"Write",)"
             R"("tool_input":{"file_path":")") +
         std::string(path) + R"(","content":"x"},"tool_use_id":"toolu_01"})";
}

class AsksServiceTest : public ::testing::Test {
 protected:
  AsksServiceTest() {
    DataFolderSpec spec;
    spec.agents = {{"claude-code", kClaudeToken}};
    build_data_folder(home_.path(), spec);
  }

  void start() {
    service_ = std::make_unique<ServiceProcess>(kKorvad, home_.path());
    ASSERT_TRUE(service_->wait_ready()) << service_->err_text();
  }

  std::string owner() const { return service_->owner_token(); }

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

  HttpReply answer(const std::string& body) { return service_->post("/v1/asks/answer", body, owner()); }

  std::string poll(std::string_view target) {
    const HttpReply reply = service_->get(target, kClaudeToken);
    EXPECT_EQ(reply.status, 200) << target;
    return reply.body;
  }

  // The ask as asks.db holds it.
  std::optional<Ask> stored_ask(std::string_view id) {
    auto store = open_asks_db(home_.path() / "asks.db");
    EXPECT_TRUE(store.has_value());
    if (!store) return std::nullopt;
    const Ask* ask = find_ask(*store, id);
    return ask ? std::optional<Ask>(*ask) : std::nullopt;
  }

  TempDir home_;
  std::unique_ptr<ServiceProcess> service_;
};

TEST_F(AsksServiceTest, AYesLetsTheSameCallRunOnceAndIsGivenOnlyOnce) {
  start();
  const std::string call = write_call("/home/ann/proj/a.txt");
  ASSERT_EQ(pre(call), "ask RuleAsk A1");
  EXPECT_EQ(poll("/v1/asks/poll?id=A1"), kWaitingReply);
  // The id is found among the other parameters, not only first.
  EXPECT_EQ(poll("/v1/asks/poll?agent=claude-code&id=A1"), kWaitingReply);

  const HttpReply yes = answer(R"({"id":"A1","yes":true,"channel":"cli"})");
  EXPECT_EQ(yes.status, 200);
  EXPECT_EQ(yes.body, R"({"ok":true})");
  EXPECT_EQ(poll("/v1/asks/poll?id=A1"), kApprovedReply);

  EXPECT_EQ(pre(call), "allow ApprovedOnce null");
  // The yes was for one run: the same call asks again.
  EXPECT_EQ(pre(call), "ask RuleAsk A2");

  const HttpReply again = answer(R"({"id":"A1","yes":false})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, R"({"error":"AlreadyAnswered"})");
  const HttpReply unknown = answer(R"({"id":"A99","yes":true})");
  EXPECT_EQ(unknown.status, 409);
  EXPECT_EQ(unknown.body, R"({"error":"UnknownAsk"})");

  // Only the owner answers.
  const HttpReply agent = service_->post("/v1/asks/answer", R"({"id":"A2","yes":true})", kClaudeToken);
  EXPECT_EQ(agent.status, 403);
  EXPECT_EQ(agent.body, R"({"error":"owner_only"})");
  EXPECT_EQ(poll("/v1/asks/poll?id=A2"), kWaitingReply);
}

TEST_F(AsksServiceTest, OnlyTheJsonValueTrueIsAYes) {
  start();
  ASSERT_EQ(pre(write_call("/home/ann/proj/a.txt")), "ask RuleAsk A1");
  ASSERT_EQ(pre(write_call("/home/ann/proj/b.txt")), "ask RuleAsk A2");

  EXPECT_EQ(answer(R"({"id":"A1","yes":"true"})").body, R"({"ok":true})");
  EXPECT_EQ(poll("/v1/asks/poll?id=A1"), kSaidNoReply);
  EXPECT_EQ(answer(R"({"id":"A2","yes":1})").body, R"({"ok":true})");
  EXPECT_EQ(poll("/v1/asks/poll?id=A2"), kSaidNoReply);
  EXPECT_EQ(pre(write_call("/home/ann/proj/a.txt")), "ask RuleAsk A3");
}

TEST_F(AsksServiceTest, APollWithoutAKnownIdIsTheInternalProblem) {
  start();
  ASSERT_EQ(pre(write_call("/home/ann/proj/a.txt")), "ask RuleAsk A1");
  for (std::string_view target : {"/v1/asks/poll", "/v1/asks/poll?", "/v1/asks/poll?id=", "/v1/asks/poll?ask=A1",
                                  "/v1/asks/poll?xid=A1", "/v1/asks/poll?id=A9", "/v1/asks/poll?id=%41%31"}) {
    EXPECT_EQ(poll(target), kInternalReply) << target;
  }
}

TEST_F(AsksServiceTest, APollTimesOutAnAskWhoseWaitHasRunOut) {
  // An ask that surfaced an hour ago with a 30-second wait, stored before
  // the service starts: the poll's sweep finds it out of time.
  {
    auto store = open_asks_db(home_.path() / "asks.db");
    ASSERT_TRUE(store.has_value());
    const std::int64_t an_hour_ago = unix_now() - 3600;
    Ask ask;
    ask.id = "A1";
    ask.request.agent_id = "claude-code";
    ask.request.action = ActionKind::Write;
    ask.request.service = "files";
    ask.request.scope = "/home/ann/proj/a.txt";
    ask.request.now_unix = an_hour_ago;
    ask.action_hash = action_hash(ask.request);
    ask.created_ts = an_hour_ago;
    ask.surface_at_ts = an_hour_ago;
    ask.wait = WaitSettings{WaitChoice::of(WaitChoiceKind::Secs30), OnTimeout::deny()};
    store->next_ask_number = 2;
    ASSERT_TRUE(put_ask(*store, ask));
  }
  start();
  EXPECT_EQ(poll("/v1/asks/poll?id=A1"), kNoAnswerReply);
  const auto stored = stored_ask("A1");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->status, AskStatus::TimedOut);
}

TEST_F(AsksServiceTest, WaitRouteTakesAWaitChoiceAndRefusesAnythingElse) {
  start();
  ASSERT_EQ(pre(write_call("/home/ann/proj/a.txt")), "ask RuleAsk A1");
  const WaitSettings before = stored_ask("A1").value().wait;

  for (std::string_view body : {R"({"id":"A1"})", R"({"id":"A1","wait":null})", R"({"id":"A1","wait":"hour1"})",
                                R"({"id":"A1","wait":{"kind":"hour2"}})",
                                R"({"id":"A1","wait":{"kind":"until_minute_of_day"}})",
                                R"({"id":"A1","wait":{"kind":"custom_secs","value":-5}})",
                                R"({"id":"A1","wait":{"kind":"until_minute_of_day","value":70000}})"}) {
    const HttpReply reply = service_->post("/v1/asks/wait", std::string(body), owner());
    EXPECT_EQ(reply.status, 400) << body;
    EXPECT_EQ(reply.body, R"({"error":"bad_wait"})") << body;
  }
  EXPECT_EQ(stored_ask("A1").value().wait, before);

  HttpReply reply = service_->post("/v1/asks/wait", R"({"id":"A1","wait":{"kind":"custom_secs","value":7200}})",
                                   owner());
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"ok":true})");
  EXPECT_EQ(stored_ask("A1").value().wait, (WaitSettings{WaitChoice::custom_secs(7200), OnTimeout::deny()}));

  reply = service_->post("/v1/asks/wait", R"({"id":"A7","wait":{"kind":"hour1"}})", owner());
  EXPECT_EQ(reply.status, 409);
  EXPECT_EQ(reply.body, R"({"error":"UnknownAsk"})");
  ASSERT_EQ(answer(R"({"id":"A1","yes":true})").status, 200);
  reply = service_->post("/v1/asks/wait", R"({"id":"A1","wait":{"kind":"hour1"}})", owner());
  EXPECT_EQ(reply.status, 409);
  EXPECT_EQ(reply.body, R"({"error":"AlreadyAnswered"})");
}

TEST_F(AsksServiceTest, WithoutVerifiedRulesNothingIsAnsweredAndAPollIsDenied) {
  // A signature that no longer holds keeps the engine from loading.
  const std::filesystem::path file = home_.path() / kRulesSignedFile;
  auto doc = signed_doc_from_str(read_file(file));
  ASSERT_TRUE(doc.has_value());
  const std::size_t at = doc->payload.find("\"base.");
  ASSERT_NE(at, std::string::npos);
  doc->payload[at + 1] = 'B';
  write_file(file, signed_doc_write_compact(*doc));
  start();

  EXPECT_EQ(answer(R"({"id":"A1","yes":true})").body, R"({"error":"rules_not_verified"})");
  EXPECT_EQ(answer(R"({"id":"A1","yes":true})").status, 503);
  const HttpReply wait = service_->post("/v1/asks/wait", R"({"id":"A1","wait":{"kind":"hour1"}})", owner());
  EXPECT_EQ(wait.status, 503);
  EXPECT_EQ(wait.body, R"({"error":"rules_not_verified"})");
  EXPECT_EQ(poll("/v1/asks/poll?id=A1"), kRulesNotVerifiedReply);
  EXPECT_EQ(poll("/v1/asks/poll"), kRulesNotVerifiedReply);
}

// The poll's table over every status, on an engine opened in the test.
TEST(AsksPollRoute, EveryStatusReadsAsItsStateAndText) {
  TempDir home;
  build_data_folder(home.path());
  auto engine = engine_open(home.path());
  ASSERT_TRUE(engine.has_value());
  const std::int64_t now = 1'767'268'800;
  constexpr std::string_view kSaidNo = "The person said no in Korva.";
  constexpr std::string_view kNoAnswer = "Nobody answered in time, so Korva said no.";
  constexpr std::string_view kStopped = "Korva is switched off by the person's stop button.";
  const struct {
    AskStatus status;
    std::string_view state;
    std::string_view text_start;
  } cases[] = {
      {AskStatus::Waiting, "waiting", ""},         {AskStatus::Held, "waiting", ""},
      {AskStatus::ParkedForBrief, "waiting", ""},  {AskStatus::Approved, "approved", ""},
      {AskStatus::DeniedByUser, "denied", kSaidNo}, {AskStatus::TimedOut, "denied", kNoAnswer},
      {AskStatus::Killed, "denied", kStopped},      {AskStatus::RefusedFlood, "denied", kNoAnswer},
      {AskStatus::Superseded, "denied", kNoAnswer},
  };
  for (const auto& c : cases) {
    Ask ask;
    ask.id = "A1";
    ask.request.agent_id = "claude-code";
    ask.created_ts = now;
    ask.surface_at_ts = now;
    ask.wait = WaitSettings{WaitChoice::of(WaitChoiceKind::Min15), OnTimeout::deny()};
    ask.status = c.status;
    engine->asks.asks.insert_or_assign("A1", ask);

    const ApiReply reply = asks_poll_route(*engine, "id=A1", now);
    const std::string_view status = ask_status_name(c.status);
    EXPECT_EQ(reply.status, 200) << status;
    EXPECT_EQ(json_str_ref(reply.body, "state"), c.state) << status;
    const std::string_view en = json_str_ref(reply.body, "message_en");
    const std::string_view ro = json_str_ref(reply.body, "message_ro");
    if (c.text_start.empty()) {
      EXPECT_EQ(en, "") << status;
      EXPECT_EQ(ro, "") << status;
    } else {
      EXPECT_TRUE(en.starts_with(c.text_start)) << status << ": " << en;
      EXPECT_FALSE(ro.empty()) << status;
    }
  }
}

}  // namespace
}  // namespace korva
