#include "core/engine/decide.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/action/run_file_check.hpp"
#include "core/engine/decide_scripts.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/new_ask.hpp"
#include "core/foundation/ledger.hpp"
#include "testing/data_folder_builder.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using korva::testing::build_data_folder;
using korva::testing::TempDir;

constexpr std::int64_t kNoon = 1'767'268'800 + 12 * 3600;  // 2026-01-01 12:00 UTC

Json input_of(std::string_view key, std::string_view value) {
  Json j = Json::object();
  j.set(key, value);
  return j;
}

class DecideTest : public ::testing::Test {
 protected:
  DecideTest() {
    build_data_folder(dir_.path());
    auto opened = engine_open(dir_.path());
    EXPECT_TRUE(opened.has_value());
    engine_ = std::make_unique<Engine>(std::move(*opened));
  }

  Decision decide(std::string_view tool, const Json& input, std::int64_t now = kNoon, std::int64_t offset = 0) {
    return engine_decide(*engine_, read_tool_call(std::string(tool), input, "", context_), now,
                         offset);
  }
  Decision write_file_call(std::string_view path = "/tmp/x.txt") { return decide("Write", input_of("file_path", path)); }
  Decision read_call() { return decide("Read", input_of("file_path", "/tmp/x.txt")); }

  std::vector<LogEntry> entries_of(std::string_view kind) {
    std::vector<LogEntry> out;
    auto all = read_all_log_entries(engine_->log);
    EXPECT_TRUE(all.has_value());
    if (!all) return out;
    for (LogEntry& e : *all) {
      if (e.kind == kind) out.push_back(std::move(e));
    }
    return out;
  }

  TempDir dir_;
  std::unique_ptr<Engine> engine_;
  // The per-call context the next decisions are made with.
  CallContext context_;
};

TEST_F(DecideTest, AllowAskAndRefusalCarryTheirMessagesAndLedgerEntries) {
  const Decision allowed = read_call();
  EXPECT_EQ(allowed.outcome, Outcome::Allow);
  EXPECT_EQ(allowed.message.kind, AgentMessageKind::None);
  EXPECT_FALSE(allowed.ask_id);

  const Decision asked = write_file_call();
  EXPECT_EQ(asked.outcome, Outcome::Ask);
  ASSERT_TRUE(asked.ask_id);
  EXPECT_EQ(*asked.ask_id, "A1");
  EXPECT_EQ(asked.message, AgentMessage::with_ask(AgentMessageKind::WaitingForYes, "A1"));
  const Ask* ask = find_ask(engine_->asks, "A1");
  ASSERT_NE(ask, nullptr);
  EXPECT_EQ(ask->status, AskStatus::Waiting);
  EXPECT_EQ(ask->shown.tool, "Write");
  EXPECT_EQ(ask->shown.what, "Write /tmp/x.txt");
  EXPECT_EQ(ask->surface_at_ts, kNoon);

  const auto decisions = entries_of("decision");
  ASSERT_EQ(decisions.size(), 2u);
  const Json first = parse_json(decisions[0].body).value();
  EXPECT_EQ(json_compact(*first.find("outcome")), R"({"kind":"allow"})");
  EXPECT_EQ(first.find("tool")->as_string(), "Read");
  EXPECT_EQ(first.find("agent")->as_string(), "claude-code");
  const Json second = parse_json(decisions[1].body).value();
  EXPECT_EQ(json_compact(*second.find("outcome")), R"({"kind":"ask"})");
  EXPECT_EQ(second.find("reason")->as_string(), "rule_ask");
}

// A shell command past the length the reader takes is unreadable at once,
// whatever its shape; one at the length is read as usual.
TEST_F(DecideTest, ACommandTooLongToReadIsUnreadableAtOnce) {
  const auto padded = [](std::string head, std::string_view unit, std::size_t size) {
    while (head.size() < size) head += unit;
    return head.substr(0, size);
  };
  const std::size_t over = kMaxReadCommandBytes + 1;
  const std::vector<std::string> long_commands = {
      padded("echo ", "\\a", over),
      padded("echo ", "\"a\"'b'", over),
      padded("cat a.txt", " | cat", over),
      padded("cat > notes.txt <<'EOF'\n", "a line of the document\n", over),
      padded("echo ", "$(echo ", over),
      padded("ls #", "x", over),
      padded("rm -rf ~/proj; #", " ", over),
  };
  for (const std::string& command : long_commands) {
    const Decision d = decide("Bash", input_of("command", command));
    EXPECT_EQ(d.outcome, Outcome::Ask) << command.substr(0, 30);
    ASSERT_TRUE(d.ask_id) << command.substr(0, 30);
    const Ask* ask = find_ask(engine_->asks, *d.ask_id);
    ASSERT_NE(ask, nullptr);
    EXPECT_EQ(ask->request.service, "unreadable-command") << command.substr(0, 30);
    EXPECT_EQ(ask->request.action, ActionKind::Write) << command.substr(0, 30);
    EXPECT_EQ(ask->request.scope, "Bash:" + command.substr(0, 60)) << command.substr(0, 30);
    EXPECT_EQ(ask->reason, Reason::UnreadableCommand) << command.substr(0, 30);
    EXPECT_EQ(ask->recommendation.suggest, Suggest::No) << command.substr(0, 30);
  }
  EXPECT_EQ(decide("Bash", input_of("command", padded("ls #", "x", kMaxReadCommandBytes))).outcome, Outcome::Allow);
}

