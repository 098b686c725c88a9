/*
 * Checks the retention record, the status body, the daily prune and the export of saved copies
 * against real files in a temporary folder. The tests pass in a fixed time, so no result hangs on
 * the wall clock. Most of them put signed envelopes straight into a store's list or hand them to
 * the call, run it, and compare the whole text or list that comes out. Each fixture owns a fresh
 * folder, and the prune and export fixtures also open a store on it. Within one test, state passes
 * between steps through that folder and the store's list alone.
 */
#include "core/broker/copies/retention.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/broker/copies/copy_export.hpp"
#include "core/foundation/json_read.hpp"
#include "testing/data_folder_builder.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using korva::testing::read_file;
using korva::testing::TempDir;
using korva::testing::test_owner_key;
using korva::testing::write_file;

// Expected texts below spell this number out, as in "last_ts":1767268800 and the export's file
// name, so a new value here means editing those literals too.
constexpr std::int64_t kNow = 1'767'268'800;  // 2026-01-01 12:00 UTC
// The two ends of the range drive the overflow cases: a day added to the largest value, or the
// smallest taken from the present, does not fit in 64 signed bits, and signed overflow is
// undefined in C++.
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();

// Signs with the same test key whose public half the fixtures give to open_copy_store. The record
// need not be a full saved copy: the retention tests get by with `id` and `ts`.
SignedDoc copy_with(const Json& record) { return sign_canonical(test_owner_key(), canonical_json(record)); }

SignedDoc copy_at(std::string_view id, std::int64_t ts) {
  Json record = Json::object();
  record.set("id", id);
  record.set("ts", ts);
  return copy_with(record);
}

// A record with no age to compare, which a prune has to keep.
SignedDoc copy_without_ts(std::string_view id) {
  Json record = Json::object();
  record.set("id", id);
  return copy_with(record);
}

// A payload that does not parse shows up as "?", so a damaged entry still takes its place in the
// compared list instead of shortening it.
std::vector<std::string> ids_of(const std::vector<SignedDoc>& docs) {
  std::vector<std::string> ids;
  for (const SignedDoc& doc : docs) {
    auto payload = parse_json(doc.payload);
    ids.emplace_back(payload ? json_str_ref(*payload, "id") : "?");
  }
  return ids;
}

