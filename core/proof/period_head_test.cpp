// The head of a period (the newest entry before its end) is found without
// sorting the ledger and is carried from one period to the next within a
// run; these cases hold both against the plain definition, over ledgers
// whose clock jumped so that seq order and time order disagree.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/foundation/json.hpp"
#include "core/foundation/json_read.hpp"
#include "core/foundation/ledger.hpp"
#include "core/foundation/signed_doc.hpp"
#include "core/foundation/sqlite.hpp"
#include "core/proof/calendar.hpp"
#include "core/proof/period_summary.hpp"
#include "core/proof/proof_close.hpp"
#include "core/proof/proof_read.hpp"
#include "core/proof/proof_write.hpp"
#include "testing/data_folder_builder.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using korva::testing::EnvGuard;
using korva::testing::read_file;
using korva::testing::TempDir;
using korva::testing::test_owner_key;

constexpr std::int64_t kHour = 3600;

class PeriodHeadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = open_log_db(dir_ / "log.db");
    ASSERT_TRUE(db) << db.error().text();
    db_ = std::move(*db);
  }

  // Appends rows with these times in one transaction, chained as the ledger
  // chains them, so a month's chain check holds.
  void add_rows(const std::vector<std::int64_t>& times) {
    ASSERT_TRUE(db_.exec("BEGIN"));
    auto insert = db_.prepare(
        "INSERT INTO log_entries (seq, ts, kind, body, prev_hash, hash) VALUES (?1, ?2, 'decision', ?3, ?4, ?5)");
    ASSERT_TRUE(insert);
    for (std::int64_t ts : times) {
      ++seq_;
      const std::string body = seq_ % 4 == 0 ? R"({"agent":"cursor","outcome":"deny","reason":"rule_never"})"
                                              : R"({"agent":"claude-code","outcome":{"kind":"allow"}})";
      std::string hash = log_entry_hash(seq_, ts, "decision", body, prev_);
      ASSERT_TRUE(insert->bind(1, seq_) && insert->bind(2, ts) && insert->bind(3, body) && insert->bind(4, prev_) &&
                  insert->bind(5, hash) && insert->run());
      insert->reset();
      prev_ = std::move(hash);
    }
    ASSERT_TRUE(db_.exec("COMMIT"));
  }

  // The head by its definition: the greatest seq among the entries before `to`.
  LogHead defined_head(std::int64_t to) {
    auto stmt = db_.prepare("SELECT seq, hash FROM log_entries WHERE ts < ?1 ORDER BY seq DESC LIMIT 1");
    EXPECT_TRUE(stmt && stmt->bind(1, to));
    if (!stmt) return {};
    auto row = stmt->step();
    EXPECT_TRUE(row);
    if (!row || !*row) return {};
    return LogHead{*stmt->column_int64(0), *stmt->column_text(1)};
  }

  TempDir dir_;
  SqliteDb db_;
  std::int64_t seq_ = 0;
  std::string prev_{kZeroHash};
};

TEST_F(PeriodHeadTest, TheHeadIsTheNewestEntryBeforeTheTimeWhereverItLies) {
  auto empty = log_head_before(db_, 1'000'000);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, LogHead{});

  // 3,000 entries a minute apart, with three that the clock misplaced: seq
  // 100 long before all others, seq 1,500 far ahead of them, and seq 2,999
  // back among the first five hundred minutes.
  const std::int64_t base = 1'750'000'000;
  std::vector<std::int64_t> times;
  for (std::int64_t seq = 1; seq <= 3000; ++seq) times.push_back(base + seq * 60);
  times[100 - 1] = base - 1000;
  times[1500 - 1] = base + 10'000'000;
  times[2999 - 1] = base + 500 * 60;
  add_rows(times);

  struct Case {
    std::int64_t to;
    std::int64_t seq;
  };
  const Case cases[] = {
      {base - 1000, 0},            // nothing before
      {base - 999, 100},           // only the misplaced early entry
      {base + 30 * 60, 100},       // it outranks the 29 in time order before it; 2,900 later entries are not before
      {base + 99 * 60 + 1, 100},   // seq 99 is before too, but 100 is newer
      {base + 500 * 60, 499},      // the misplaced late entry is not before its own time
      {base + 500 * 60 + 1, 2999}, // the misplaced late entry
      {base + 2998 * 60 + 1, 2999},
      {base + 3000 * 60 + 1, 3000},
      {base + 10'000'000, 3000},
      {base + 10'000'001, 3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to - base);
    auto head = log_head_before(db_, c.to);
    ASSERT_TRUE(head) << head.error().text();
    EXPECT_EQ(*head, defined_head(c.to));
    EXPECT_EQ(head->seq, c.seq);
  }
}

