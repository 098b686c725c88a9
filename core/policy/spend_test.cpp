#include "core/policy/spend.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <utility>
#include <thread>
#include <vector>

#include "core/foundation/sqlite.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using Kind = SpendError::Kind;

// The refusal's kind, or none when the operation succeeded.
template <class T>
std::optional<Kind> kind_of(const SpendResult<T>& result) {
  if (result) return std::nullopt;
  return result.error().kind;
}

// Sunday 2024-03-10 21:30 UTC, which is Sunday 23:30 at UTC+2.
constexpr std::int64_t kSunday2330Local = 1710106200;
constexpr std::int64_t kOffset = 7200;
// Monday 2024-03-04 00:00 and Monday 2024-03-11 00:00 local time at UTC+2.
constexpr std::int64_t kWeekStart = 1709503200;
constexpr std::int64_t kNextWeekStart = 1710108000;

class SpendTest : public ::testing::Test {
 protected:
  SpendLedger open() {
    auto ledger = open_spend_ledger(dir_ / "ledger.db");
    EXPECT_TRUE(ledger.has_value()) << (ledger ? "" : ledger.error().text());
    return std::move(*ledger);
  }

  // Reads the table through a connection of its own, as another process
  // would see it.
  std::int64_t row_count(std::string_view where = "1") {
    auto db = SqliteDb::open(dir_ / "ledger.db");
    EXPECT_TRUE(db.has_value());
    auto stmt = db->prepare(std::string("SELECT COUNT(*) FROM reservations WHERE ") + std::string(where));
    EXPECT_TRUE(stmt.has_value());
    EXPECT_TRUE(stmt->step().value_or(false));
    return stmt->column_int64(0).value_or(-1);
  }

  testing::TempDir dir_;
};

TEST(SpendWindows, DayAndWeekForTheExampleTimeAndOffset) {
  // Sunday 23:30 local time belongs to that Sunday and to the week that ends
  // with it, not to the week that starts half an hour later.
  EXPECT_EQ(local_day_window(kSunday2330Local, kOffset),
            (TimeWindow{kNextWeekStart - 86400, kNextWeekStart}));
  EXPECT_EQ(local_week_window(kSunday2330Local, kOffset), (TimeWindow{kWeekStart, kNextWeekStart}));
  // Half an hour later it is Monday: a new day and a new week.
  EXPECT_EQ(local_day_window(kSunday2330Local + 1800, kOffset),
            (TimeWindow{kNextWeekStart, kNextWeekStart + 86400}));
  EXPECT_EQ(local_week_window(kSunday2330Local + 1800, kOffset),
            (TimeWindow{kNextWeekStart, kNextWeekStart + 604800}));
}

TEST(SpendWindows, TableOfInstantsAndOffsets) {
  struct Case {
    std::int64_t t, offset;
    TimeWindow day, week;
  };
  const Case cases[] = {
      // The epoch was a Thursday; its week began Monday 1969-12-29.
      {0, 0, {0, 86400}, {-259200, 345600}},
      // One second before the epoch is still Wednesday 1969-12-31 (rounding
      // goes towards minus infinity, not towards zero).
      {-1, 0, {-86400, 0}, {-259200, 345600}},
      // A negative offset: 1970-01-01 02:00 UTC is 23:00 on Wednesday at UTC-3.
      {7200, -10800, {-86400 + 10800, 10800}, {-259200 + 10800, 345600 + 10800}},
      // Monday 00:00 local is the first second of its week.
      {kWeekStart, kOffset, {kWeekStart, kWeekStart + 86400}, {kWeekStart, kNextWeekStart}},
      {kWeekStart - 1, kOffset, {kWeekStart - 86400, kWeekStart}, {kWeekStart - 604800, kWeekStart}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "t=" << c.t << " offset=" << c.offset);
    EXPECT_EQ(local_day_window(c.t, c.offset), c.day);
    EXPECT_EQ(local_week_window(c.t, c.offset), c.week);
  }
}

TEST(SpendWindows, ExtremeTimesClampInsteadOfOverflowing) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  TimeWindow high = local_week_window(kMax, kMax);
  EXPECT_LE(high.start, high.end);
  TimeWindow low = local_day_window(kMin, kMin);
  EXPECT_LE(low.start, low.end);
}

