/*
 * Runs close_proofs against real ledgers and proof folders in temporary directories and checks
 * which records it stores, what they hold and how they link. A test places decisions at chosen
 * local hours with add_decision, calls run with a chosen now and started_at, then reads the stored
 * files back through doc_of, payload_of and hash_of, so expected hashes come from disk and not
 * from the returned list. Passing the same instant twice stands for a service that has just
 * started, which leaves earlier empty days unwatched. Runs in one test share a folder, so a later
 * run meets what an earlier one left.
 */
#include "core/proof/proof_close.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/foundation/codec.hpp"
#include "core/foundation/files.hpp"
#include "core/foundation/json.hpp"
#include "core/foundation/json_read.hpp"
#include "core/foundation/ledger.hpp"
#include "core/foundation/signed_doc.hpp"
#include "core/foundation/sqlite.hpp"
#include "core/proof/calendar.hpp"
#include "core/proof/proof_write.hpp"
#include "testing/data_folder_builder.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using korva::testing::EnvGuard;
using korva::testing::read_file;
using korva::testing::TempDir;
using korva::testing::test_owner_key;
using korva::testing::write_file;

// A JSON integer of either sign as a signed number; the reader keeps
// non-negative numbers unsigned.
std::int64_t number(const Json* value) {
  // A wrong type is reported without ending the test, so callers can use the result inside an
  // EXPECT. The -1 then fails that comparison too, since the tests expect no negative number.
  if (value == nullptr || !value->is_integer()) {
    ADD_FAILURE() << "not an integer";
    return -1;
  }
  return value->type() == Json::Type::Uint ? static_cast<std::int64_t>(value->as_uint()) : value->as_int();
}

// The full kind text goes into the record and into ClosedRecord::kind, while file names carry a
// short form: proof_file_name turns kDay and the label 2026-03-10 into day-2026-03-10.json.
constexpr std::string_view kDay = "halvion.korva.proof-day";
constexpr std::string_view kWeek = "halvion.korva.proof-week";
constexpr std::string_view kMonth = "halvion.korva.proof-month";
// Two hours east puts the local midnight that starts 2026-03-10 at 22:00 UTC on 2026-03-09.
constexpr std::int64_t kOffset = 7200;
constexpr std::int64_t kHour = 3600;

// Local days east of UTC, so that a record's bounds differ from UTC
// midnights and a confusion of the two shows.
class ProofCloseTest : public ::testing::Test {
 protected:
  ProofCloseTest() {
    // A constructor can't hold a fatal ASSERT, so a ledger that fails to open is recorded with
    // EXPECT. The members are built before this body runs, so the zone offset is already set here.
    auto opened = open_log_db(dir_ / "log.db");
    EXPECT_TRUE(opened.has_value());
    log_ = std::move(*opened);
  }

  // The fixture does not create this folder. Tests that plant junk by hand call create_directories
  // first unless a run or store_record has made it already.
  std::filesystem::path folder() const { return proof_dir(dir_.path()); }

  // The instant some seconds into local day d.
  static std::int64_t at(std::int64_t d, std::int64_t seconds_into_day) { return local_day_start(d) + seconds_into_day; }

  // A failed ASSERT in here leaves just this helper, not the calling test. The time of the first
  // entry matters beyond its own day: it also decides how far back the closing window may reach.
  void add_decision(std::int64_t ts, std::string_view agent = "claude-code", std::string_view outcome = "allow") {
    Json body = Json::object();
    body.set("agent", agent);
    body.set("outcome", outcome);
    ASSERT_TRUE(append_log_entry(log_, "decision", body, ts).has_value());
  }

  // The fixed counts reappear in month records as 3 covered and 1 watching. A started_at equal to
  // now means past days close only through their entries or, for weeks and months, a day record;
  // an earlier one lets empty days close too.
  std::vector<ClosedRecord> run(std::int64_t now, std::int64_t started_at) {
    return close_proofs(log_, key_, folder(), now, started_at, AgentCounts{3, 1});
  }

  std::filesystem::path file_of(std::string_view kind, std::string_view label) const {
    return folder() / proof_file_name(kind, label);
  }

