// Service tests of the hook routes: real Claude Code hook bodies posted to
// the running service with signed rules in its data folder.

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include "core/foundation/json.hpp"
#include "core/foundation/json_read.hpp"
#include "core/foundation/ledger.hpp"
#include "core/foundation/sqlite.hpp"
#include "core/policy/rule_set.hpp"
#include "testing/data_folder_builder.hpp"
#include "testing/ledger_reading.hpp"
#include "testing/service_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using korva::testing::build_data_folder;
using korva::testing::DataFolderSpec;
using korva::testing::EnvChanges;
using korva::testing::HttpReply;
using korva::testing::ServiceProcess;
using korva::testing::TempDir;
using korva::testing::rule_set_from_rows;
using korva::testing::test_owner_key;
using korva::testing::write_signed_rules;

// Posts hook bodies to a running korvad and checks the decision, the texts shown to the agent, and
// what lands in log.db and asks.db. HookServiceTest starts the service over the default rules,
// while HookRulesServiceTest lets each test shape the rules, which are signed and written before
// the process starts. A pre call returns a decision and may open a numbered ask or reserve an
// amount; a post call reports how the tool ended and settles that reservation. State builds up
// inside one test, so the order of its calls matters, but each test has a folder of its own.
const std::filesystem::path kKorvad = KORVA_KORVAD_BINARY;
const std::string kClaudeToken = "claude-code-test-token";
const std::string kCursorToken = "cursor-test-token";

// The English texts are compared whole. For the last three this matters most: the reply gives the
// same reason, ExceededDeny, for a limit, for too many open asks and for a stopped agent, so the
// text alone shows which check refused the call.
constexpr std::string_view kNoRuleEn =
    "Korva blocked this action because none of your rules allows it. Tell the person what you wanted to do. They "
    "can add a rule in Korva.";
constexpr std::string_view kRuleNeverEn =
    "Korva blocked this action: your rules say it is never allowed. Do not try another way around it. Tell the "
    "person what you wanted to do and let them decide in Korva.";
constexpr std::string_view kExceededEn =
    "Korva blocked this action: it goes over a limit you set (amount, number per day, or destination). Do not retry "
    "with smaller pieces. Tell the person.";
constexpr std::string_view kTooManyAsksEn =
    "Korva has too many open questions for this agent. This action did not run. Stop and tell the person to answer "
    "the open questions in Korva first.";
constexpr std::string_view kAgentStoppedEn =
    "Korva stopped this agent after several blocked actions in a row. Nothing more runs until the person restarts "
    "it in Korva. Tell them.";

std::string hook_body(std::string_view tool, std::string_view input_json, std::string_view tool_use_id = "toolu_01") {
  // The pieces are spliced in without escaping: input_json must already be valid JSON, and the
  // tool name and id must hold no quotes or backslashes.
  return std::string(R"({"session_id":"s-1","cwd":"/home/ann/proj","hook_event_name":"PreToolUse","tool_name":")") +
         std::string(tool) + R"(","tool_input":)" + std::string(input_json) + R"(,"tool_use_id":")" +
         std::string(tool_use_id) + R"("})";
}

class HookServiceTest : public ::testing::Test {
 protected:
  HookServiceTest() {
    DataFolderSpec spec;
    spec.agents = {{"claude-code", kClaudeToken}};
    build_data_folder(home_.path(), spec);
    service_ = std::make_unique<ServiceProcess>(kKorvad, home_.path());
    // An EXPECT, because GoogleTest's fatal ASSERT macros can't be used in a constructor.
    EXPECT_TRUE(service_->wait_ready()) << service_->err_text();
  }

  Json pre(const std::string& body) {
    const HttpReply reply = service_->post("/v1/hook/pre", body, kClaudeToken);
    // A refusal is still a 200: the decision is in the body, so callers check outcome and not the
    // HTTP status.
    EXPECT_EQ(reply.status, 200) << reply.body;
    auto parsed = parse_json(reply.body);
    EXPECT_TRUE(parsed.has_value()) << reply.body;
    return parsed ? *parsed : Json();
  }

  static std::string member(const Json& j, std::string_view name) { return testing::member_text(j, name); }

  TempDir home_;
  std::unique_ptr<ServiceProcess> service_;
};