// The mask drops the file type bits, so a private folder compares as 0700 rather than 040700. A
// failed stat marks the test as failed but does not stop it; the zeroed struct then gives 0.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The two members fail differently: a bad or repeated `last_removed` only falls back to 0, while a
// bad or repeated `last_ts` voids the whole state. 9223372036854775808 is one past the largest
// signed value and so is refused, whereas -9223372036854775808 just fits. 5.0 is refused although
// it is whole, and a second JSON value after the object voids the text.
TEST(RetentionStateTest, TheStateStandsOnAnIntegerLastTsAlone) {
  struct Case {
    std::string text;
    std::optional<RetentionState> state;
  };
  const std::vector<Case> cases = {
      {R"({"last_removed":3,"last_ts":1700000000})", RetentionState{3, 1'700'000'000}},
      {R"({"last_ts":5})", RetentionState{0, 5}},
      {R"({"last_ts":5,"last_removed":"3"})", RetentionState{0, 5}},
      {R"({"last_ts":5,"last_removed":2.5})", RetentionState{0, 5}},
      {R"({"last_ts":5,"last_removed":-1})", RetentionState{-1, 5}},
      {R"({"last_ts":5,"last_removed":1,"last_removed":2})", RetentionState{0, 5}},
      {R"({"last_ts":-9223372036854775808})", RetentionState{0, kInt64Min}},
      {R"({"last_ts":9223372036854775808})", std::nullopt},
      {R"({"last_ts":"5"})", std::nullopt},
      {R"({"last_ts":5.0})", std::nullopt},
      {R"({"last_ts":null,"last_removed":4})", std::nullopt},
      {R"({"last_removed":4})", std::nullopt},
      {R"({"last_ts":5,"last_ts":6})", std::nullopt},
      {R"([5,3])", std::nullopt},
      {R"({"last_ts":5}{})", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(retention_state_from_text(c.text), c.state);
  }
}

// The literal pins the member order and the lack of spaces. Reading the same text back through the
// folder shows that writer, path and reader agree.
TEST(RetentionStateTest, TheFileIsCompactWithLastRemovedFirstAndReadsBack) {
  TempDir dir;
  EXPECT_EQ(load_retention_state(dir.path()), std::nullopt) << "no file, no state";
  const RetentionState state{7, kNow};
  EXPECT_EQ(retention_state_text(state), R"({"last_removed":7,"last_ts":1767268800})");
  write_file(retention_json_path(dir.path()), retention_state_text(state));
  EXPECT_EQ(load_retention_state(dir.path()), state);
  EXPECT_EQ(retention_json_path(dir.path()), dir.path() / "retention.json");
}

// Needs no store: the copies are an argument of the call, and the last prune is known only from
// the file that state() writes.
class RetentionStatusTest : public ::testing::Test {
 protected:
  // Comparing the canonical text pins every member of the body at once, so a member added or
  // renamed fails here.
  std::string status(const std::vector<SignedDoc>& copies, std::int64_t now = kNow) {
    return canonical_json(retention_status_json(dir_.path(), copies, now));
  }
  // Takes raw text rather than a RetentionState so that a test can also plant a damaged file.
  void state(std::string_view text) { write_file(retention_json_path(dir_.path()), text); }

  TempDir dir_;
};

// A damaged file reads the same as no file. With `last_ts` 5 the state counts: the last values are
// 5 and 0 instead of null, but a day after 5 is 86,405, long past, so the next prune is still now.
TEST_F(RetentionStatusTest, WithoutAStateTheNextPruneIsNowAndTheLastValuesAreNull) {
  EXPECT_EQ(status({}), R"({"copies":0,"export":true,"keep_days":365,"last_prune_ts":null,"last_removed":null,)"
                        R"("next_prune_ts":1767268800,"next_removes_some":false,"records_pruned":false})");
  state("damaged");
  EXPECT_EQ(status({}), R"({"copies":0,"export":true,"keep_days":365,"last_prune_ts":null,"last_removed":null,)"
                        R"("next_prune_ts":1767268800,"next_removes_some":false,"records_pruned":false})");
  state(R"({"last_ts":5})");
  EXPECT_EQ(status({}), R"({"copies":0,"export":true,"keep_days":365,"last_prune_ts":5,"last_removed":0,)"
                        R"("next_prune_ts":1767268800,"next_removes_some":false,"records_pruned":false})");
}

// The expected value is the larger of last_ts + 86,400 and now, held at the top of the range. An
// hour ago gives now + 82,800, ten days ago gives now, and the largest stamp stays as it is
// instead of wrapping to a negative time.
TEST_F(RetentionStatusTest, TheNextPruneIsTheLaterOfADayAfterTheLastAndNow) {
  struct Case {
    std::string name;
    std::int64_t last_ts;
    std::int64_t next;
  };
  const std::vector<Case> cases = {
      {"pruned an hour ago", kNow - 3600, kNow - 3600 + 86'400},
      {"pruned exactly a day ago", kNow - 86'400, kNow},
      {"pruned long ago", kNow - 10 * 86'400, kNow},
      {"a stamp in the future", kNow + 100, kNow + 100 + 86'400},
      {"a stamp at the end of the range does not wrap", kInt64Max, kInt64Max},
      {"a stamp at the start of the range", kInt64Min, kNow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state(retention_state_text({2, c.last_ts}));
    const Json body = retention_status_json(dir_.path(), {}, kNow);
    // A member that is not there comes back as a null pointer, so this stops the whole test before
    // the lines below dereference one.
    ASSERT_NE(body.find("next_prune_ts"), nullptr);
    EXPECT_EQ(*body.find("next_prune_ts"), Json(c.next));
    EXPECT_EQ(*body.find("last_prune_ts"), Json(c.last_ts));
    EXPECT_EQ(*body.find("last_removed"), Json(2));
  }
}

TEST_F(RetentionStatusTest, NextRemovesSomeLooksAtTheOldestReadableStampOnly) {
  // 1,767,268,800 - 31,536,000 = 1,735,732,800. A copy with exactly this stamp stays and one with
  // 1,735,732,799 goes, the same strict line that the prune itself draws.
  const std::int64_t edge = kNow - kKeepSecs;  // no state: the next prune is now
  struct Case {
    std::string name;
    std::vector<SignedDoc> copies;
    bool removes_some;
  };
  // The stamps are out of order on purpose in the last case: the smallest stands in the middle, so
  // looking only at the first or last copy would miss it.
  const std::vector<Case> cases = {
      {"no copies", {}, false},
      {"copies without a stamp", {copy_without_ts("a"), copy_without_ts("b")}, false},
      {"the oldest exactly at the cut-off stays", {copy_at("a", edge + 5), copy_at("b", edge)}, false},
      {"a second older goes", {copy_at("a", edge + 5), copy_at("b", edge - 1), copy_without_ts("c")}, true},
      {"a string stamp is no stamp", {copy_with(Json(Json::Object{{"id", "a"}, {"ts", "1"}}))}, false},
      {"the smallest counts wherever it stands", {copy_at("a", kNow), copy_at("b", kInt64Min), copy_at("c", kNow)},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json body = retention_status_json(dir_.path(), c.copies, kNow);
    EXPECT_EQ(*body.find("next_removes_some"), Json(c.removes_some));
    EXPECT_EQ(*body.find("copies"), Json(static_cast<std::uint64_t>(c.copies.size())));
  }
  // A later next prune moves the line: pruned an hour ago, the next one is
  // 23 hours away, and a copy that is old enough by then already counts.
  state(retention_state_text({0, kNow - 3600}));
  // The next prune is at now + 82,800, so its cut-off is edge + 82,800, and this stamp, edge +
  // 82,799, is one second too old by then. Measured at now it would still be kept, so the answer
  // is true only if the later time is used.
  const std::vector<SignedDoc> nearly_old = {copy_at("a", edge + 86'400 - 3600 - 1)};
  const Json later = retention_status_json(dir_.path(), nearly_old, kNow);
  EXPECT_EQ(*later.find("next_removes_some"), Json(true));
}

// The store and the retention record share one folder here, so a test can tell which of the two
// files a step wrote.
class PruneTest : public ::testing::Test {
 protected:
  PruneTest() {
    store_ = open_copy_store(dir_.path(), test_owner_key().public_key_hex());
  }

  std::filesystem::path copies_file() const { return dir_ / "copies.json"; }
  std::string retention_file() const { return read_file(retention_json_path(dir_.path())); }
  bool retention_exists() const { return std::filesystem::exists(retention_json_path(dir_.path())); }

  TempDir dir_;
  std::unique_ptr<CopyStore> store_;
};

// Two of the five go: one second past the line and one day past it. Comparing copies.json with the
// text of the list in memory shows that the save came after the removal.
TEST_F(PruneTest, ACopyExactlyAtTheKeepPeriodStaysAndOneASecondOlderGoes) {
  const std::int64_t edge = kNow - kKeepSecs;
  store_->docs = {copy_at("older", edge - 1), copy_at("edge", edge), copy_without_ts("plain"),
                  copy_at("oldest", edge - 86'400), copy_at("new", kNow)};
  const PruneOutcome outcome = prune_saved_copies(*store_, dir_.path(), kNow);
  EXPECT_TRUE(outcome.ran);
  EXPECT_EQ(outcome.removed, 2);
  EXPECT_EQ(ids_of(store_->docs), (std::vector<std::string>{"edge", "plain", "new"})) << "order is kept";
  EXPECT_EQ(read_file(copies_file()), copies_to_text(store_->docs));
  EXPECT_EQ(retention_file(), R"({"last_removed":2,"last_ts":1767268800})");
}

// The wait is over at exactly 86,400 seconds; 86,399 is still too soon. A stamp in the future does
// not hold the step back, since one wrong clock reading would otherwise stop pruning until that
// time came. The extreme stamps show that the elapsed time is worked out without overflow.
TEST_F(PruneTest, AStepRunsOnlyWhenADayHasPassedSinceTheLastOrItsStampIsInTheFuture) {
  struct Case {
    std::string name;
    std::optional<std::string> file;
    bool runs;
  };
  const std::vector<Case> cases = {
      {"never pruned", std::nullopt, true},
      {"pruned 86,399 s ago", retention_state_text({4, kNow - 86'399}), false},
      {"pruned just now", retention_state_text({4, kNow}), false},
      {"pruned 86,400 s ago", retention_state_text({4, kNow - 86'400}), true},
      {"a stamp 100 s in the future", retention_state_text({4, kNow + 100}), true},
      {"a stamp at the start of the range", retention_state_text({4, kInt64Min}), true},
      {"a stamp at the end of the range", retention_state_text({4, kInt64Max}), true},
      {"a damaged record counts as never pruned", "{\"last_ts\":", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one folder, so the record of the case before has to go first, or a case
    // without a file would find it. Removing a file that is not there is no error.
    std::filesystem::remove(retention_json_path(dir_.path()));
    if (c.file) write_file(retention_json_path(dir_.path()), *c.file);
    store_->docs = {copy_at("old", kNow - kKeepSecs - 1), copy_at("new", kNow)};

    const PruneOutcome outcome = prune_saved_copies(*store_, dir_.path(), kNow);
    EXPECT_EQ(outcome.ran, c.runs);
    if (c.runs) {
      EXPECT_EQ(outcome.removed, 1);
      EXPECT_EQ(ids_of(store_->docs), std::vector<std::string>{"new"});
      EXPECT_EQ(retention_file(), R"({"last_removed":1,"last_ts":1767268800})");
    } else {
      // Both copies are still there although "old" is past the keep period, and the record keeps
      // its count of 4, so a held-back step does not erase what the last real one reported.
      EXPECT_EQ(store_->docs.size(), 2u);
      EXPECT_EQ(retention_file(), *c.file) << "a held-back step writes nothing";
    }
  }
}

// Read loosely, "1" and 1.5 would both be stamps from 1970 and the copies would go, so this fails
// if the stamp is ever converted instead of required to be an integer.
TEST_F(PruneTest, CopiesWithoutAStampAreNeverPrunedAndTheStoreIsNotRewritten) {
  const std::vector<SignedDoc> copies = {copy_without_ts("a"),
                                         copy_with(Json(Json::Object{{"id", "b"}, {"ts", "1"}})),
                                         copy_with(Json(Json::Object{{"id", "c"}, {"ts", 1.5}}))};
  store_->docs = copies;
  const PruneOutcome outcome = prune_saved_copies(*store_, dir_.path(), kNow);
  EXPECT_TRUE(outcome.ran);
  EXPECT_EQ(outcome.removed, 0);
  EXPECT_EQ(store_->docs, copies);
  EXPECT_FALSE(std::filesystem::exists(copies_file())) << "nothing went, so nothing is saved";
  EXPECT_EQ(retention_file(), R"({"last_removed":0,"last_ts":1767268800})");
}

TEST_F(PruneTest, AStoreWhoseSaveFailsRecordsNothingRemoved) {
  // The store's file lives in a folder that is not there, so its save fails;
  // retention.json goes to the data folder as always.
  auto store = open_copy_store(dir_ / "gone", "");
  store->docs = {copy_at("old", kNow - kKeepSecs - 1), copy_at("new", kNow)};
  const PruneOutcome outcome = prune_saved_copies(*store, dir_.path(), kNow);
  EXPECT_TRUE(outcome.ran);
  // The count is 0 although one copy left the list, because the file on disk was not changed. The
  // time is recorded all the same, so the step counts as done for the day.
  EXPECT_EQ(outcome.removed, 0);
  EXPECT_EQ(retention_file(), R"({"last_removed":0,"last_ts":1767268800})");
  EXPECT_EQ(ids_of(store->docs), std::vector<std::string>{"new"}) << "the dropped copy stays out of memory";
}

// A folder standing at the record's path makes the write fail. The store's own save still works,
// so the first step reports 1. With no stamp left behind, an offer only 60 seconds later runs as
// well, finds nothing old and records 0.
TEST_F(PruneTest, AFailedRecordWriteLeavesTheNextOfferFreeToRunAgain) {
  std::filesystem::create_directory(retention_json_path(dir_.path()));
  store_->docs = {copy_at("old", kNow - kKeepSecs - 1)};
  EXPECT_EQ(prune_saved_copies(*store_, dir_.path(), kNow).removed, 1);
  EXPECT_TRUE(store_->docs.empty());
  std::filesystem::remove(retention_json_path(dir_.path()));
  const PruneOutcome again = prune_saved_copies(*store_, dir_.path(), kNow + 60);
  EXPECT_TRUE(again.ran);
  EXPECT_EQ(again.removed, 0);
  EXPECT_EQ(retention_file(), R"({"last_removed":0,"last_ts":1767268860})");
}

class ExportTest : public ::testing::Test {
 protected:
  ExportTest() { store_ = open_copy_store(dir_.path(), test_owner_key().public_key_hex()); }

  TempDir dir_;
  std::unique_ptr<CopyStore> store_;
};

// The signature and key are placeholders, as building the document does not verify them. The
// payload stays an escaped string, not a nested object, because the signature covers its exact
// characters. The note is written out in full in the first text, so a change to its wording fails
// here.
TEST_F(ExportTest, TheDocumentIsPrettyWithEveryObjectsMembersSortedByName) {
  const SignedDoc doc{R"({"id":"copy-1","ts":5})", "ab", "cd"};
  const std::string expected = std::string("{\n") +
                               "  \"copies\": [\n"
                               "    {\n"
                               "      \"payload\": \"{\\\"id\\\":\\\"copy-1\\\",\\\"ts\\\":5}\",\n"
                               "      \"pubkey\": \"cd\",\n"
                               "      \"sig\": \"ab\"\n"
                               "    }\n"
                               "  ],\n"
                               "  \"exported\": 1767268800,\n"
                               "  \"note\": \"Each entry is signed with your Korva key and can be checked on its own.\"\n"
                               "}";
  EXPECT_EQ(export_document_text(std::vector<SignedDoc>{doc}, kNow), expected);
  EXPECT_EQ(export_document_text({}, kNow),
            "{\n  \"copies\": [],\n  \"exported\": 1767268800,\n  \"note\": \"" + std::string(kExportNote) + "\"\n}");
}

TEST_F(ExportTest, AnExportHoldsEveryCopyInStoreOrderPrivately) {
  // The order b, a, c follows neither the ids nor the stamps, so an export that sorted its entries
  // would fail the comparison below.
  store_->docs = {copy_at("b", 20), copy_without_ts("a"), copy_at("c", 10)};
  auto exported = export_saved_copies(*store_, dir_.path(), kNow);
  ASSERT_TRUE(exported.has_value()) << exported.error();
  EXPECT_EQ(exported->copies, 3u);
  EXPECT_EQ(exported->path, dir_ / "exports" / "saved-copies-1767268800.json");
  EXPECT_EQ(mode_of(dir_ / "exports"), 0700u);
  EXPECT_EQ(mode_of(exported->path), 0600u);

  auto read = parse_json(read_file(exported->path));
  ASSERT_TRUE(read.has_value());
  const Json* copies = read->find("copies");
  ASSERT_NE(copies, nullptr);
  ASSERT_EQ(copies->size(), 3u);
  // Each entry has to survive the trip through the file unchanged: equal to the stored envelope
  // and still passing its signature check after the pretty printing and escaping.
  for (std::size_t i = 0; i < 3; ++i) {
    auto doc = signed_doc_from_json(copies->as_array()[i]);
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(*doc, store_->docs[i]);
    EXPECT_TRUE(check_signed_doc(*doc).has_value()) << "each entry checks on its own";
  }
  EXPECT_EQ(canonical_json(*read->find("exported")), "1767268800");
}

// The file name tells exports apart by whole seconds only, so the same time gives the same path,
// and the later file with two copies takes the place of the one with one.
TEST_F(ExportTest, TwoExportsInOneSecondShareTheNameAndTheSecondReplacesTheFirst) {
  store_->docs = {copy_at("a", 1)};
  auto first = export_saved_copies(*store_, dir_.path(), kNow);
  store_->docs.push_back(copy_at("b", 2));
  auto second = export_saved_copies(*store_, dir_.path(), kNow);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(first->path, second->path);
  EXPECT_EQ(second->copies, 2u);
  EXPECT_EQ(read_file(second->path), export_document_text(store_->docs, kNow));
  // Counting what the folder holds also catches a temporary file left behind by the write.
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_ / "exports")) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 1u);
}

// A plain file where the folder belongs makes the write fail with the system's ENOTDIR text, which
// the export passes on unchanged. The file in the way must keep its content.
TEST_F(ExportTest, AFailedWriteGivesTheSystemsWordingAndLeavesNoFile) {
  write_file(dir_ / "exports", "a file where the folder should be");
  store_->docs = {copy_at("a", 1)};
  auto exported = export_saved_copies(*store_, dir_.path(), kNow);
  ASSERT_FALSE(exported.has_value());
  EXPECT_EQ(exported.error(), "Not a directory");
  EXPECT_EQ(read_file(dir_ / "exports"), "a file where the folder should be");
}

}  // namespace
}  // namespace korva