  // The stored record's envelope, checked, and its payload.
  SignedDoc doc_of(std::string_view kind, std::string_view label) const {
    auto doc = signed_doc_from_str(read_file(file_of(kind, label)));
    EXPECT_TRUE(doc.has_value()) << label;
    // An unreadable record gives an empty document after the failure is noted, so the calling test
    // goes on and reports its own mismatches as well.
    if (!doc) return {};
    EXPECT_TRUE(check_signed_doc(*doc)) << label;
    return *doc;
  }
  // Parses the signed text itself, so a test sees the members the signature covers. Text that does
  // not parse gives a null Json besides the failure.
  Json payload_of(std::string_view kind, std::string_view label) const {
    auto value = parse_json(doc_of(kind, label).payload);
    EXPECT_TRUE(value.has_value()) << label;
    return value.value_or(Json());
  }
  // Works the link hash out again from the stored payload, which makes it an independent check on
  // both ClosedRecord::sha256 and the prev members.
  std::string hash_of(std::string_view kind, std::string_view label) const {
    return sha256_hex(doc_of(kind, label).payload);
  }

  // Lists whatever is in the folder, copies of damaged files included, so a count of names also
  // catches stray files. The early return is needed because directory_iterator throws on a folder
  // that does not exist.
  std::vector<std::string> proof_names() const {
    std::vector<std::string> names;
    if (!std::filesystem::exists(folder())) return names;
    for (const auto& entry : std::filesystem::directory_iterator(folder())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Keeps the order of the input, so comparing with a list written in time order checks the order
  // of the records as well as their labels.
  static std::vector<std::string> labels_of(const std::vector<ClosedRecord>& records, std::string_view kind) {
    std::vector<std::string> out;
    for (const ClosedRecord& r : records) {
      if (r.kind == kind) out.push_back(r.label);
    }
    return out;
  }

  // A record of the kind signed straight into the folder, as an earlier
  // run (or another computer) left it.
  std::string store_record(std::string_view kind, std::string_view label, const OwnerKey& key) {
    // This stub has no version, bounds or totals, so read_proof_record would refuse it. The tests
    // still expect its hash to be carried on when the owner signed it, so closing must not demand
    // the full set of members from a stored record.
    Json record = Json::object();
    record.set("kind", kind);
    record.set("label", label);
    const SignedDoc doc = sign_json_value(key, record);
    EXPECT_TRUE(write_proof_once(folder(), kind, label, doc).has_value());
    return sha256_hex(doc.payload);
  }

  // Declared first, so the offset is in place before the other members are built and stays until
  // they are destroyed.
  EnvGuard tz_{"KORVA_TZ_OFFSET_SECS", std::to_string(kOffset)};
  // Comes before the ledger so that destruction, which runs in reverse order, closes the database
  // before its folder goes.
  TempDir dir_;
  SqliteDb log_;
  OwnerKey key_ = test_owner_key();
  // A Tuesday; its week starts on Monday 2026-03-09.
  const std::int64_t d_ = days_from_civil(2026, 3, 10);
};

TEST_F(ProofCloseTest, AnEmptyLedgerAndAServiceStartedNowWriteNothing) {
  // The ledger is empty and the service starts at this noon, so neither can reach back to a day
  // that is over, and the day itself is still open.
  const std::int64_t now = at(d_, 12 * kHour);
  EXPECT_TRUE(run(now, now).empty());
  EXPECT_TRUE(proof_names().empty());
}

TEST_F(ProofCloseTest, AServiceRunningThroughAnEmptyDayClosesItWithAnEmptySummary) {
  // Watching part of a day is enough: the day ends 14 hours after this start, so it did not end
  // before started_at and closes although the ledger is empty.
  const std::int64_t started = at(d_, 10 * kHour);
  const auto closed = run(at(d_ + 1, 60), started);
  const std::string label = date_label(d_);
  // The whole list is compared, which also shows that no week was closed: the run happens on a
  // Wednesday.
  ASSERT_EQ(closed, (std::vector<ClosedRecord>{{label, hash_of(kDay, label), std::string(kDay)}}));

  const Json record = payload_of(kDay, label);
  const auto [from, to] = local_day_bounds(d_);
  // Worked through, day 20522 times 86,400 minus 7200 is 1773093600, two hours before the UTC
  // midnight of 2026-03-10.
  EXPECT_EQ(from, d_ * 86'400 - kOffset);
  EXPECT_EQ(doc_of(kDay, label).pubkey, key_.public_key_hex());
  struct Member {
    const char* name;
    Json value;
  };
  // The members that do not depend on the ledger. Both offsets are equal because the zone is
  // pinned, so the day has the full 86,400 seconds, and the first record of its kind links to
  // null.
  const std::vector<Member> header = {
      {"kind", Json(kDay)},
      {"version", Json(1)},
      {"date", Json("2026-03-10")},
      {"from", Json(from)},
      {"to", Json(to)},
      {"seconds", Json(86'400)},
      {"utc_offset_start", Json(kOffset)},
      {"utc_offset_end", Json(kOffset)},
      {"prev_day_sha256", Json(nullptr)},
      {"limit_en",
       Json("This record shows what Korva saw and decided. It does not prove that agents did nothing outside Korva.")},
  };
  for (const Member& m : header) {
    SCOPED_TRACE(m.name);
    ASSERT_NE(record.find(m.name), nullptr);
    // Canonical text compares the values alone, whichever integer type the parsed and the built
    // side happen to use.
    EXPECT_EQ(canonical_json(*record.find(m.name)), canonical_json(m.value));
  }
  // The record must hold what day_summary gives for the same bounds, so the two can't drift apart
  // in how they count.
  EXPECT_EQ(canonical_json(*record.find("log")), canonical_json(*day_summary(log_, from, to)->find("log")));
  EXPECT_EQ(number(record.find("log")->find("entries")), 0);
  EXPECT_EQ(record.find("deciders"), nullptr) << "a day record carries no month parts";
  // The payload is the record's canonical text, so its hash is the link.
  EXPECT_EQ(doc_of(kDay, label).payload, canonical_json(record));
}

TEST_F(ProofCloseTest, AfterARestartAnEmptyDayThatEndedBeforeTheStartIsSkippedAndLinkedOver) {
  // Leaves the record of d in the folder; the second run below has to find it there, since the
  // ledger holds nothing that points to it.
  ASSERT_EQ(run(at(d_ + 1, 60), at(d_, 10 * kHour)).size(), 1u);
  // Stopped during day d+1, started again on d+2: d+1 was not watched.
  const std::int64_t restarted = at(d_ + 2, 9 * kHour);
  const auto closed = run(at(d_ + 3, 60), restarted);
  // The stored record of d is carried, not listed again.
  EXPECT_EQ(labels_of(closed, kDay), std::vector<std::string>{date_label(d_ + 2)});
  EXPECT_FALSE(std::filesystem::exists(file_of(kDay, date_label(d_ + 1))));
  // The link skips the unwatched day instead of turning null, so a gap in the days does not break
  // the chain of records.
  EXPECT_EQ(payload_of(kDay, date_label(d_ + 2)).find("prev_day_sha256")->as_string(), hash_of(kDay, date_label(d_)));
}

TEST_F(ProofCloseTest, DaysWithEntriesAroundAnUnwatchedEmptyDayLinkOverIt) {
  // Leaves d+2 without an entry. The service starts on d+4, after that day ended, so nothing makes
  // it qualify.
  for (std::int64_t k : {0, 1, 3}) add_decision(at(d_ + k, 11 * kHour));
  // 2026-03-14 is a Saturday, so neither the week nor the month is over and the list holds day
  // records alone.
  const auto closed = run(at(d_ + 4, 8 * kHour), at(d_ + 4, 8 * kHour));
  const std::vector<std::string> days = {date_label(d_), date_label(d_ + 1), date_label(d_ + 3)};
  EXPECT_EQ(labels_of(closed, kDay), days);
  EXPECT_EQ(payload_of(kDay, days[0]).find("prev_day_sha256")->is_null(), true);
  EXPECT_EQ(payload_of(kDay, days[1]).find("prev_day_sha256")->as_string(), hash_of(kDay, days[0]));
  EXPECT_EQ(payload_of(kDay, days[2]).find("prev_day_sha256")->as_string(), hash_of(kDay, days[1]));
  EXPECT_EQ(number(payload_of(kDay, days[2]).find("log")->find("entries")), 1);
  // The hash handed back must be that of the bytes stored, since callers may pass it on without
  // opening the file.
  for (const ClosedRecord& r : closed) EXPECT_EQ(r.sha256, hash_of(r.kind, r.label)) << r.label;
}

TEST_F(ProofCloseTest, AWeekHoldingOneStoredDayAndNoEntriesStillGetsARecord) {
  // The ledger starts the week before; the week of d holds no entry and its
  // Wednesday has a record from an earlier run.
  const std::int64_t monday = week_monday(d_);
  // Friday 2026-03-06 opens the window in the week before. Without this entry the ledger would be
  // empty and the window would start at now, leaving both weeks out.
  add_decision(at(monday - 3, 12 * kHour));
  const std::string wednesday = store_record(kDay, date_label(monday + 2), key_);
  // Started on the following Monday, so the empty days of the week count as unwatched and its one
  // stored day record is all that qualifies it.
  const auto closed = run(at(monday + 7, 12 * kHour), at(monday + 7, 12 * kHour));

  EXPECT_EQ(labels_of(closed, kWeek), (std::vector<std::string>{iso_week_label(monday - 7), iso_week_label(monday)}));
  const Json week = payload_of(kWeek, iso_week_label(monday));
  EXPECT_EQ(week.find("week")->as_string(), "2026-W11");
  EXPECT_EQ(week.find("monday")->as_string(), "2026-03-09");
  EXPECT_EQ(week.find("sunday")->as_string(), "2026-03-15");
  EXPECT_EQ(number(week.find("seconds")), 7 * 86'400);
  Json days = Json::array();
  // Builds the expected list with all seven dates: a day without a record keeps its place with a
  // null hash, and just Wednesday, at k = 2, has one.
  for (std::int64_t k = 0; k < 7; ++k) {
    Json entry = Json::object();
    entry.set("date", date_label(monday + k));
    entry.set("sha256", k == 2 ? Json(wednesday) : Json(nullptr));
    days.push_back(std::move(entry));
  }
  EXPECT_EQ(canonical_json(*week.find("days")), canonical_json(days));
  // The week before qualified through its own entry and is written first in this same run, so its
  // fresh hash is the link here.
  EXPECT_EQ(week.find("prev_week_sha256")->as_string(), hash_of(kWeek, iso_week_label(monday - 7)));
  EXPECT_EQ(number(week.find("log")->find("entries")), 0);
}

TEST_F(ProofCloseTest, AMonthListsEveryOneOfItsDays) {
  struct Case {
    std::int64_t year;
    std::size_t days;
  };
  // A leap February between two plain ones shows that the length comes from the calendar: 29 days
  // make 2,505,600 seconds, 28 make 2,419,200.
  for (const Case c : {Case{2026, 28}, Case{2024, 29}, Case{2025, 28}}) {
    SCOPED_TRACE(c.year);
    // A folder and ledger for each year keep the cases apart; in a shared ledger the first entry
    // would pull the other years into the chain and the window.
    TempDir dir;
    auto log = open_log_db(dir / "log.db");
    ASSERT_TRUE(log.has_value());
    const auto [first, last] = month_days(c.year, 2);
    Json body = Json::object();
    body.set("agent", "cursor");
    body.set("outcome", "ask");
    ASSERT_TRUE(append_log_entry(*log, "decision", body, local_day_start(first + 3) + 100).has_value());
    // One minute into 1 March is the earliest moment at which February counts as over.
    const std::int64_t now = local_day_start(last + 1) + 60;
    const auto closed = close_proofs(*log, key_, proof_dir(dir.path()), now, now, AgentCounts{3, 1});
    const std::string label = month_label(c.year, 2);
    ASSERT_EQ(labels_of(closed, kMonth), std::vector<std::string>{label});

    auto doc = signed_doc_from_str(read_file(proof_dir(dir.path()) / proof_file_name(kMonth, label)));
    ASSERT_TRUE(doc.has_value());
    const Json month = *parse_json(doc->payload);
    EXPECT_EQ(month.find("days")->size(), c.days);
    EXPECT_EQ(month.find("first_day")->as_string(), date_label(first));
    EXPECT_EQ(month.find("last_day")->as_string(), date_label(last));
    EXPECT_EQ(number(month.find("seconds")), static_cast<std::int64_t>(c.days) * 86'400);
    // The entry lies on the fourth of the month, which is index 3 of the list. Its day record is
    // written before the month in the same run, so the month can already name its hash.
    EXPECT_EQ(month.find("days")->as_array()[3].find("sha256")->as_string(),
              sha256_hex(signed_doc_from_str(read_file(proof_dir(dir.path()) /
                                                       proof_file_name(kDay, date_label(first + 3))))
                             ->payload));
    EXPECT_EQ(canonical_json(*month.find("agents")), R"({"covered":3,"watching":1})");
    // The ledger holds a single entry, so the month's stretch of the chain starts and ends at
    // sequence number 1.
    EXPECT_EQ(canonical_json(*month.find("chain")), R"({"from_seq":1,"to_seq":1,"unbroken":true})");
    EXPECT_NE(month.find("deciders"), nullptr);
    EXPECT_EQ(number(month.find("totals")->find("asked")), 1);
  }
}

TEST_F(ProofCloseTest, AnOverwrittenDayFileIsMovedAsideAndRewritten) {
  add_decision(at(d_, 11 * kHour));
  const std::int64_t now = at(d_ + 1, 12 * kHour);
  ASSERT_EQ(run(now, now).size(), 1u);
  const std::string label = date_label(d_);
  const std::string junk = "{\"payload\": \"not what was signed\"}";
  // The copy's name ends in the first eight hex digits of the SHA-256 of the damaged bytes, so
  // different damage gets a different name and the same damage the same one.
  const auto aside = folder() / ("day-2026-03-10.json.corrupt-" + sha256_hex(junk).substr(0, 8));

  // The second round damages the rewritten file with the same bytes, so its copy lands on the name
  // already taken.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    write_file(file_of(kDay, label), junk);
    const auto closed = run(now, now);
    EXPECT_EQ(labels_of(closed, kDay), std::vector<std::string>{label});
    EXPECT_EQ(read_file(aside), junk);
    // The ledger still has the entry, so the day is built afresh from it and not recovered from
    // the damaged file.
    EXPECT_EQ(number(payload_of(kDay, label).find("log")->find("entries")), 1);
  }
  EXPECT_EQ(proof_names().size(), 2u) << "the same damage again replaced its copy";
}

TEST_F(ProofCloseTest, ADamagedFileOfADayThatDoesNotQualifyIsLeftAlone) {
  const std::int64_t now = at(d_ + 1, 12 * kHour);
  // Brings d into the window without giving it an entry: d lies after the first entry but is empty
  // and ended before the service started.
  add_decision(at(d_ - 1, 11 * kHour));
  std::filesystem::create_directories(folder());
  write_file(file_of(kDay, date_label(d_)), "junk");
  run(now, now);
  EXPECT_EQ(read_file(file_of(kDay, date_label(d_))), "junk");
  // The two names are the new record of d-1 and the untouched junk. Moving the junk aside with
  // nothing to replace it would lose the only trace of that day's file.
  EXPECT_EQ(proof_names().size(), 2u);
}

TEST_F(ProofCloseTest, ASecondRunRightAfterStoresNothing) {
  const std::int64_t monday = week_monday(d_);
  // Every third day from 2026-01-28 to 2026-03-08, so that January, February and several weeks are
  // over when the run happens on 16 March.
  for (std::int64_t k = -40; k < 0; k += 3) add_decision(at(monday + k, 15 * kHour));
  const std::int64_t now = at(monday + 7, 12 * kHour);
  const auto first = run(now, now);
  ASSERT_FALSE(labels_of(first, kDay).empty());
  ASSERT_FALSE(labels_of(first, kWeek).empty());
  ASSERT_FALSE(labels_of(first, kMonth).empty());
  // Days, then weeks, then months, each in time order.
  for (std::size_t i = 1; i < first.size(); ++i) {
    // Labels of one kind sort as text in time order because their numbers are padded, as in
    // 2026-W09 before 2026-W10. Across kinds that says nothing, so the order of kinds is checked
    // by the first and last element.
    if (first[i - 1].kind == first[i].kind) {
      EXPECT_LT(first[i - 1].label, first[i].label);
    }
  }
  EXPECT_EQ(first.front().kind, kDay);
  EXPECT_EQ(first.back().kind, kMonth);

  std::map<std::string, std::pair<std::string, std::int64_t>> before;
  for (const std::string& name : proof_names()) {
    struct stat st{};
    ASSERT_EQ(::stat((folder() / name).c_str(), &st), 0);
    // The time of change is kept in nanoseconds beside the bytes: a file rewritten with identical
    // content would otherwise look untouched.
    before[name] = {read_file(folder() / name), static_cast<std::int64_t>(st.st_mtim.tv_nsec + st.st_mtim.tv_sec * 1'000'000'000LL)};
  }
  // The clock moves on by five seconds while started_at stays, so the same periods are looked at
  // and each is found stored.
  EXPECT_TRUE(run(now + 5, now).empty());
  for (const std::string& name : proof_names()) {
    struct stat st{};
    ASSERT_EQ(::stat((folder() / name).c_str(), &st), 0);
    EXPECT_EQ(before[name], std::make_pair(read_file(folder() / name),
                                           static_cast<std::int64_t>(st.st_mtim.tv_nsec + st.st_mtim.tv_sec * 1'000'000'000LL)))
        << name;
  }
  EXPECT_EQ(proof_names().size(), before.size());
}

TEST_F(ProofCloseTest, TheDayThatJustEndedClosesAtOneMinutePastMidnight) {
  const std::int64_t started = at(d_, 10 * kHour);
  // Thirty seconds past midnight the minute before now still lies in d, so d counts as today. At
  // sixty seconds that minute is the midnight itself, which belongs to d+1, and d is over.
  EXPECT_TRUE(run(at(d_ + 1, 30), started).empty());
  EXPECT_EQ(labels_of(run(at(d_ + 1, 60), started), kDay), std::vector<std::string>{date_label(d_)});
}

TEST_F(ProofCloseTest, ADayBeyondTheWindowIsNeverBuiltAndListedAsNull) {
  const std::int64_t today = d_ + 100;
  // Seventy days with entries, eight more than the window of 62, so it is the window and not the
  // start of the ledger that cuts the list.
  for (std::int64_t d = today - 70; d < today; ++d) add_decision(at(d, 13 * kHour));
  const auto closed = run(at(today, 12 * kHour), at(today, 12 * kHour));
  const auto days = labels_of(closed, kDay);
  ASSERT_EQ(days.size(), 62u);
  EXPECT_EQ(days.front(), date_label(today - 62));
  EXPECT_FALSE(std::filesystem::exists(file_of(kDay, date_label(today - 63))));
  // The first day of the window finds no earlier file to link to, although the ledger has entries
  // for the day before.
  EXPECT_EQ(payload_of(kDay, date_label(today - 62)).find("prev_day_sha256")->is_null(), true);

  // Looks a day up by its date, not by position. A missing entry fails the test by itself, because
  // the null returned would otherwise pass for a day without a record.
  const auto in_list = [](const Json& record, std::int64_t d) {
    for (const Json& entry : record.find("days")->as_array()) {
      if (entry.find("date")->as_string() == date_label(d)) return *entry.find("sha256");
    }
    ADD_FAILURE() << "no entry for " << date_label(d);
    return Json();
  };
  // Today is 2026-06-18, so the window starts on Friday 17 April. The week of 13 April holds both
  // sides of that edge: Thursday has a null, Friday a hash.
  const Json week = payload_of(kWeek, iso_week_label(week_monday(today - 63)));
  EXPECT_TRUE(in_list(week, today - 63).is_null());
  EXPECT_EQ(in_list(week, today - 62).as_string(), hash_of(kDay, date_label(today - 62)));
  const CivilDate c = civil_from_days(today - 63);
  const Json month = payload_of(kMonth, month_label(c.year, c.month));
  EXPECT_TRUE(in_list(month, today - 63).is_null());
  // The weeks from 6 April to 8 June are exactly ten, so the first one is still closed although
  // its days lie before the day window.
  EXPECT_EQ(labels_of(closed, kWeek).size(), 10u);
  EXPECT_EQ(labels_of(closed, kMonth), (std::vector<std::string>{"2026-04", "2026-05"}));
}

TEST_F(ProofCloseTest, TheLinkIntoTheWindowIsTheLatestEarlierRecordOnly) {
  struct Case {
    const char* what;
    int latest;  // 0 none, 1 signed by the owner, 2 another key, 3 damaged
  };
  const std::vector<Case> cases = {
      {"only an older record", 0},
      {"the latest checks", 1},
      {"the latest is signed by another key", 2},
      {"the latest is damaged: no older one stands in", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A record of d left by the case before would be found stored and not built again, and nothing
    // would be returned to check.
    std::filesystem::remove_all(folder());
    const std::string older = store_record(kDay, date_label(d_ - 5), key_);
    // Stays unset for the foreign key and the damaged file, where the link must be null even
    // though a good older record exists.
    std::optional<std::string> expected;
    if (c.latest == 1) expected = store_record(kDay, date_label(d_ - 2), key_);
    // The signature of this record holds; it is the signer that is not the owner, so the record
    // must not become part of the owner's chain.
    if (c.latest == 2) expected = store_record(kDay, date_label(d_ - 2), test_owner_key(0x07));
    if (c.latest == 3) {
      std::filesystem::create_directories(folder());
      write_file(file_of(kDay, date_label(d_ - 2)), "junk");
    }
    if (c.latest == 0) expected = older;
    // The ledger starts on d, so the window starts there.
    TempDir dir;
    // The ledger is separate from the fixture's but the proof folder is shared, so the planted
    // files on d-5 and d-2 lie before the window.
    auto log = open_log_db(dir / "log.db");
    Json body = Json::object();
    body.set("outcome", "allow");
    ASSERT_TRUE(append_log_entry(*log, "decision", body, at(d_, kHour)).has_value());
    const std::int64_t now = at(d_ + 1, 12 * kHour);
    ASSERT_EQ(labels_of(close_proofs(*log, key_, folder(), now, now, AgentCounts{0, 0}), kDay),
              std::vector<std::string>{date_label(d_)});
    const Json record = payload_of(kDay, date_label(d_));
    const Json* prev = record.find("prev_day_sha256");
    if (expected) {
      EXPECT_EQ(prev->as_string(), *expected);
    } else {
      EXPECT_TRUE(prev->is_null());
    }
    std::filesystem::remove(file_of(kDay, date_label(d_)));
  }
}

// A ledger read that fails while a period is built must not become a signed
// record saying that nothing happened; nothing of that kind after it is
// built either, and the next run picks up where this one stopped.
TEST_F(ProofCloseTest, APeriodWhoseLedgerReadFailsWaitsForTheNextRun) {
  const std::int64_t monday = week_monday(d_);
  // Two full weeks from 2 to 15 March, so that one good week stands before the one that will fail.
  for (std::int64_t k = -7; k < 7; ++k) add_decision(at(monday + k, 10 * kHour));
  // A row the ledger reader refuses, on the Wednesday of the week of d.
  auto insert = log_.prepare(
      "INSERT INTO log_entries (seq, ts, kind, body, prev_hash, hash) VALUES (1000, ?1, 'decision', X'07', '', '')");
  ASSERT_TRUE(insert.has_value());
  // At 20:00 on Wednesday, after that day's good entry: the day can be read in part, and a partial
  // count must not be signed either.
  ASSERT_TRUE(insert->bind(1, at(monday + 2, 20 * kHour)));
  ASSERT_TRUE(insert->run());

  const std::int64_t now = at(monday + 7, 12 * kHour);
  auto closed = run(now, now);
  std::vector<std::string> expected_days;
  // Nine days, from Monday 2 March to Tuesday 10 March, come before the day that can't be read.
  for (std::int64_t k = -7; k < 2; ++k) expected_days.push_back(date_label(monday + k));
  EXPECT_EQ(labels_of(closed, kDay), expected_days);
  for (std::int64_t k = 2; k < 7; ++k) EXPECT_FALSE(std::filesystem::exists(file_of(kDay, date_label(monday + k))));
  // The first week ends before the bad row and holds complete days, so it closes; the second
  // contains the failing day and has to wait.
  EXPECT_EQ(labels_of(closed, kWeek), std::vector<std::string>{iso_week_label(monday - 7)});
  EXPECT_TRUE(labels_of(closed, kMonth).empty()) << "the ledger starts in March, which is not over";

  // Taking the row out leaves the good entries as they were, so the next run can read Wednesday
  // again.
  ASSERT_TRUE(log_.exec("DELETE FROM log_entries WHERE seq = 1000"));
  closed = run(now + 60, now);
  EXPECT_EQ(labels_of(closed, kDay).front(), date_label(monday + 2));
  // The link reaches back to a record written by the earlier run, so the stop left no break in the
  // chain.
  EXPECT_EQ(payload_of(kDay, date_label(monday + 2)).find("prev_day_sha256")->as_string(),
            hash_of(kDay, date_label(monday + 1)));
  EXPECT_EQ(labels_of(closed, kWeek), std::vector<std::string>{iso_week_label(monday)});
  const Json week = payload_of(kWeek, iso_week_label(monday));
  // With nulls ruled out for all seven days, the week can't have been built before the days that
  // were held back.
  for (const Json& entry : week.find("days")->as_array()) EXPECT_TRUE(entry.find("sha256")->is_string());
}

// A record that cannot be written leaves the later ones of its kind for the
// next run, so no stored record ever links to one that is not there.
TEST_F(ProofCloseTest, ARecordThatCannotBeWrittenHoldsBackTheRestOfItsKind) {
  for (std::int64_t k = 0; k < 4; ++k) add_decision(at(d_ + k, 10 * kHour));
  const std::int64_t now = at(d_ + 4, 12 * kHour);
  // The failure is tied to the path of one day, so the days after it could be written; they are
  // missing because the run stops there.
  fail_writes_for_tests(file_of(kDay, date_label(d_ + 1)), EIO);
  auto closed = run(now, now);
  EXPECT_EQ(labels_of(closed, kDay), std::vector<std::string>{date_label(d_)});
  for (std::int64_t k = 1; k < 4; ++k) EXPECT_FALSE(std::filesystem::exists(file_of(kDay, date_label(d_ + k))));

  // An error number of 0 lifts the failure, and the second run gets through the same day.
  fail_writes_for_tests(file_of(kDay, date_label(d_ + 1)), 0);
  closed = run(now, now);
  EXPECT_EQ(labels_of(closed, kDay), (std::vector<std::string>{date_label(d_ + 1), date_label(d_ + 2), date_label(d_ + 3)}));
  for (std::int64_t k = 1; k < 4; ++k) {
    EXPECT_EQ(payload_of(kDay, date_label(d_ + k)).find("prev_day_sha256")->as_string(),
              hash_of(kDay, date_label(d_ + k - 1)));
  }
}

// A week or month must not be signed with a null for a day whose record
// failed in the same run and will come later.
TEST_F(ProofCloseTest, AWeekWaitsForADayThatCouldNotBeWritten) {
  const std::int64_t monday = week_monday(d_);
  for (std::int64_t k = 0; k < 7; ++k) add_decision(at(monday + k, 10 * kHour));
  const std::int64_t now = at(monday + 7, 12 * kHour);
  // Sunday is the last day of the week, so the other six are stored and a week signed now would
  // differ from the right one in a single null.
  fail_writes_for_tests(file_of(kDay, date_label(monday + 6)), EIO);
  EXPECT_TRUE(labels_of(run(now, now), kWeek).empty());
  fail_writes_for_tests(file_of(kDay, date_label(monday + 6)), 0);
  EXPECT_EQ(labels_of(run(now, now), kWeek), std::vector<std::string>{iso_week_label(monday)});
}

}  // namespace
}  // namespace korva