TEST_F(HookServiceTest, BadInputIsADenyWithTheInternalProblemText) {
  // An object without a tool name, text that isn't JSON, and a tool name of the wrong type must
  // all end in the same deny, never in an HTTP error or an allow.
  for (const std::string body : {"{}", "not json", R"({"tool_name":7})"}) {
    const Json reply = pre(body);
    EXPECT_EQ(member(reply, "outcome"), "deny");
    EXPECT_EQ(member(reply, "reason"), "BadInput");
    EXPECT_EQ(member(reply, "ask_id"), "null");
    EXPECT_EQ(member(reply, "message_en"),
              "Korva had an internal problem while checking this action, so it was blocked to stay safe. Tell the "
              "person. Nothing was run.");
  }
}

TEST_F(HookServiceTest, AllowAndAskCarryTheirTexts) {
  // Under the default rules a Read is allowed and a Write asks, which the later tests also rely
  // on.
  const Json allowed = pre(hook_body("Read", R"({"file_path":"/home/ann/proj/a.txt"})"));
  EXPECT_EQ(member(allowed, "outcome"), "allow");
  EXPECT_EQ(member(allowed, "reason"), "RuleAllow");
  EXPECT_EQ(member(allowed, "ask_id"), "null");
  EXPECT_EQ(member(allowed, "message_en"), "");
  EXPECT_EQ(member(allowed, "message_ro"), "");

  const Json asked = pre(hook_body("Write", R"({"file_path":"/home/ann/proj/a.txt","content":"x"})"));
  EXPECT_EQ(member(asked, "outcome"), "ask");
  EXPECT_EQ(member(asked, "reason"), "RuleAsk");
  EXPECT_EQ(member(asked, "ask_id"), "A1");
  EXPECT_EQ(member(asked, "message_en"),
            "Korva is waiting for the person's yes (question A1). The action did NOT run. Tell the person to open "
            "Korva and answer. After they say yes, run the same action again once. Do not change it, and do not "
            "find another way.");
  // Only the opening is compared here, enough to show that the ask number is put into the Romanian
  // text too.
  EXPECT_TRUE(member(asked, "message_ro").starts_with("Korva așteaptă un da de la persoană (întrebarea A1)."));

  // The next ask takes the next number.
  EXPECT_EQ(member(pre(hook_body("Write", R"({"file_path":"/home/ann/proj/b.txt"})")), "ask_id"), "A2");
}

TEST_F(HookServiceTest, OpenClawCallsAreTranslated) {
  // The owner's token may speak for the OpenClaw agent.
  const HttpReply reply = service_->post(
      "/v1/hook/pre", R"({"connector":"openclaw","tool_name":"Read_File","tool_input":{"file":"/tmp/a"}})",
      service_->owner_token());
  EXPECT_EQ(reply.status, 200);
  // Both the tool name and the argument key differ from the Read and file_path used by Claude
  // Code, yet the call must reach the same allow.
  EXPECT_NE(reply.body.find(R"("outcome":"allow")"), std::string::npos) << reply.body;
}

TEST_F(HookServiceTest, PostAnswersOkAndRecordsWhatWasRead) {
  // The response text is 20 characters long, "mail " being 5 and the address 15, which is the
  // chars value looked for in the log below.
  const std::string read_post =
      R"({"session_id":"s-1","hook_event_name":"PostToolUse","tool_name":"WebFetch","tool_input":{"url":"https://x.test"},)"
      R"("tool_response":"mail bob@example.com","tool_use_id":"toolu_02"})";
  HttpReply reply = service_->post("/v1/hook/post", read_post, kClaudeToken);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"ok":true})");

  // This failure carries no tool_use_id and no pre call came before it, yet it still leaves a
  // spend-release entry, with the event "refused".
  const std::string failed_post =
      R"({"hook_event_name":"PostToolUseFailure","tool_name":"TodoWrite","tool_input":{},"tool_response":{"error":"x"}})";
  reply = service_->post("/v1/hook/post", failed_post, kClaudeToken);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"ok":true})");

  auto db = open_log_db(home_.path() / "log.db");
  ASSERT_TRUE(db);
  const auto entries = read_all_log_entries(*db).value();
  bool read_seen = false;
  bool refused_seen = false;
  // Scans the whole log, so the test depends neither on the order of the two entries nor on what
  // else the service recorded.
  for (const LogEntry& e : entries) {
    if (e.kind == "read-observed" && e.body == R"({"chars":20,"source":"WebFetch"})") read_seen = true;
    if (e.kind == "spend-release" && e.body.find(R"("event":"refused")") != std::string::npos) refused_seen = true;
  }
  EXPECT_TRUE(read_seen);
  EXPECT_TRUE(refused_seen);
}