TEST_F(SpendTest, DayCapCountsReservedAndCommittedRowsOfTheLocalDay) {
  SpendLedger ledger = open();
  const std::int64_t noon = kWeekStart + 12 * 3600;
  auto first = reserve_spend(ledger, "a1", "stripe", 600, noon - 3600, kOffset, std::nullopt, std::nullopt);
  auto second = reserve_spend(ledger, "a1", "stripe", 300, noon - 60, kOffset, std::nullopt, std::nullopt);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(commit_spend(ledger, *second));

  auto over = reserve_spend(ledger, "a1", "stripe", 101, noon, kOffset, 1000, std::nullopt);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, Kind::over_day_cap);
  EXPECT_EQ(row_count(), 2) << "a refused reservation inserts nothing";

  auto fits = reserve_spend(ledger, "a1", "stripe", 100, noon, kOffset, 1000, std::nullopt);
  ASSERT_TRUE(fits);
  EXPECT_GT(*fits, *second);
  EXPECT_EQ(row_count("state='reserved'"), 2);
  EXPECT_EQ(spend_totals(ledger, noon, kOffset), (SpendTotals{1000, 1000}));
}

TEST_F(SpendTest, YesterdayDoesNotCountForTodayButCountsForTheWeek) {
  SpendLedger ledger = open();
  // Tuesday 00:00 local; the reservation is at Monday 23:59 local.
  const std::int64_t tuesday = kWeekStart + 86400;
  ASSERT_TRUE(reserve_spend(ledger, "a1", "shop", 900, tuesday - 60, kOffset, std::nullopt, std::nullopt));

  EXPECT_EQ(spend_totals(ledger, tuesday, kOffset), (SpendTotals{0, 900}));
  EXPECT_TRUE(reserve_spend(ledger, "a1", "shop", 1000, tuesday, kOffset, 1000, std::nullopt));
  // The same instant in UTC is Monday 22:00, a day that holds both rows.
  EXPECT_EQ(kind_of(reserve_spend(ledger, "a1", "shop", 1, tuesday, 0, 1900, std::nullopt)),
            Kind::over_day_cap);
}

TEST_F(SpendTest, SundayNightBelongsToTheWeekThatEndsThatSunday) {
  SpendLedger ledger = open();
  ASSERT_TRUE(reserve_spend(ledger, "a1", "shop", 500, kSunday2330Local, kOffset, std::nullopt, std::nullopt));

  EXPECT_EQ(spend_totals(ledger, kWeekStart, kOffset), (SpendTotals{0, 500}));
  EXPECT_EQ(spend_totals(ledger, kNextWeekStart, kOffset), (SpendTotals{0, 0}));
  // The week cap sees it on Sunday and no longer on Monday.
  auto sunday = reserve_spend(ledger, "a1", "shop", 1, kSunday2330Local, kOffset, std::nullopt, 500);
  ASSERT_FALSE(sunday);
  EXPECT_EQ(sunday.error().kind, Kind::over_week_cap);
  EXPECT_TRUE(reserve_spend(ledger, "a1", "shop", 500, kNextWeekStart, kOffset, std::nullopt, 500));
}

TEST_F(SpendTest, EachCapIsCheckedOnlyWhenGiven) {
  SpendLedger ledger = open();
  const std::int64_t t = kWeekStart + 3600;
  ASSERT_TRUE(reserve_spend(ledger, "a1", "shop", 700, t, kOffset, std::nullopt, std::nullopt));

  // Without a day cap only the week is checked.
  EXPECT_TRUE(reserve_spend(ledger, "a1", "shop", 300, t, kOffset, std::nullopt, 1000));
  auto week = reserve_spend(ledger, "a1", "shop", 1, t, kOffset, std::nullopt, 1000);
  ASSERT_FALSE(week);
  EXPECT_EQ(week.error().kind, Kind::over_week_cap);

  // The day cap is checked first when both would refuse.
  auto both = reserve_spend(ledger, "a1", "shop", 1, t, kOffset, 1000, 1000);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().kind, Kind::over_day_cap);

  // Without either cap any non-negative amount goes through, even one that
  // would overflow a sum.
  EXPECT_TRUE(reserve_spend(ledger, "a1", "shop", std::numeric_limits<std::int64_t>::max(), t + 86400 * 30,
                            kOffset, std::nullopt, std::nullopt));
  // With that row in its day, a cap refuses instead of wrapping around.
  auto wrapped = reserve_spend(ledger, "a1", "shop", 1, t + 86400 * 30, kOffset,
                               std::numeric_limits<std::int64_t>::max(), std::nullopt);
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().kind, Kind::over_day_cap);
}