TEST_F(DecideTest, ConsecutiveBlocksStopTheAgentAndAnAllowResetsTheCount) {
  engine_->rules.settings.stop_after_consecutive_blocks = 3;
  write_file_call();
  write_file_call();
  EXPECT_EQ(read_call().outcome, Outcome::Allow);  // resets the count
  write_file_call();
  write_file_call();
  EXPECT_FALSE(engine_->asks.stopped_agents.contains("claude-code"));
  write_file_call();
  EXPECT_TRUE(engine_->asks.stopped_agents.contains("claude-code"));

  const std::size_t before = entries_of("decision").size();
  const Decision stopped = read_call();
  EXPECT_EQ(stopped.outcome, Outcome::Deny);
  EXPECT_EQ(stopped.tier, Tier::Never);
  EXPECT_EQ(stopped.reason, Reason::ExceededDeny);
  EXPECT_EQ(stopped.message.kind, AgentMessageKind::AgentStopped);
  EXPECT_EQ(entries_of("decision").size(), before);  // no ledger entry for a stopped agent
}

TEST_F(DecideTest, FloodLimitIsPerAgentAndTheLedgerShowsTheDeny) {
  engine_->asks.per_agent_open_limit = 2;
  engine_->asks.total_open_limit = 3;
  EXPECT_EQ(write_file_call().outcome, Outcome::Ask);
  EXPECT_EQ(write_file_call().outcome, Outcome::Ask);
  const Decision refused = write_file_call();
  EXPECT_EQ(refused.outcome, Outcome::Deny);
  EXPECT_EQ(refused.reason, Reason::ExceededDeny);
  EXPECT_EQ(refused.message.kind, AgentMessageKind::TooManyOpenAsks);
  EXPECT_FALSE(refused.ask_id);
  EXPECT_EQ(engine_->asks.asks.size(), 2u);  // no ask was stored for the refused call
  const Json last = parse_json(entries_of("decision").back().body).value();
  EXPECT_EQ(json_compact(*last.find("outcome")), R"({"kind":"deny"})");
  EXPECT_EQ(last.find("reason")->as_string(), "exceeded_deny");

  // Another agent still can ask, until the total limit is reached.
  context_.agent = "cursor";
  EXPECT_EQ(write_file_call().outcome, Outcome::Ask);
  EXPECT_EQ(write_file_call().message.kind, AgentMessageKind::TooManyOpenAsks);
  const Json total = parse_json(entries_of("decision").back().body).value();
  EXPECT_EQ(json_compact(*total.find("outcome")), R"({"kind":"deny"})");
  EXPECT_EQ(total.find("agent")->as_string(), "cursor");
}

TEST_F(DecideTest, AskNumbersSkipTakenIdsAndRaiseTheStoredCounter) {
  ASSERT_TRUE(engine_->asks.db.exec("INSERT INTO q_meta(k,v) VALUES('next','7') ON CONFLICT(k) DO UPDATE SET v='7'"));
  ASSERT_TRUE(engine_->asks.db.exec("INSERT INTO asks(id,json) VALUES('A7','{}')"));
  EXPECT_EQ(write_file_call().ask_id, std::optional<std::string>("A8"));
  auto stmt = engine_->asks.db.prepare("SELECT v FROM q_meta WHERE k='next'");
  ASSERT_TRUE(stmt && stmt->step().value_or(false));
  EXPECT_EQ(stmt->column_text(0).value_or(""), "9");
}

TEST_F(DecideTest, LearningStartsOnceForANewAgentAndNeverForDemo) {
  read_call();
  read_call();
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "learn.json"));
  EXPECT_EQ(entries_of("config-change").size(), 1u);
  context_.agent = "demo";
  read_call();
  EXPECT_EQ(entries_of("config-change").size(), 1u);
}

TEST_F(DecideTest, AToolUseIdAndAPassHintServeOneDecisionOnly) {
  context_.tool_use_id = "toolu_1";
  context_.pass_hint = PassHint{"docs", "edit", ActionKind::Write, std::nullopt, false};
  read_call();
  EXPECT_TRUE(parse_json(entries_of("decision").back().body).value().find("pass"));
  // The context travels with its call: the next call, without one, is
  // judged without the pass hint.
  context_ = CallContext{};
  read_call();
  EXPECT_FALSE(parse_json(entries_of("decision").back().body).value().find("pass"));
}