// The service started over rules the test shapes, with two agents.
class HookRulesServiceTest : public ::testing::Test {
 protected:
  void start(const std::function<void(RuleSet&)>& shape, EnvChanges env = {}) {
    DataFolderSpec spec;
    spec.agents = {{"claude-code", kClaudeToken}, {"cursor", kCursorToken}};
    // Everything on disk has to be ready before the process is created below. This call lays down
    // the folder with the default rules, and write_signed_rules then puts the shaped set in their
    // place.
    build_data_folder(home_.path(), spec);
    std::vector<korva::testing::RuleRow> rows = spec.rules;
    rows.push_back({"base.pay", ActionKind::Pay, Mode::Allow});
    RuleSet rules = rule_set_from_rows(rows);
    // Runs after base.pay is added, so a test can change that rule too, and before signing, so the
    // signature covers the final rules.
    shape(rules);
    write_signed_rules(home_.path(), test_owner_key(), rules);
    service_ = std::make_unique<ServiceProcess>(kKorvad, home_.path(), std::vector<std::string>{"run"}, env);
    ASSERT_TRUE(service_->wait_ready()) << service_->err_text();
  }

  Json pre(const std::string& body, const std::string& token = kClaudeToken) {
    const HttpReply reply = service_->post("/v1/hook/pre", body, token);
    EXPECT_EQ(reply.status, 200) << reply.body;
    auto parsed = parse_json(reply.body);
    EXPECT_TRUE(parsed.has_value()) << reply.body;
    return parsed ? *parsed : Json();
  }

  HttpReply post_hook(std::string_view tool_use_id, bool failed) {
    // Only the event name tells failure from success; the response is "done" either way. The tool
    // and the 3000 cents match pay_body's defaults, and tool_use_id links the report to the
    // earlier pre call.
    const std::string body = std::string(R"({"session_id":"s-1","hook_event_name":")") +
                             (failed ? "PostToolUseFailure" : "PostToolUse") +
                             R"(","tool_name":"mcp__bank__pay","tool_input":{"amount_cents":3000},)"
                             R"("tool_response":"done","tool_use_id":")" +
                             std::string(tool_use_id) + R"("})";
    return service_->post("/v1/hook/post", body, kClaudeToken);
  }

  static std::string member(const Json& j, std::string_view name) { return testing::member_text(j, name); }

  // The stored ask as asks.db holds it.
  Json stored_ask(std::string_view id) {
    // Opens the database directly, beside the running service. A missing row or failed query fails
    // the test and gives an empty Json, so callers check the members they find before using them.
    auto db = SqliteDb::open(home_.path() / "asks.db");
    EXPECT_TRUE(db.has_value());
    if (!db) return Json();
    auto stmt = db->prepare("SELECT json FROM asks WHERE id=?1");
    EXPECT_TRUE(stmt && stmt->bind(1, id) && stmt->step().value_or(false)) << id;
    if (!stmt) return Json();
    return parse_json(stmt->column_text(0).value_or("")).value_or(Json());
  }

  std::string q_meta_next() {
    auto db = SqliteDb::open(home_.path() / "asks.db");
    // Every failure gives "?", which can't equal a stored number, so the caller's comparison fails
    // without a check of its own.
    if (!db) return "?";
    auto stmt = db->prepare("SELECT v FROM q_meta WHERE k='next'");
    if (!stmt || !stmt->step().value_or(false)) return "?";
    return stmt->column_text(0).value_or("?");
  }

  std::vector<LogEntry> log_entries(std::string_view kind) { return testing::ledger_entries(home_.path(), kind); }


  TempDir home_;
  std::unique_ptr<ServiceProcess> service_;
};