TEST_F(SpendTest, NegativeAmountIsRefusedBeforeTheDatabaseAndZeroIsAccepted) {
  SpendLedger ledger = open();
  // Another connection holds the write lock: touching the database would
  // wait and then fail, so a prompt negative_amount shows it was not touched.
  auto other = SqliteDb::open(dir_ / "ledger.db");
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->exec("BEGIN EXCLUSIVE"));
  auto negative = reserve_spend(ledger, "a1", "shop", -1, 0, 0, std::nullopt, std::nullopt);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error(), SpendError::of(Kind::negative_amount));
  ASSERT_TRUE(other->exec("ROLLBACK"));

  auto zero = reserve_spend(ledger, "a1", "shop", 0, 0, 0, 0, 0);
  EXPECT_TRUE(zero);
  EXPECT_EQ(row_count(), 1);
}

TEST_F(SpendTest, CommitAndReleaseActOnlyOnReservedRows) {
  SpendLedger ledger = open();
  auto id = reserve_spend(ledger, "a1", "shop", 250, 1000, 0, std::nullopt, std::nullopt);
  ASSERT_TRUE(id);

  EXPECT_TRUE(commit_spend(ledger, *id));
  auto again = commit_spend(ledger, *id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, Kind::not_reserved);

  auto release_committed = release_spend(ledger, *id);
  ASSERT_FALSE(release_committed);
  EXPECT_EQ(release_committed.error().kind, Kind::not_reserved);
  EXPECT_EQ(row_count("state='committed'"), 1) << "a committed row stays";

  auto other = reserve_spend(ledger, "a1", "shop", 40, 1000, 0, std::nullopt, std::nullopt);
  ASSERT_TRUE(other);
  EXPECT_TRUE(release_spend(ledger, *other));
  EXPECT_EQ(row_count(), 1) << "a released reservation is deleted";
  EXPECT_EQ(kind_of(release_spend(ledger, *other)), Kind::not_reserved);
  EXPECT_EQ(kind_of(commit_spend(ledger, 9999)), Kind::not_reserved);
  EXPECT_EQ(spend_totals(ledger, 1000, 0), (SpendTotals{250, 250}));

  // Ids are never reused, even after the newest row was deleted.
  auto next = reserve_spend(ledger, "a1", "shop", 1, 1000, 0, std::nullopt, std::nullopt);
  ASSERT_TRUE(next);
  EXPECT_GT(*next, *other);
}

TEST_F(SpendTest, EmptyStoreTotalsAreZeroAndTheStoreOutlivesReopening) {
  {
    SpendLedger ledger = open();
    EXPECT_EQ(spend_totals(ledger, kSunday2330Local, kOffset), (SpendTotals{0, 0}));
    ASSERT_TRUE(reserve_spend(ledger, "a1", "shop", 5, kSunday2330Local, kOffset, std::nullopt, std::nullopt));
  }
  SpendLedger reopened = open();
  EXPECT_EQ(spend_totals(reopened, kSunday2330Local, kOffset), (SpendTotals{5, 5}));
}

TEST_F(SpendTest, TwoStoresOverOneFileSeeEachOthersReservations) {
  SpendLedger engine = open();
  SpendLedger second = open();
  ASSERT_TRUE(reserve_spend(engine, "a1", "shop", 600, 100, 0, 1000, std::nullopt));
  auto over = reserve_spend(second, "a2", "shop", 401, 100, 0, 1000, std::nullopt);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, Kind::over_day_cap);
  EXPECT_TRUE(reserve_spend(second, "a2", "shop", 400, 100, 0, 1000, std::nullopt));
}