// A run over many periods carries each head on to the next; every record it
// signs must say what the period read on its own says, also where the
// clock jumped back into earlier periods and where stored records break
// the run's knowledge of the head.
TEST_F(PeriodHeadTest, EveryRecordOfARunSaysWhatItsPeriodReadsAlone) {
  EnvGuard tz{"KORVA_TZ_OFFSET_SECS", "7200"};
  const OwnerKey key = test_owner_key();
  const std::filesystem::path folder = proof_dir(dir_.path());
  const std::int64_t d0 = days_from_civil(2026, 2, 20);
  const auto at = [](std::int64_t d, std::int64_t secs) { return local_day_start(d) + secs; };

  // A few entries on most days from 20 February to 20 March, none on some,
  // and now and then an entry stamped into a day long past.
  std::vector<std::int64_t> times;
  for (std::int64_t k = 0; k < 28; ++k) {
    if (k % 5 == 3) continue;
    for (std::int64_t h = 9; h < 12; ++h) times.push_back(at(d0 + k, h * kHour));
    if (k % 6 == 5) times.push_back(at(d0 + k - 4, 23 * kHour));
  }
  add_rows(times);

  const auto check_run = [&](const std::vector<ClosedRecord>& closed) {
    for (const ClosedRecord& record : closed) {
      SCOPED_TRACE(record.label);
      auto doc = signed_doc_from_str(read_file(folder / proof_file_name(record.kind, record.label)));
      ASSERT_TRUE(doc);
      auto payload = parse_json(doc->payload);
      ASSERT_TRUE(payload);
      const std::int64_t from = static_cast<std::int64_t>(payload->find("from")->as_uint());
      const std::int64_t to = static_cast<std::int64_t>(payload->find("to")->as_uint());
      auto alone = day_summary(db_, from, to);
      ASSERT_TRUE(alone) << alone.error().text();
      for (const auto& [name, value] : alone->as_object()) {
        ASSERT_NE(payload->find(name), nullptr) << name;
        EXPECT_EQ(canonical_json(*payload->find(name)), canonical_json(value)) << name;
      }
      const LogHead defined = defined_head(to);
      EXPECT_EQ(payload->find("log")->find("head")->find("seq")->as_uint(), static_cast<std::uint64_t>(defined.seq));
      EXPECT_EQ(payload->find("log")->find("head")->find("hash")->as_string(), defined.hash);
    }
  };

  // A first run in the middle of March closes the days and weeks so far and
  // February; more entries then come, one of them stamped into a day the
  // first run closed, and a second run continues from the stored records.
  const std::int64_t started = at(d0, 8 * kHour);
  const auto first = close_proofs(db_, key, folder, at(d0 + 17, 12 * kHour), started, AgentCounts{1, 0});
  ASSERT_FALSE(first.empty());
  check_run(first);

  add_rows({at(d0 + 17, 10 * kHour), at(d0 + 12, 22 * kHour), at(d0 + 18, 10 * kHour), at(d0 + 20, 10 * kHour)});
  const auto second = close_proofs(db_, key, folder, at(d0 + 40, 12 * kHour), started, AgentCounts{1, 0});
  ASSERT_FALSE(second.empty());
  check_run(second);
}

}  // namespace
}  // namespace korva