// The same call as an MCP agent reports it.
std::string as_agent(std::string_view agent, const std::string& body) {
  // Drops the body's opening brace and puts a new one with two more members in front:
  // {"session_id":... becomes {"connector":"mcp","agent":"mcp:cursor","session_id":... The body
  // must therefore be an object with at least one member, or the comma would be left dangling.
  return R"({"connector":"mcp","agent":")" + std::string(agent) + "\"," + body.substr(1);
}

std::string pay_body(std::string_view tool_use_id, std::int64_t cents = 3000) {
  return hook_body("mcp__bank__pay", R"({"amount_cents":)" + std::to_string(cents) + "}", tool_use_id);
}

TEST_F(HookRulesServiceTest, NeverAndNoRuleAreRefusedWithTheirTexts) {
  start([](RuleSet&) {});
  // The two calls separate an explicit ban from the absence of a rule. Both are denied, but with
  // different reasons and texts, since only the second can be solved by adding a rule.
  const Json never = pre(hook_body("mcp__bank__withdraw_funds", R"({"account":"main"})"));
  EXPECT_EQ(member(never, "outcome"), "deny");
  EXPECT_EQ(member(never, "reason"), "RuleNever");
  EXPECT_EQ(member(never, "ask_id"), "null");
  EXPECT_EQ(member(never, "message_en"), kRuleNeverEn);
  EXPECT_EQ(member(never, "message_ro"),
            "Korva a oprit această acțiune: regulile tale spun că nu este permisă niciodată. Nu încerca o altă cale "
            "ocolitoare. Spune-i persoanei ce voiai să faci și las-o să decidă în Korva.");

  const Json no_rule = pre(hook_body("mcp__files__delete_file", R"({"name":"a"})"));
  EXPECT_EQ(member(no_rule, "outcome"), "deny");
  EXPECT_EQ(member(no_rule, "reason"), "NoRule");
  EXPECT_EQ(member(no_rule, "message_en"), kNoRuleEn);
  EXPECT_EQ(member(no_rule, "message_ro"),
            "Korva a oprit această acțiune pentru că nicio regulă de-a ta nu o permite. Spune-i persoanei ce voiai "
            "să faci. Poate adăuga o regulă în Korva.");
}

TEST_F(HookRulesServiceTest, ConsecutiveBlocksStopOnlyTheBlockedAgent) {
  start([](RuleSet& rules) { rules.settings.stop_after_consecutive_blocks = 3; });
  // An ask counts as a block, because the action did not run. Three in a row reach the limit set
  // above.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(member(pre(hook_body("Write", R"({"file_path":"/home/ann/proj/a.txt"})")), "outcome"), "ask");
  }
  // A Read would be allowed by the rules, so this deny can come only from the stop.
  const Json stopped = pre(hook_body("Read", R"({"file_path":"/home/ann/proj/a.txt"})"));
  EXPECT_EQ(member(stopped, "outcome"), "deny");
  EXPECT_EQ(member(stopped, "reason"), "ExceededDeny");
  EXPECT_EQ(member(stopped, "message_en"), kAgentStoppedEn);
  EXPECT_EQ(log_entries("decision").size(), 3u);  // the stopped agent's call leaves no decision entry

  // The same Read from the second agent passes, which shows that the count is kept for each agent.
  const Json other = pre(as_agent("mcp:cursor", hook_body("Read", R"({"file_path":"/home/ann/proj/a.txt"})")), kCursorToken);
  EXPECT_EQ(member(other, "outcome"), "allow");
}

