#include "core/engine/crash_reconcile.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/action/lineage.hpp"
#include "core/engine/effects.hpp"
#include "core/engine/engine.hpp"
#include "core/foundation/ledger.hpp"
#include "core/foundation/log_file.hpp"
#include "testing/data_folder_builder.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using korva::testing::read_file;
using korva::testing::TempDir;
using korva::testing::write_file;

std::string effect_line(int n, std::int64_t receipt) {
  return R"({"id":"fx-)" + std::to_string(n) +
         R"(","agent":"claude-code","service":"mail","irreversible":false,"handle":null,"receipt":)" +
         std::to_string(receipt) + R"(,"ts":1,"state":"pending"})";
}

std::vector<std::int64_t> lineage_receipts(const std::filesystem::path& dir) {
  auto db = SqliteDb::open(dir / "lineage.db");
  EXPECT_TRUE(db);
  std::vector<std::int64_t> out;
  if (!db) return out;
  auto stmt = db->prepare("SELECT receipt FROM lineage_values ORDER BY id");
  EXPECT_TRUE(stmt);
  while (stmt && stmt->step().value_or(false)) out.push_back(stmt->column_int64(0).value_or(-1));
  return out;
}

// A crash came after the service had written effects and reads for entries
// 5 and 6 but before the group commit that held them: the opening drops
// those records, says so in korvad.log as a recovery, and opens; the next
// entry takes number 5 with nothing else naming it.
TEST(CrashReconcile, TheOpeningDropsWhatOtherStoresRecordedOfEntriesNeverMadeDurable) {
  TempDir home;
  const std::filesystem::path dir = home.path();
  korva::testing::build_data_folder(dir);
  // The rules' own entry aside, so that the ledger below holds just four.
  for (const char* name : {"log.db", "log.db-wal", "log.db-shm"}) std::filesystem::remove(dir / name);
  {
    auto log = open_log_db(dir / kLogDbFileName);
    ASSERT_TRUE(log);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(append_log_entry(*log, "read-observed", Json::object(), 1000 + i));
    auto lineage = LineageStore::open(dir);
    ASSERT_TRUE(lineage);
    for (const std::int64_t receipt : {3, 4, 5, 6}) {
      ASSERT_TRUE(store_lineage(*lineage, "see https://example.com/" + std::to_string(receipt),
                                LineageOrigin{LineageLabel::Untrusted, "web"}, "claude-code", "s", 1000, receipt));
    }
  }
  write_file(dir / kEffectsFile, "[" + effect_line(1, 2) + "]");
  write_file(dir / kEffectsJournalFile, effect_line(2, 4) + "\n" + effect_line(3, 6) + "\n");

  auto engine = engine_open(dir);
  ASSERT_TRUE(engine) << engine.error().text();
  std::vector<std::int64_t> kept;
  for (const EffectRec& effect : engine->effects.list) kept.push_back(effect.receipt);
  EXPECT_EQ(kept, (std::vector<std::int64_t>{2, 4}));
  // Saved so: the journal folded, the dropped effect gone from the files too.
  EXPECT_EQ(read_file(dir / kEffectsJournalFile), "");
  EXPECT_EQ(read_file(dir / kEffectsFile).find("\"receipt\": 6"), std::string::npos);
  for (const std::int64_t receipt : lineage_receipts(dir)) EXPECT_LE(receipt, 4);
  EXPECT_FALSE(lineage_receipts(dir).empty());

  const std::string log_text = read_file(log_file_path(dir));
  EXPECT_NE(log_text.find("korvad: recovered from a crash: log.db ends at entry 4, and the entries after it up to "
                          "6 were never made durable nor answered; 1 lasting effects of them dropped"),
            std::string::npos)
      << log_text;
  EXPECT_EQ(log_text.find("damaged"), std::string::npos) << log_text;

  // The ledger goes on from its own end, and a new effect's number is not
  // one given before.
  auto next = append_log_entry(engine->log, "read-observed", Json::object(), 2000);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->seq, 5);
  EXPECT_GE(engine->effects.next_effect_number, 3u);
  engine = std::unexpected(EngineOpenError::io("closed"));

  // Reconciled once: the next opening has nothing to say.
  auto again = engine_open(dir);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(read_file(log_file_path(dir)), log_text);
}

}  // namespace
}  // namespace korva