TEST_F(SpendTest, ConcurrentReservationsNeverPassTheCap) {
  SpendLedger ledger = open();
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  std::atomic<int> granted{0};
  std::atomic<int> refused{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < kEach; ++k) {
        auto r = reserve_spend(ledger, "a1", "shop", 10, 500, 0, 300, std::nullopt);
        if (r) {
          ++granted;
        } else if (r.error().kind == Kind::over_day_cap) {
          ++refused;
        } else {
          ++failed;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(granted.load(), 30);
  EXPECT_EQ(refused.load(), kThreads * kEach - 30);
  EXPECT_EQ(spend_totals(ledger, 500, 0), (SpendTotals{300, 300}));
}

TEST_F(SpendTest, DatabaseFailuresAreReportedWithTheDatabaseText) {
  // A folder where the file should be cannot be opened as a database.
  std::filesystem::create_directory(dir_ / "taken.db");
  auto blocked = open_spend_ledger(dir_ / "taken.db");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind, Kind::database);
  EXPECT_FALSE(blocked.error().message.empty());

  SpendLedger ledger = open();
  auto other = SqliteDb::open(dir_ / "ledger.db");
  ASSERT_TRUE(other && other->exec("DROP TABLE reservations"));
  auto reserved = reserve_spend(ledger, "a1", "shop", 1, 0, 0, 10, std::nullopt);
  auto committed = commit_spend(ledger, 1);
  auto totals = spend_totals(ledger, 0, 0);
  ASSERT_FALSE(reserved);
  ASSERT_FALSE(committed);
  ASSERT_FALSE(totals);
  for (const SpendError& e : {reserved.error(), committed.error(), totals.error()}) {
    EXPECT_EQ(e.kind, Kind::database);
    EXPECT_EQ(e.message, "no such table: reservations");
    EXPECT_EQ(e.text(), "database: no such table: reservations");
  }
}

// The sums straight from the table, through a connection of its own.
SpendTotals table_totals(const std::filesystem::path& file, std::int64_t now, std::int64_t offset) {
  auto db = SqliteDb::open(file);
  EXPECT_TRUE(db.has_value());
  SpendTotals out;
  for (auto [window, into] : {std::pair{local_day_window(now, offset), &out.spent_today},
                              std::pair{local_week_window(now, offset), &out.spent_week}}) {
    auto stmt = db->prepare("SELECT COALESCE(SUM(cents),0) FROM reservations WHERE ts >= ?1 AND ts < ?2");
    EXPECT_TRUE(stmt && stmt->bind(1, window.start) && stmt->bind(2, window.end));
    EXPECT_TRUE(stmt->step().value_or(false));
    *into = stmt->column_int64(0).value_or(-1);
  }
  return out;
}

TEST_F(SpendTest, TotalsAfterARestartCountEachRowInItsOwnDayAndWeek) {
  // Around the turn of a week at UTC+2: Sunday 23:30, the last second of
  // Sunday, Monday 00:00, Monday noon, the last second of Monday, Tuesday
  // 00:00, and one a week earlier.
  struct Row {
    std::int64_t ts, cents;
  };
  const Row rows[] = {
      {kSunday2330Local, 100},       {kNextWeekStart - 1, 20},        {kNextWeekStart, 3},
      {kNextWeekStart + 43200, 4000}, {kNextWeekStart + 86399, 50000}, {kNextWeekStart + 86400, 600000},
      {kWeekStart - 1, 7000000},
  };
  std::int64_t released = 0;
  {
    SpendLedger ledger = open();
    // The store is asked about these windows before the rows go in, so the
    // rows also pass through the sums it keeps.
    EXPECT_EQ(spend_totals(ledger, kNextWeekStart, kOffset), (SpendTotals{0, 0}));
    EXPECT_EQ(spend_totals(ledger, kSunday2330Local, kOffset), (SpendTotals{0, 0}));
    for (const Row& row : rows) ASSERT_TRUE(reserve_spend(ledger, "a1", "shop", row.cents, row.ts, kOffset, 1 << 30, 1 << 30));
    auto extra = reserve_spend(ledger, "a1", "shop", 80000000, kNextWeekStart + 60, kOffset, std::nullopt, std::nullopt);
    ASSERT_TRUE(extra);
    released = *extra;
    ASSERT_TRUE(commit_spend(ledger, 2));
    ASSERT_TRUE(release_spend(ledger, released));
    EXPECT_EQ(spend_totals(ledger, kNextWeekStart, kOffset), (SpendTotals{54003, 654003}));
  }
  const std::int64_t instants[] = {kWeekStart - 1,         kWeekStart,           kSunday2330Local - 1,
                                   kSunday2330Local,       kNextWeekStart - 1,   kNextWeekStart,
                                   kNextWeekStart + 86399, kNextWeekStart + 86400, kNextWeekStart + 7 * 86400};
  SpendLedger reopened = open();
  for (std::int64_t offset : {kOffset, std::int64_t{0}, std::int64_t{-5 * 3600}}) {
    for (std::int64_t now : instants) {
      SCOPED_TRACE(::testing::Message() << "now=" << now << " offset=" << offset);
      EXPECT_EQ(spend_totals(reopened, now, offset), table_totals(dir_ / "ledger.db", now, offset));
    }
  }
  EXPECT_EQ(spend_totals(reopened, kNextWeekStart, kOffset), (SpendTotals{54003, 654003}));
  EXPECT_EQ(spend_totals(reopened, kSunday2330Local, kOffset), (SpendTotals{120, 120}));
  // The caps see the same sums after the restart: Monday holds 54,003.
  EXPECT_EQ(kind_of(reserve_spend(reopened, "a1", "shop", 1, kNextWeekStart + 100, kOffset, 54003, std::nullopt)),
            Kind::over_day_cap);
  EXPECT_TRUE(reserve_spend(reopened, "a1", "shop", 1, kNextWeekStart + 100, kOffset, 54004, std::nullopt));
  EXPECT_EQ(kind_of(reserve_spend(reopened, "a1", "shop", 1, kNextWeekStart + 100, kOffset, std::nullopt, 654004)),
            Kind::over_week_cap);
}

TEST_F(SpendTest, TotalsFollowEveryChangeWhicheverConnectionMadeIt) {
  SpendLedger ledger = open();
  SpendLedger second = open();
  auto other = SqliteDb::open(dir_ / "ledger.db");
  ASSERT_TRUE(other);
  const std::int64_t t = kWeekStart + 3600;
  std::vector<std::int64_t> ids;
  // A fixed walk of reserves, commits and releases through two stores and
  // writes by hand through a third connection; after each step the totals
  // of both stores must equal the table's own sums.
  for (int step = 0; step < 60; ++step) {
    SpendLedger& by = step % 3 == 0 ? second : ledger;
    const std::int64_t ts = t + (step % 5) * 86400 - (step % 2) * 7200;
    switch (step % 4) {
      case 0:
      case 1: {
        auto id = reserve_spend(by, "a1", "shop", 10 + step, ts, kOffset, std::nullopt, std::nullopt);
        ASSERT_TRUE(id);
        ids.push_back(*id);
        break;
      }
      case 2:
        if (step % 8 == 2) {
          (void)release_spend(by, ids[static_cast<std::size_t>(step) % ids.size()]);
        } else {
          (void)commit_spend(by, ids[static_cast<std::size_t>(step) % ids.size()]);
        }
        break;
      case 3:
        if (step % 8 == 3) {
          ASSERT_TRUE(other->exec("DELETE FROM reservations WHERE id = (SELECT MIN(id) FROM reservations)"));
        } else {
          ASSERT_TRUE(other->exec("INSERT INTO reservations (agent, vendor, cents, ts, state) "
                                  "VALUES ('a2', 'shop', 7, 1709553600, 'reserved')"));
        }
        break;
    }
    for (std::int64_t now : {t, t + 86400, t + 4 * 86400}) {
      SCOPED_TRACE(::testing::Message() << "step " << step << " now=" << now);
      const SpendTotals expected = table_totals(dir_ / "ledger.db", now, kOffset);
      EXPECT_EQ(spend_totals(ledger, now, kOffset), expected);
      EXPECT_EQ(spend_totals(second, now, kOffset), expected);
    }
  }
}

TEST_F(SpendTest, TheOnlyWritersTotalsFollowItsOwnChangesAndItsCapsTheWholeFile) {
  auto opened = open_spend_ledger(dir_ / "ledger.db", SpendWriters::ThisStoreOnly);
  ASSERT_TRUE(opened);
  SpendLedger& ledger = *opened;
  const std::int64_t t = kWeekStart + 3600;
  std::vector<std::int64_t> ids;
  // Reserves (some refused by a cap), commits, releases of reserved and of
  // committed rows, a second commit: after each, at several instants, the
  // totals equal the table's own sums.
  for (int step = 0; step < 48; ++step) {
    const std::int64_t ts = t + (step % 5) * 86400 - (step % 2) * 7200;
    switch (step % 4) {
      case 0:
      case 1:
        if (auto id = reserve_spend(ledger, "a1", "shop", 10 + step, ts, kOffset, 200, std::nullopt)) {
          ids.push_back(*id);
        }
        break;
      case 2:
        (void)commit_spend(ledger, ids[static_cast<std::size_t>(step) % ids.size()]);
        break;
      case 3:
        (void)release_spend(ledger, ids[static_cast<std::size_t>(step * 7) % ids.size()]);
        break;
    }
    for (std::int64_t now : {t, t + 86400, t + 4 * 86400}) {
      SCOPED_TRACE(::testing::Message() << "step " << step << " now=" << now);
      EXPECT_EQ(spend_totals(ledger, now, kOffset), table_totals(dir_ / "ledger.db", now, kOffset));
    }
  }

  // A row written behind the store's back (which the service never lets
  // happen) is not summed by its totals, but a reservation looks at the
  // file itself under the write lock: the cap counts the row, and the
  // totals follow from then on.
  const SpendTotals before = *spend_totals(ledger, t, kOffset);
  auto other = SqliteDb::open(dir_ / "ledger.db");
  ASSERT_TRUE(other && other->exec("INSERT INTO reservations (agent, vendor, cents, ts, state) "
                                   "VALUES ('a2', 'shop', 1000, " + std::to_string(t) + ", 'committed')"));
  EXPECT_EQ(spend_totals(ledger, t, kOffset), before);
  const std::int64_t room = 1500 - before.spent_today - 1000;
  ASSERT_GT(room, 0);
  EXPECT_EQ(kind_of(reserve_spend(ledger, "a1", "shop", room + 1, t, kOffset, 1500, std::nullopt)),
            Kind::over_day_cap);
  EXPECT_EQ(spend_totals(ledger, t, kOffset), table_totals(dir_ / "ledger.db", t, kOffset));
  // A store opened afresh, as after a reload, reads the file.
  auto reopened = open_spend_ledger(dir_ / "ledger.db", SpendWriters::ThisStoreOnly);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(spend_totals(*reopened, t + 86400, kOffset), table_totals(dir_ / "ledger.db", t + 86400, kOffset));
}

TEST_F(SpendTest, KeptSumsOverflowAndNegativeRowsEndAsTheDatabaseSumDoes) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  SpendLedger ledger = open();
  ASSERT_TRUE(reserve_spend(ledger, "a1", "shop", kMax, 1000, 0, std::nullopt, std::nullopt));
  EXPECT_EQ(spend_totals(ledger, 1000, 0), (SpendTotals{kMax, kMax}));
  // A second row makes the window's sum leave 64 bits: the database refuses
  // to sum it, and so do the totals, kept or not.
  ASSERT_TRUE(reserve_spend(ledger, "a1", "shop", 1, 1000, 0, std::nullopt, std::nullopt));
  auto kept = spend_totals(ledger, 1000, 0);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().text(), "database: integer overflow");
  SpendLedger fresh = open();
  auto afresh = spend_totals(fresh, 1000, 0);
  ASSERT_FALSE(afresh);
  EXPECT_EQ(afresh.error(), kept.error());

  // A negative amount written by another hand is summed as the database
  // sums it, also after this store's own changes.
  auto other = SqliteDb::open(dir_ / "ledger.db");
  ASSERT_TRUE(other && other->exec("DELETE FROM reservations"));
  ASSERT_TRUE(other->exec("INSERT INTO reservations (agent, vendor, cents, ts, state) "
                          "VALUES ('a2', 'shop', -50, 2000, 'committed')"));
  EXPECT_EQ(spend_totals(ledger, 2000, 0), (SpendTotals{-50, -50}));
  ASSERT_TRUE(reserve_spend(ledger, "a1", "shop", 30, 2000, 0, std::nullopt, std::nullopt));
  EXPECT_EQ(spend_totals(ledger, 2000, 0), (SpendTotals{-20, -20}));
  EXPECT_EQ(spend_totals(ledger, 2000, 0), table_totals(dir_ / "ledger.db", 2000, 0));
}