TEST_F(HookRulesServiceTest, FloodLimitIsPerAgentAndTheRefusalIsRecordedAsADeny) {
  // Set far above the 21 asks made here, so that the limit on open asks is the one reached.
  start([](RuleSet& rules) { rules.settings.interruption_limit_per_day = 1000; });
  for (int i = 1; i <= 20; ++i) {
    const Json asked = pre(hook_body("Write", R"({"file_path":"/home/ann/proj/a.txt"})"));
    ASSERT_EQ(member(asked, "ask_id"), "A" + std::to_string(i)) << json_compact(asked);
  }
  // The twenty asks above are still unanswered, so this one is refused instead of becoming A21.
  const Json refused = pre(hook_body("Write", R"({"file_path":"/home/ann/proj/a.txt"})"));
  EXPECT_EQ(member(refused, "outcome"), "deny");
  EXPECT_EQ(member(refused, "reason"), "ExceededDeny");
  EXPECT_EQ(member(refused, "ask_id"), "null");
  EXPECT_EQ(member(refused, "message_en"), kTooManyAsksEn);
  const Json last = parse_json(log_entries("decision").back().body).value();
  // The log must show what the agent was told, a deny and not the ask the rule called for. It
  // spells the reason exceeded_deny where the reply has ExceededDeny.
  EXPECT_EQ(json_compact(*last.find("outcome")), R"({"kind":"deny"})");
  EXPECT_EQ(member(last, "reason"), "exceeded_deny");

  // The refused call took no number: the other agent's ask is the 21st.
  const Json other = pre(as_agent("mcp:cursor", hook_body("Write", R"({"file_path":"/home/ann/proj/b.txt"})")), kCursorToken);
  EXPECT_EQ(member(other, "outcome"), "ask");
  EXPECT_EQ(member(other, "ask_id"), "A21");
}

TEST_F(HookRulesServiceTest, AtNightAnAskOutsideTheNightTiersSurfacesInTheMorning) {
  // Local time is made 02:00 through the offset; night runs 22:00 to 07:00
  // and lets no tier through.
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  // Shifts the current UTC time of day to 02:00. At 10:00 UTC this gives 7200 - 36000 = -28800,
  // eight hours back. At 20:00 UTC it gives -64800, and the next line turns that into 21600, six
  // hours ahead, which also makes 02:00. The result stays within twelve hours either way.
  std::int64_t offset = 2 * 3600 - now % 86400;
  if (offset < -43200) offset += 86400;
  start(
      [](RuleSet& rules) {
        Rhythm rhythm;
        // Start and end in minutes after local midnight, 1320 and 420. The start is the larger, so
        // the night runs past midnight.
        rhythm.schedule = {22 * 60, 7 * 60};
        rules.settings.rhythm = rhythm;
      },
      {{"KORVA_TZ_OFFSET_SECS", std::to_string(offset)}});
  const Json asked = pre(hook_body("Write", R"({"file_path":"/home/ann/proj/a.txt"})"));
  ASSERT_EQ(member(asked, "ask_id"), "A1");
  const Json ask = stored_ask("A1");
  const Json* surface = ask.find("surface_at_ts");
  const Json* created = ask.find("created_ts");
  ASSERT_TRUE(surface && created) << json_compact(ask);
  // A parsed integer may be held signed or unsigned, and each kind has its own accessor.
  const auto seconds = [](const Json& v) {
    return v.type() == Json::Type::Uint ? static_cast<std::int64_t>(v.as_uint()) : v.as_int();
  };
  // The ask surfaces at 07:00 local time, however long the service took to
  // start on a loaded machine: the local minute it was made in, read from
  // the ask itself, fixes how long it is held (whole minutes, counted from
  // the start of that minute).
  const std::int64_t minute = ((seconds(*created) + offset) % 86400 + 86400) % 86400 / 60;
  // Confirms that the ask was made inside the night; outside it the sum below would not describe a
  // hold until morning.
  EXPECT_GE(minute, 2 * 60);
  EXPECT_LT(minute, 7 * 60);
  // For an ask made at 02:00:10 the minute is 120, so it is held (420 - 120) * 60 = 18000 seconds
  // and surfaces at 07:00:10.
  EXPECT_EQ(seconds(*surface) - seconds(*created), (7 * 60 - minute) * 60);
}

TEST_F(HookRulesServiceTest, TheShownTextIsCutAt120CharactersAndNumbersFollowQMeta) {
  start([](RuleSet&) {});
  // 160 characters in all, so the cut falls inside the run of a's: "echo " and 115 of them remain.
  // The text is plain ASCII, which makes substr count characters as well as bytes.
  const std::string command = "echo " + std::string(130, 'a') + " > /home/ann/proj/out.txt";
  const Json asked = pre(hook_body("Bash", R"({"command":")" + command + R"("})"));
  ASSERT_EQ(member(asked, "ask_id"), "A1") << json_compact(asked);
  const Json ask = stored_ask("A1");
  const Json* shown = ask.find("shown");
  ASSERT_TRUE(shown);
  EXPECT_EQ(member(*shown, "what"), command.substr(0, 120) + "\u2026");
  EXPECT_EQ(member(*shown, "tool"), "Bash");
  EXPECT_EQ(member(*shown, "cwd"), "/home/ann/proj");
  // The counter holds the next number to give out, not the last one used, and is stored as text.
  EXPECT_EQ(q_meta_next(), "2");
}

