// The parts of the proof routes that need no running service: the list's
// limit, the export's audiences, and the ledger check that reads the chain a
// page at a time, compared against the whole-list check it stands for.

#include "korvad/routes/proof_routes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/foundation/json.hpp"
#include "core/foundation/ledger.hpp"
#include "core/foundation/signed_doc.hpp"
#include "core/foundation/sqlite.hpp"
#include "core/proof/proof_write.hpp"
#include "korvad/routes/api.hpp"
#include "korvad/service_context.hpp"
#include "testing/data_folder_builder.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

// One owner's call under /v1/proof/ through the route table, with no engine
// loaded, a data folder that is not there, and the clock and the start time
// both at 1.
ApiReply serve_proof(std::string_view method, std::string_view target) {
  ServiceContext context;
  context.data_dir = "/nonexistent/korva";
  context.start_time = 1;
  return serve_call(context, false, method, target, "", std::nullopt, CallSetting{1, 0, std::chrono::milliseconds(0), 0});
}

using korva::testing::TempDir;

TEST(ProofListLimit, IsAnUnsignedDecimalCappedAndDefaulted) {
  struct Case {
    std::string_view value;
    std::uint64_t limit;
  };
  const std::vector<Case> cases = {
      {"0", 0},
      {"1", 1},
      {"+14", 14},
      {"0014", 14},
      {"399", 399},
      {"400", 400},
      {"401", 400},
      {"1000", 400},
      {"18446744073709551615", 400},
      // Not such a number: the default.
      {"", 60},
      {"+", 60},
      {"-1", 60},
      {"-0", 60},
      {"++1", 60},
      {"abc", 60},
      {"12abc", 60},
      {" 12", 60},
      {"12 ", 60},
      {"1e3", 60},
      {"0x10", 60},
      {"%31", 60},
      {"18446744073709551616", 60},
      {"99999999999999999999999", 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.value));
    EXPECT_EQ(proof_list_limit(c.value), c.limit);
  }
}

TEST(ExportAudience, TakesTheFiveNamesExactly) {
  EXPECT_EQ(export_audience("you"), Audience::Yourself);
  EXPECT_EQ(export_audience("yourself"), Audience::Yourself);
  EXPECT_EQ(export_audience("client"), Audience::Client);
  EXPECT_EQ(export_audience("insurer"), Audience::Insurer);
  EXPECT_EQ(export_audience("auditor"), Audience::Auditor);
  for (std::string_view other : {"", "You", "AUDITOR", "boss", "client ", "yourselves", "Yourself"}) {
    EXPECT_EQ(export_audience(other), std::nullopt) << other;
  }
}

// Requests that no route takes, answered without touching anything: the
// data folder here does not even exist.
TEST(ProofRouting, AnythingButTheNamedRoutesIsNotFound) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"GET", "/v1/proof/"},
      {"GET", "/v1/proof/list/"},
      {"GET", "/v1/proof//list"},
      {"PUT", "/v1/proof/list"},
      {"get", "/v1/proof/list"},
      {"GET ", "/v1/proof/list"},
      {"HEAD", "/v1/proof/verify"},
      {"GET", "/v1/proof/year/2025"},
      {"GET", "/v1/proof/days/2025-03-07"},
      {"GET", "/v1/proof/DAY/2025-03-07"},
      {"GET", "/v1/proof/day/2025-03-07/"},
      {"GET", "/v1/proof/day"},
      {"GET", "/v1/proof/close"},
      {"GET", "/v1/proof/export"},
      {"POST", "/v1/proof/verify"},
      {"POST", "/v1/proof/day/2025-03-07"},
      {"POST", "/v1/proof/close/"},
      {"POST", "/v1/proof/export/x"},
      {"GET", "/v1/proof"},
      {"GET", "/v1/proofs/list"},
  };
  for (const auto& [method, target] : cases) {
    SCOPED_TRACE(std::string(method) + " " + std::string(target));
    const ApiReply reply = serve_proof(method, target);
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(wire_reply(reply).body, R"({"error":"not_found"})");
  }
  // The query is split off before the segments are counted; a label is
  // taken from the path alone.
  EXPECT_EQ(serve_proof("GET", "/v1/proof/day/2025-03-07?a/b").status,
            404);
  EXPECT_EQ(wire_reply(serve_proof("GET", "/v1/proof/day/2025-03-07?a/b"))
                .body,
            R"({"error":"no_such_record"})");
  EXPECT_EQ(serve_proof("GET", "/v1/proof/verify?x/y/z").status, 200);
}

class LedgerChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = open_log_db(dir_.path() / "log.db");
    ASSERT_TRUE(db.has_value());
    log_ = std::move(*db);
  }

  void append(int count) {
    for (int i = 0; i < count; ++i) {
      Json body = Json::object();
      body.set("n", i);
      ASSERT_TRUE(append_log_entry(log_, "decision", body, 1'700'000'000 + i).has_value());
    }
  }

  void exec(std::string_view sql) {
    const auto done = log_.exec(sql);
    ASSERT_TRUE(done.has_value()) << done.error().text();
  }

  // The same question asked of the whole list at once, as the route would
  // without pages: read everything, then the anchor, then the chain, then
  // the head.
  std::string whole_list_answer() {
    auto entries = read_all_log_entries(log_);
    if (!entries) return "HeadMismatch";
    std::optional<ChainLink> start;
    auto stmt = log_.prepare("SELECT v FROM log_meta WHERE k='anchor'");
    if (!stmt) return "BadAnchor";
    auto row = stmt->step();
    if (!row) return "BadAnchor";
    if (*row) {
      auto doc = signed_doc_from_str(*stmt->column_text(0));
      if (!doc || !check_signed_doc(*doc)) return "BadAnchor";
      auto anchor = anchor_from_str(doc->payload);
      if (!anchor) return "BadAnchor";
      start = ChainLink{anchor->seq, anchor->hash};
    }
    const ChainCheck checked = check_log_chain(*entries, start);
    if (!checked) return LedgerCheckError::from_break(checked.error()).text();
    auto head = log_.prepare("SELECT v FROM log_meta WHERE k='head'");
    auto head_row = head->step();
    std::optional<std::string> stored;
    if (*head_row) stored = *head->column_text(0);
    std::optional<std::string> expected;
    if (!entries->empty()) expected = std::to_string(entries->back().seq) + ":" + entries->back().hash;
    if (stored != expected) return "HeadMismatch";
    return "ok " + std::to_string(checked->count);
  }

  // The paged check with pages of several sizes, each compared with the
  // whole-list answer; gives the answer.
  std::string answer() {
    const std::string whole = whole_list_answer();
    for (std::size_t page : {std::size_t{1}, std::size_t{3}, std::size_t{7}, kChainPageEntries}) {
      SCOPED_TRACE(page);
      const auto checked = check_ledger_chain(log_, page);
      const std::string text = checked ? "ok " + std::to_string(*checked) : checked.error().text();
      EXPECT_EQ(text, whole);
    }
    return whole;
  }

  std::string anchor_row(std::int64_t seq, const std::string& hash) {
    Json payload = Json::object();
    payload.set("hash", hash);
    payload.set("pruned_before_ts", 1'700'000'000);
    payload.set("seq", seq);
    return signed_doc_write_pretty(sign_json_value(korva::testing::test_owner_key(), payload));
  }

  void set_anchor(const std::string& value) {
    auto stmt = log_.prepare("INSERT OR REPLACE INTO log_meta (k, v) VALUES ('anchor', ?1)");
    ASSERT_TRUE(stmt.has_value());
    ASSERT_TRUE(stmt->bind(1, value).has_value());
    ASSERT_TRUE(stmt->run().has_value());
  }

  std::string hash_of(std::int64_t seq) {
    auto stmt = log_.prepare("SELECT hash FROM log_entries WHERE seq = ?1");
    EXPECT_TRUE(stmt.has_value());
    EXPECT_TRUE(stmt->bind(1, seq).has_value());
    EXPECT_TRUE(*stmt->step());
    return *stmt->column_text(0);
  }

  TempDir dir_;
  SqliteDb log_;
};

TEST_F(LedgerChainTest, AnIntactLedgerCountsEveryEntry) {
  EXPECT_EQ(answer(), "ok 0");
  append(20);
  EXPECT_EQ(answer(), "ok 20");
}

TEST_F(LedgerChainTest, EachBreakIsNamedByTheEntryWhereItIs) {
  struct Case {
    std::string name;
    std::string sql;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"edited body", "UPDATE log_entries SET body = '{\"n\":99}' WHERE seq = 12", "Edited(12)"},
      {"edited last", "UPDATE log_entries SET ts = 5 WHERE seq = 20", "Edited(20)"},
      {"broken link", "UPDATE log_entries SET prev_hash = '" + std::string(64, '0') + "' WHERE seq = 4",
       "BrokenLink(4)"},
      {"gap", "DELETE FROM log_entries WHERE seq = 9", "Gap(10)"},
      {"first removed", "DELETE FROM log_entries WHERE seq = 1", "Gap(2)"},
      {"last removed", "DELETE FROM log_entries WHERE seq = 20", "HeadMismatch"},
      {"head changed", "UPDATE log_meta SET v = '20:x' WHERE k = 'head'", "HeadMismatch"},
      {"head removed", "DELETE FROM log_meta WHERE k = 'head'", "HeadMismatch"},
      {"garbage anchor", "INSERT INTO log_meta (k, v) VALUES ('anchor', 'not a document')", "BadAnchor"},
      // Only the first break is told.
      {"two breaks", "UPDATE log_entries SET body = 'x' WHERE seq IN (3, 15)", "Edited(3)"},
      // A row the ledger cannot read ends the check as a head mismatch,
      // before the anchor or a break found earlier.
      {"unreadable row", "UPDATE log_entries SET ts = 'x' WHERE seq = 18", "HeadMismatch"},
      {"break then unreadable",
       "UPDATE log_entries SET body = 'x' WHERE seq = 2; UPDATE log_entries SET kind = x'ff' WHERE seq = 19",
       "HeadMismatch"},
      {"bad anchor and unreadable",
       "INSERT INTO log_meta (k, v) VALUES ('anchor', '{}'); UPDATE log_entries SET hash = x'00' WHERE seq = 5",
       "HeadMismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM log_entries; DELETE FROM log_meta;");
    append(20);
    ASSERT_EQ(answer(), "ok 20");
    exec(c.sql);
    EXPECT_EQ(answer(), c.error);
  }
}

TEST_F(LedgerChainTest, TheChainStartsFromASignedAnchor) {
  append(10);
  const std::string link = hash_of(4);
  exec("DELETE FROM log_entries WHERE seq <= 4");
  EXPECT_EQ(answer(), "Gap(5)");

  set_anchor(anchor_row(4, link));
  EXPECT_EQ(answer(), "ok 6");

  // An anchor that names another link breaks the first entry after it.
  set_anchor(anchor_row(4, std::string(64, 'a')));
  EXPECT_EQ(answer(), "BrokenLink(5)");
  set_anchor(anchor_row(3, link));
  EXPECT_EQ(answer(), "Gap(5)");

  // A signature that does not hold, or a payload that is not an anchor.
  std::string tampered = anchor_row(4, link);
  tampered[tampered.find("\"seq\\\":4") + 7] = '5';
  set_anchor(tampered);
  EXPECT_EQ(answer(), "BadAnchor");
  Json not_anchor = Json::object();
  not_anchor.set("seq", 4);
  set_anchor(signed_doc_write_pretty(sign_json_value(korva::testing::test_owner_key(), not_anchor)));
  EXPECT_EQ(answer(), "BadAnchor");

  // With the anchor and no entries, the head must be gone too.
  set_anchor(anchor_row(4, link));
  exec("DELETE FROM log_entries");
  EXPECT_EQ(answer(), "HeadMismatch");
  exec("DELETE FROM log_meta WHERE k = 'head'");
  EXPECT_EQ(answer(), "ok 0");
}

}  // namespace
}  // namespace korva