TEST(NewAskTest, NightHoldsAsksOutsideTheNightListUntilMorning) {
  Rhythm rhythm;
  rhythm.schedule = {1320, 420};
  rhythm.night_tiers = {Tier::Low};
  const std::int64_t now = 1000;
  const std::uint16_t at_2330 = 23 * 60 + 30;
  EXPECT_EQ(ask_surface_at(rhythm, true, Tier::MoneySend, now, at_2330), now + 450 * 60);
  EXPECT_EQ(ask_surface_at(rhythm, true, Tier::Low, now, at_2330), now);
  EXPECT_EQ(ask_surface_at(rhythm, false, Tier::Low, now, 60), now + 360 * 60);
  EXPECT_EQ(ask_surface_at(rhythm, true, Tier::MoneySend, now, 12 * 60), now);  // by day
  EXPECT_EQ(ask_surface_at(std::nullopt, true, Tier::MoneySend, now, at_2330), now);
}

TEST(NewAskTest, ShownTextIsOneLineOfAtMost120Characters) {
  const std::string long_command(130, 'x');
  EXPECT_EQ(shown_what("Bash", input_of("command", long_command)), std::string(120, 'x') + "\u2026");
  EXPECT_EQ(shown_what("Bash", input_of("command", std::string(120, 'y'))), std::string(120, 'y'));
  EXPECT_EQ(shown_what("Bash", input_of("command", "ls\ncat a")), "ls cat a");
  EXPECT_EQ(shown_what("WebFetch", input_of("url", "https://x.test")), "WebFetch https://x.test");
  EXPECT_EQ(shown_what("Glob", Json::object()), "Glob");
  EXPECT_EQ(shown_what("Glob", Json(nullptr)), "Glob");
  EXPECT_EQ(shown_what("Glob", input_of("pattern", "*.c")), R"(Glob {"pattern":"*.c"})");
  // A multi-byte character counts as one.
  std::string accents;
  for (int i = 0; i < 121; ++i) accents += "\u00e9";
  EXPECT_EQ(shown_what("Bash", input_of("command", accents)), accents.substr(0, 240) + "\u2026");
}

// The shown text of a whole raw text, shaped all at once: what the shown
// text built from only the start of a long text must equal.
std::string shown_from_whole(const std::string& raw) {
  std::string text = mark_long_blank_runs(printable_text(raw));
  std::replace_if(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == 120) return text.substr(0, i) + "\u2026";
    ++chars;
  }
  return text;
}

// The shown text of a long command is shaped from its start only. Around
// every place where that start can end (a character cut in two, a run of
// blanks that goes on, a control character shown wider), it must equal the
// text shaped from the whole command.
TEST(NewAskTest, ShownTextOfALongCommandIsTheShownTextOfTheWhole) {
  const std::vector<std::string> fillers = {"x", " ", "\t", "  \t ", "\u00e9", "\u4e2d", "\U0001F600", "\x01",
                                            "\xff",  "\xe4\xb8", "\n    ", "\r\n", "\u200b", "a    "};
  for (const std::string& head : fillers) {
    for (const std::string& tail : fillers) {
      for (std::size_t at : {0u, 100u, 119u, 120u, 121u, 483u, 484u, 485u, 967u, 968u, 969u, 5000u}) {
        std::string command;
        while (command.size() < at) command += head;
        while (command.size() < at + 3000) command += tail;
        command += "end";
        EXPECT_EQ(shown_what("Bash", input_of("command", command)), shown_from_whole(command))
            << "head " << head.size() << " bytes, tail " << tail.size() << " bytes, at " << at;
      }
    }
  }
  // Blanks of a megabyte after a word: the run's length is part of the text.
  const std::string spaced = "echo" + std::string(1 << 20, ' ') + "x";
  EXPECT_EQ(shown_what("Bash", input_of("command", spaced)), shown_from_whole(spaced));
}

// Another tool's input is shown as compact JSON written only in part. Around
// the places where that part ends, the shown text must still be the one
// shaped from the whole text.
TEST(NewAskTest, ShownTextOfALongToolInputIsTheShownTextOfTheWhole) {
  const std::string tool = "mcp__mail__send_email";
  const std::vector<std::string> fillers = {"x", " ", "\u00e9", "\U0001F600", "\x01", "\xe4\xb8", "\""};
  for (const std::string& head : fillers) {
    for (const std::string& tail : fillers) {
      for (std::size_t at : {16'350u, 16'380u, 16'390u, 131'050u, 131'070u, 131'100u}) {
        std::string body;
        while (body.size() < at) body += head;
        while (body.size() < at + 200) body += tail;
        Json input = Json::object();
        input.set("body", body);
        input.set("to", "bob@example.com");
        EXPECT_EQ(shown_what(tool, input), shown_from_whole(tool + " " + json_compact(input)))
            << "head " << head.size() << " bytes, tail " << tail.size() << " bytes, at " << at;
      }
    }
  }
  // A megabyte of blanks shapes to one mark, and what follows it is shown.
  Json spaced = Json::object();
  spaced.set("body", std::string(1 << 20, ' ') + "visible");
  const std::string shown = shown_what(tool, spaced);
  EXPECT_EQ(shown, shown_from_whole(tool + " " + json_compact(spaced)));
  EXPECT_NE(shown.find("visible"), std::string::npos);
}

}  // namespace
}  // namespace korva