TEST_F(HookRulesServiceTest, NumberingContinuesFromTheStoredCounterAfterARestart) {
  start([](RuleSet&) {});
  EXPECT_EQ(member(pre(hook_body("Write", R"({"file_path":"/home/ann/proj/a.txt"})")), "ask_id"), "A1");
  // The service must have ended before its counter is changed underneath it.
  service_.reset();
  {
    auto db = SqliteDb::open(home_.path() / "asks.db");
    ASSERT_TRUE(db);
    // After A1 the counter would be 2. Moving it to 7 shows that the next number comes from this
    // value and not from the asks already stored.
    ASSERT_TRUE(db->exec("UPDATE q_meta SET v='7' WHERE k='next'"));
  }
  // Built directly, because start() would lay out the data folder and its rules anew.
  service_ = std::make_unique<ServiceProcess>(kKorvad, home_.path());
  ASSERT_TRUE(service_->wait_ready()) << service_->err_text();
  EXPECT_EQ(member(pre(hook_body("Write", R"({"file_path":"/home/ann/proj/a.txt"})")), "ask_id"), "A7");
  EXPECT_EQ(member(pre(hook_body("Write", R"({"file_path":"/home/ann/proj/a.txt"})")), "ask_id"), "A8");
  EXPECT_EQ(q_meta_next(), "9");
}

TEST_F(HookRulesServiceTest, APayOverTheDailyCapIsRefusedAndPostSettlesTheReservation) {
  start([](RuleSet& rules) {
    for (Rule& rule : rules.layers[0].rules) {
      // The cap is in the same unit as amount_cents. With 5000, one pay of 3000 fits and a second
      // does not.
      if (rule.id == "base.pay") rule.conditions.max_amount_per_day = 5000;
    }
  });
  EXPECT_EQ(member(pre(pay_body("toolu_p1")), "outcome"), "allow");
  // The allowed pay has reserved 3000 before any post arrives, so this one would make 6000. The
  // refused call must reserve nothing itself, or toolu_p3 would not fit after the release below.
  const Json over = pre(pay_body("toolu_p2"));
  EXPECT_EQ(member(over, "outcome"), "deny");
  EXPECT_EQ(member(over, "reason"), "ExceededDeny");
  EXPECT_EQ(member(over, "message_en"), kExceededEn);

  // A failed call gives its reservation back: the same pay fits again.
  HttpReply reply = post_hook("toolu_p1", true);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"ok":true})");
  const auto released = log_entries("spend-release");
  ASSERT_EQ(released.size(), 1u);
  EXPECT_NE(released[0].body.find(R"("cents":3000)"), std::string::npos) << released[0].body;
  EXPECT_NE(released[0].body.find(R"("event":"released")"), std::string::npos) << released[0].body;
  EXPECT_EQ(member(pre(pay_body("toolu_p3")), "outcome"), "allow");

  // A call that went through keeps its spend; a post without a reservation
  // changes nothing.
  reply = post_hook("toolu_p3", false);
  EXPECT_EQ(reply.body, R"({"ok":true})");
  reply = post_hook("toolu_none", false);
  EXPECT_EQ(reply.body, R"({"ok":true})");
  // Still the one entry from the failed call: neither a successful post nor one with an unknown id
  // releases anything.
  EXPECT_EQ(log_entries("spend-release").size(), 1u);
  EXPECT_EQ(member(pre(pay_body("toolu_p4")), "outcome"), "deny");
  // 3000 spent and 2000 more make exactly 5000, so the cap itself is still allowed. It also shows
  // that the refused toolu_p4 left no reservation behind.
  EXPECT_EQ(member(pre(pay_body("toolu_p5", 2000)), "outcome"), "allow");
}

}  // namespace
}  // namespace korva
