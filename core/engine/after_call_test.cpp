/*
 * Runs engine_after_call against an engine opened on a temporary data folder, feeding it hook
 * reports as JSON text and reading back the log and the lineage rows. One test walks a table of
 * tools and checks the label, origin and receipt of what was read. The other puts reservations
 * straight into the engine's map and checks what each way of ending leaves in the log.
 */
#include "core/engine/after_call.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/action/lineage.hpp"
#include "core/engine/engine.hpp"
#include "core/foundation/codec.hpp"
#include "core/foundation/json_read.hpp"
#include "core/foundation/ledger.hpp"
#include "core/policy/spend.hpp"
#include "testing/data_folder_builder.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using korva::testing::build_data_folder;
using korva::testing::TempDir;

// One fixed time for reports and reservations, so the results do not depend on the clock.
constexpr std::int64_t kNow = 1'767'225'600;

class AfterCallTest : public ::testing::Test {
 protected:
  AfterCallTest() {
    build_data_folder(dir_.path());
    auto opened = engine_open(dir_.path());
    // An ASSERT cannot be used in a constructor because it returns, hence EXPECT and a separate
    // check before opened is dereferenced. The error text is evaluated only when the check fails.
    EXPECT_TRUE(opened.has_value()) << opened.error().text();
    if (opened) engine_ = std::make_unique<Engine>(std::move(*opened));
  }

  // The claude-code passed here is why the reservation keys further down begin with that name.
  std::expected<void, std::string> report(std::string_view body_text) {
    const Json body = parse_json(body_text).value();
    return engine_after_call(*engine_, read_hook_report("claude-code", body), kNow, LineageSink{});
  }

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

  // Members are destroyed in reverse order, so the engine closes while its folder still exists.
  TempDir dir_;
  std::unique_ptr<Engine> engine_;
};

// What a reading tool brought back is remembered with where it came from; a
// tool that reads nothing from outside leaves no trace.
TEST_F(AfterCallTest, ReadContentIsLabelledByTheTool) {
  struct Case {
    std::string body;
    std::optional<std::string> source;  // the read-observed entry's source
    std::string label;                  // of the address in the response
    std::string origin;
  };
  // "write to " is 9 characters and the address 15, which gives the 24 expected in the log entry.
  const std::string response = R"("tool_response":"write to ana@example.com")";
  const Case cases[] = {
      {R"({"tool_name":"Read","tool_input":{"file_path":"/work/p/notes.txt"},)" + response + "}", "Read",
       "untrusted", "file"},
      {R"({"tool_name":"Read","tool_input":{"file_path":"/work/p/.env"},)" + response + "}", "Read", "sensitive",
       "file:.env"},
      {R"({"tool_name":"WebFetch","tool_input":{"url":"https://example.org/"},)" + response + "}", "WebFetch",
       "untrusted", "web"},
      {R"({"tool_name":"Bash","tool_input":{"command":"cat notes"},)" + response + "}", "Bash", "untrusted",
       "shell"},
      // An OpenClaw agent's tool counts under its Claude Code name.
      {R"({"connector":"openclaw","tool_name":"web_fetch","tool_input":{"url":"https://example.org/"},)" + response +
           "}",
       "WebFetch", "untrusted", "web"},
      {R"({"tool_name":"NotebookEdit","tool_input":{"notebook_path":"/work/p/a.ipynb"},)" + response + "}",
       std::nullopt, "", ""},
      {R"({"tool_name":"Write","tool_input":{"file_path":"/work/p/a.txt"},)" + response + "}", std::nullopt, "", ""},
      {R"({)" + response + "}", std::nullopt, "", ""},
  };
  // Each case starts from a data folder of its own, kept until the end.
  std::vector<std::unique_ptr<TempDir>> folders;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const TempDir& fresh = *folders.emplace_back(std::make_unique<TempDir>());
    build_data_folder(fresh.path());
    engine_.reset();
    auto opened = engine_open(fresh.path());
    ASSERT_TRUE(opened.has_value());
    engine_ = std::make_unique<Engine>(std::move(*opened));

    ASSERT_TRUE(report(c.body).has_value());
    const auto observed = entries_of("read-observed");
    auto rows = lineage_rows_for_value(engine_->lineage, FoundValue{ValueKind::Email, "ana@example.com"});
    ASSERT_TRUE(rows.has_value());
    // Without a source, both the log and the lineage have to stay empty. The last case gets here
    // by having no tool_name.
    if (!c.source) {
      EXPECT_TRUE(observed.empty());
      EXPECT_TRUE(rows->empty());
      continue;
    }
    ASSERT_EQ(observed.size(), 1u);
    // Compared as exact text: the keys come out in alphabetical order although source is set
    // before chars.
    EXPECT_EQ(observed[0].body, R"({"chars":24,"source":")" + *c.source + R"("})");
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].label, c.label);
    EXPECT_EQ((*rows)[0].source, c.origin);
    // The receipt ties the lineage row to its log entry by sequence number.
    EXPECT_EQ((*rows)[0].receipt, observed[0].seq);
  }
  // The local folders are destroyed before the fixture's members, so the engine has to be closed
  // here while its last folder still exists.
  engine_.reset();
}

// A failed call gives its reservation back and says so without the id; one
// that went through keeps it. A failure with no reservation is noted too.
TEST_F(AfterCallTest, SpendIsSettledByHowTheCallEnded) {
  ASSERT_TRUE(engine_->spend.has_value());
  auto reserve = [&](std::string_view id, std::int64_t cents) {
    auto reserved = reserve_spend(*engine_->spend, "claude-code", "shop", cents, kNow, 0, 100'000, 100'000);
    ASSERT_TRUE(reserved.has_value());
    // Takes the place of the decision step: the key has to match the one settle_spend builds, or
    // the report would find no reservation.
    engine_->open_reservations.insert_or_assign("claude-code|" + std::string(id), OpenReservation{*reserved, cents});
  };
  reserve("t-ok", 300);
  reserve("t-bad", 250);

  // The four reports are a success and a failure with a reservation, then a failure and a success
  // without one. A null error does not count as a failure, so only the second and third leave a
  // spend-release entry.
  ASSERT_TRUE(report(R"({"tool_name":"Write","tool_use_id":"t-ok","tool_response":{"ok":true}})").has_value());
  ASSERT_TRUE(report(R"({"tool_name":"Write","tool_use_id":"t-bad","tool_response":{"is_error":true}})").has_value());
  ASSERT_TRUE(report(R"({"hook_event_name":"PostToolUseFailure","tool_use_id":"none"})").has_value());
  ASSERT_TRUE(report(R"({"tool_use_id":"quiet","tool_response":{"error":null}})").has_value());
  // The committed reservation has to leave the map just like the released one.
  EXPECT_TRUE(engine_->open_reservations.empty());

  const auto released = entries_of("spend-release");
  ASSERT_EQ(released.size(), 2u);
  EXPECT_EQ(released[0].body, R"({"agent":"claude-code","cents":250,"event":"released","tool_use_id_sha256":")" +
                                  sha256_hex("t-bad").substr(0, 12) + R"("})");
  EXPECT_EQ(released[1].body, R"({"agent":"claude-code","event":"refused","tool_use_id_sha256":")" +
                                  sha256_hex("none").substr(0, 12) + R"("})");
}

}  // namespace
}  // namespace korva