TEST_F(SpendTest, TheFileIsInWalModeWithAnIndexOnTheReservationTime) {
  { SpendLedger ledger = open(); }
  auto db = SqliteDb::open(dir_ / "ledger.db");
  ASSERT_TRUE(db);
  auto mode = db->prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode && mode->step().value_or(false));
  EXPECT_EQ(mode->column_text(0).value_or(""), "wal");
  auto plan = db->prepare(
      "EXPLAIN QUERY PLAN SELECT COALESCE(SUM(cents),0) FROM reservations WHERE ts >= 1 AND ts < 2");
  ASSERT_TRUE(plan && plan->step().value_or(false));
  EXPECT_NE(plan->column_text(3).value_or("").find("USING COVERING INDEX"), std::string::npos)
      << plan->column_text(3).value_or("");
}

TEST(SpendErrorText, NamesTheVariant) {
  EXPECT_EQ(SpendError::of(Kind::over_day_cap).text(), "over_day_cap");
  EXPECT_EQ(SpendError::of(Kind::over_week_cap).text(), "over_week_cap");
  EXPECT_EQ(SpendError::of(Kind::negative_amount).text(), "negative_amount");
  EXPECT_EQ(SpendError::of(Kind::not_reserved).text(), "not_reserved");
}

}  // namespace
}  // namespace korva
